// The redo journal of one table: a side file "<table><JournalExtension>"
// beside the data file that makes a synced flush all or nothing.
//
// A synced flush hands the images of every block and header it writes to
// the journal instead of to the files (TWriteCapture), writes them to the
// journal with a checksum per image and a closing commit record, and syncs
// it; only then are the images written in place and the files synced, and
// the journal emptied. A crash before the commit record is durable leaves
// the table as it was before the flush; one after it leaves a journal that
// the next open writes in place again (the images are whole blocks and
// headers, so writing them twice is harmless).
//
// The journal is emptied by cutting it to nothing, not by removing it: the
// file stays, so a flush opens and creates nothing and the folder's entries
// never change once it exists; the cut itself is not synced (the next
// journal's sync makes it durable), because the commit record names the
// data header's update stamps before and after its flush: a journal whose
// stamps the data header on disk no longer carries belongs to a flush that
// was finished and overtaken, and is dropped instead of replayed.
//
// Blocks that lie wholly beyond a file's end at the start of the flush
// hold nothing any header counts yet, so they need no second copy: they
// are written straight to their file after the journal is durable, and
// synced before anything is written in place. The journal keeps only their
// place and checksum, and each such file's size before the flush. A crash
// then finds one of: the data header on disk carrying the flush's new
// stamp (everything before the headers, these blocks among them, was
// durable: the journal is replayed); or the old stamp, and the blocks whole
// in their file (replayed too); or the old stamp and a block missing or
// torn (nothing was written in place yet: the journal is dropped and each
// file cut back to its old size, so that no header counts less than its
// file holds). Headers, blocks that existed, blocks that straddle the old
// end, and any file that a flush cuts or writes over one place twice, go
// through the journal as before; so does every flush whose stamps are not
// known, and a file with less than 32 KB past its end (its extra sync costs
// more than writing so little twice).
//
// Entries (little-endian): tag "QJE1", file (0 data, 1 index, 2 BLOB), three
// zero bytes, the offset (64 bits), the length (32 bits), the CRC-32 of
// those 20 bytes and the image; then the image. A block written straight
// to its file: the same 24 bytes under tag "QJD1", the CRC-32 taken over
// the 20 bytes and the block as it must stand in the file, and no image. A
// file's size before the flush: tag "QJS1", the file, three zero bytes,
// the size (64 bits), a zero length and the CRC-32 of the 20 bytes; one for
// each file with "QJD1" entries, before them. The commit record: tag
// "QJC1", the count of entries of every kind, the bytes before the record
// (64 bits), the old and the new data header stamps, flags (bit 0: the
// stamps are known; bit 1: the journal holds "QJD1" and "QJS1" entries,
// which come only with bit 0), the CRC-32 of every byte before the record
// and the CRC-32 of the record's first 32 bytes. A reader that knows only
// "QJE1" finds an unknown tag or flag in a journal with direct blocks and
// takes it as no commit.
//
// A commit over several tables writes every table's journal first, under
// flag bit 2 and with a first entry naming the commit file: tag "QJT1",
// file 0, three zero bytes, offset 0, the name's length (1 to 255 bytes),
// the CRC-32 of those 20 bytes and the name; then the name (a file in the
// journal's folder, "<table>.jnt" of the commit's first table with changes,
// or of the next one while the first one's still names an unrecovered
// journal of a table outside the commit). Once every journal (and every
// block past a file's end) is durable, the commit file is written and
// synced: tag "QDC1", the count of journals (32 bits), for each the length
// of its file name (16 bits), the name, the journal's length (64 bits) and
// its commit record's last CRC-32; then the CRC-32 of all those bytes. Only
// then is any table written in place. A journal under bit 2 is replayed
// only while that file names it with its length and CRC; otherwise the
// commit never happened and the journal is dropped as one without its
// commit record. The commit file is rewritten from its start by the next
// such commit and never removed, so that the folder's entries stay put.
// When crashes have left every candidate commit file so, each table's part
// commits whole on its own, as a single table's commit does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/files/enginefile.h"
#include "storage/tableundo.h"

namespace qorvel {

inline constexpr const char* JournalExtension = ".jnl";
inline constexpr const char* CommitFileExtension = ".jnt";

// One table's part in a commit over several tables, as the commit file
// names it.
struct TCommitPart {
  std::string Journal;  // the journal's file name, without its folder
  int64_t Size = 0;
  uint32_t RecordCrc = 0;
};

class TTableJournal : public TWriteCapture, public TFlushedWrites {
public:
  static constexpr int FileCount = 3;

  TTableJournal() = default;
  ~TTableJournal() override = default;
  TTableJournal(const TTableJournal&) = delete;
  TTableJournal& operator=(const TTableJournal&) = delete;

  TEngineFile& File() { return FFile; }

