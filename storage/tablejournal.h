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
// Entries (little-endian): tag "QJE1", file (0 data, 1 index, 2 BLOB), three
// zero bytes, the offset (64 bits), the length (32 bits), the CRC-32 of
// those 20 bytes and the image; then the image. The commit record: tag
// "QJC1", the entry count, the bytes before the record (64 bits), the old
// and the new data header stamps, flags (bit 0: the stamps are known), the
// CRC-32 of every byte before the record and the CRC-32 of the record's
// first 32 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/files/enginefile.h"
#include "storage/tableundo.h"

namespace qorvel {

inline constexpr const char* JournalExtension = ".jnl";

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
  // fails.
  void Commit();
  // Writes the images in place (through the files given to Begin) and syncs
  // each file written; Undo keeps what each image overwrites.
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
  };
  struct TParsed {
    std::vector<TImage> Images;
    bool HasStamps = false;
    uint32_t OldStamp = 0;
    uint32_t NewStamp = 0;
  };
  static bool Parse(const uint8_t* Bytes, size_t Size, TParsed& Out);

private:
  TEngineFile FFile;
  TEngineFile* FFiles[FileCount] = {};
  std::vector<TImage> FImages;
  // The data header's stamp on disk when the flush began.
  bool FHasOldStamp = false;
  uint32_t FOldStamp = 0;
};

}  // namespace qorvel