  // -- Capture ---------------------------------------------------------------------
  // From Begin to End the positioned writes of Files[0 .. 2] (a null entry
  // for a file not open) are kept here in the order made.
  void Begin(TEngineFile* const* Files);
  void End();
  void Capture(TEngineFile& File, int64_t Position, const void* Buffer, int32_t NumBytes) override;
  bool Empty() const { return FImages.empty(); }
  // Whether any image of Files[Id] starts at Position (its header), and the
  // block numbers the images from HeaderSize on cover with BlockSize.
  bool Captured(int Id, int64_t Position) const override;
  std::vector<int32_t> CapturedBlocks(int Id, int64_t HeaderSize, int64_t BlockSize) const override;
  // Forgets the images.
  void Discard();

  // -- The flush -------------------------------------------------------------------
  // Opens the journal file (creating it when missing).
  void Open();
  // Writes the images and the commit record from the start of the journal,
  // cuts what lay beyond and syncs it. Nothing in place has changed when it
  // fails. With CommitFile (a file name in the journal's folder) the
  // journal is one part of a commit over several tables, replayed only
  // while that file names it.
  void Commit(const std::string& CommitFile = {});
  // The journal as the last Commit wrote it.
  TCommitPart Part() const;
  // Writes a commit file naming Parts from its start, cuts what lay beyond
  // and syncs it.
  static void WriteCommitFile(TEngineFile& File, const std::vector<TCommitPart>& Parts);
  // Parses a commit file's bytes: true with its parts when it is whole.
  static bool ParseCommitFile(const uint8_t* Bytes, size_t Size, std::vector<TCommitPart>& Parts);
  // Writes the blocks that go straight to their files (those beyond each
  // file's end when the flush began) and syncs each file written; after
  // Commit and before Apply. Undo learns each file's old size, so that a
  // failure cuts them away again.
  void WriteDirect(TTableUndo& Undo);
  // Writes the journal's images in place (through the files given to Begin)
  // and syncs each file written; Undo keeps what each image overwrites.
  void Apply(TTableUndo& Undo);
  // Cuts the journal to nothing (not synced) and forgets the images.
  void Clear();
  void Close();

  // -- Recovery --------------------------------------------------------------------
  // With the journal open: when it holds a committed flush that the data
  // header on disk has not moved past, its images are written in place
  // (through Open[Id] where given, else through an engine file opened on
  // Names[Id]) and synced; then (committed or not) the journal is cut to
  // nothing and synced. True when it replayed.
  bool Recover(const std::string* Names, TEngineFile* const* Open);
  // The journal's size (0 when it is closed).
  int64_t Size();

  // Parses a journal's bytes: true with the images when its commit record
  // is whole and every checksum holds. Bounded by the bytes given.
  struct TImage {
    uint8_t Id;
    int64_t Position;
    std::vector<uint8_t> Bytes;
    // Written straight to its file: the journal holds its place only.
    bool Direct = false;
  };
  // A block written straight to its file: where, and the CRC-32 its entry
  // carries (over the entry's first 20 bytes and the block).
  struct TDirect {
    uint8_t Id;
    int64_t Position;
    uint32_t Length;
    uint32_t Crc;
  };
  struct TParsed {
    std::vector<TImage> Images;
    std::vector<TDirect> Direct;
    // Each file's size before the flush (-1: not recorded).
    int64_t OldSize[FileCount] = {-1, -1, -1};
    bool HasStamps = false;
    uint32_t OldStamp = 0;
    uint32_t NewStamp = 0;
    // One part of a commit over several tables: the commit file's name.
    std::string CommitFile;
    // The journal's length up to the end of its commit record, and the
    // record's last CRC-32.
    int64_t Size = 0;
    uint32_t RecordCrc = 0;
  };
  static bool Parse(const uint8_t* Bytes, size_t Size, TParsed& Out);

private:
  // Marks the images that go straight to their files, learning each file's
  // size; at the start of Commit.
  void ChooseDirect(bool StampsKnown);
  // Whether every block the journal names as written straight to its file
  // stands whole there.
  static bool DirectWhole(const TParsed& Parsed, TEngineFile* const* Targets);
  // Whether the commit file a journal under several tables' commit names
  // has it as its part.
  bool CommitFileNames(const TParsed& Parsed);

  TEngineFile FFile;
  TEngineFile* FFiles[FileCount] = {};
  std::vector<TImage> FImages;
  // The data header's stamp on disk when the flush began.
  bool FHasOldStamp = false;
  uint32_t FOldStamp = 0;
  // Each file's size when the flush began (-1: not asked).
  int64_t FOldSize[FileCount] = {-1, -1, -1};
  // What the last Commit wrote.
  int64_t FCommittedSize = 0;
  uint32_t FRecordCrc = 0;
};

}  // namespace qorvel
