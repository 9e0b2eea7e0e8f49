#include "storage/tablejournal.h"

#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

#include "engine/dataengine.h"
#include "engine/errors.h"
#include "foundation/records.h"
#include "foundation/storedvalue.h"
#include "storage/datafile.h"

namespace qorvel {

namespace {

constexpr uint32_t EntryTag = 0x31454A51;   // "QJE1"
constexpr uint32_t CommitTag = 0x31434A51;  // "QJC1"
constexpr uint32_t DirectTag = 0x31444A51;  // "QJD1"
constexpr uint32_t SizeTag = 0x31534A51;    // "QJS1"
constexpr uint32_t NameTag = 0x31544A51;    // "QJT1"
constexpr uint32_t CommitFileTag = 0x31434451;  // "QDC1"
constexpr size_t EntryHeaderSize = 24;
constexpr size_t CommitSize = 36;
constexpr uint32_t FlagStamps = 1;
constexpr uint32_t FlagDirect = 2;
constexpr uint32_t FlagDatabase = 4;
// The fewest bytes past a file's end that go straight to it: each such
// file costs one sync more, which only a large append repays.
constexpr int64_t DirectMinBytes = int64_t(32) << 10;
// The most bytes one transfer moves (the file layer counts in 32 bits).
constexpr size_t MaxTransfer = size_t(1) << 26;

void Put32(uint8_t* P, uint32_t V) {
  for (int I = 0; I < 4; ++I) P[I] = uint8_t(V >> (8 * I));
}
void Put64(uint8_t* P, uint64_t V) {
  for (int I = 0; I < 8; ++I) P[I] = uint8_t(V >> (8 * I));
}
uint32_t Get32(const uint8_t* P) {
  uint32_t V = 0;
  for (int I = 0; I < 4; ++I) V |= uint32_t(P[I]) << (8 * I);
  return V;
}
uint64_t Get64(const uint8_t* P) {
  uint64_t V = 0;
  for (int I = 0; I < 8; ++I) V |= uint64_t(P[I]) << (8 * I);
  return V;
}

// CRC-32 of Size bytes, continuing Crc (0 to start), in pieces zlib's
// 32-bit length takes.
uint32_t Crc(uint32_t Crc, const uint8_t* Bytes, size_t Size) {
  uLong C = Crc;
  while (Size > 0) {
    const uInt N = uInt(std::min<size_t>(Size, std::numeric_limits<uInt>::max()));
    C = crc32(C, Bytes, N);
    Bytes += N;
    Size -= N;
  }
  return uint32_t(C);
}

// The CRC-32 of A's bytes followed by B's (Size bytes, an image's length,
// which zlib's offset type holds), from the CRC-32 of each.
uint32_t CrcCombine(uint32_t A, uint32_t B, size_t Size) {
  assert(Size <= size_t(std::numeric_limits<int32_t>::max()));
  return uint32_t(crc32_combine(A, B, z_off_t(Size)));
}

void WriteAll(TEngineFile& File, int64_t Position, const uint8_t* Bytes, size_t Size) {
  while (Size > 0) {
    const size_t N = std::min(Size, MaxTransfer);
    File.WriteAt(Position, Bytes, int32_t(N));
    Position += int64_t(N);
    Bytes += N;
    Size -= N;
  }
}

// The first 20 bytes of an entry: tag, file, three zero bytes, offset and
// length.
void PutEntryHead(uint8_t* Head, uint32_t Tag, uint8_t Id, int64_t Position, uint32_t Length) {
  std::memset(Head, 0, EntryHeaderSize);
  Put32(Head, Tag);
  Head[4] = Id;
  Put64(Head + 8, uint64_t(Position));
  Put32(Head + 16, Length);
}

// A commit file's name as a journal may give it: a plain file name of the
// journal's own folder.
bool PlainFileName(const std::string& Name) {
  if (Name.empty() || Name.size() > 255 || Name == "." || Name == "..") return false;
  return std::none_of(Name.begin(), Name.end(), [](char C) { return C == '/' || C == '\\' || C == ':' || C == 0; });
}

std::string FileNameOf(const std::string& Path) {
  const size_t Slash = Path.find_last_of("/\\");
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

std::string FolderOf(const std::string& Path) {
  const size_t Slash = Path.find_last_of("/\\");
  return Slash == std::string::npos ? std::string() : Path.substr(0, Slash + 1);
}

}  // namespace

// -- Capture -------------------------------------------------------------------------

void TTableJournal::Begin(TEngineFile* const* Files) {
  FImages.clear();
  for (int I = 0; I < FileCount; ++I) {
    FFiles[I] = Files[I];
    if (FFiles[I] != nullptr) FFiles[I]->SetWriteCapture(this);
  }
}

void TTableJournal::End() {
  for (TEngineFile* F : FFiles)
    if (F != nullptr) F->SetWriteCapture(nullptr);
}

void TTableJournal::Capture(TEngineFile& File, int64_t Position, const void* Buffer, int32_t NumBytes) {
  int Id = 0;
  while (Id < FileCount && FFiles[Id] != &File) ++Id;
  if (Id == FileCount || Position < 0 || NumBytes < 0) DataEngine()->RaiseError(QORVEL_WRITEERR);
  TImage Image{uint8_t(Id), Position, {}};
  if (NumBytes > 0) {
    const uint8_t* B = static_cast<const uint8_t*>(Buffer);
    Image.Bytes.assign(B, B + NumBytes);
  }
  FImages.push_back(std::move(Image));
}

bool TTableJournal::Captured(int Id, int64_t Position) const {
  return std::any_of(FImages.begin(), FImages.end(),
                     [&](const TImage& I) { return I.Id == Id && I.Position == Position; });
}

std::vector<int32_t> TTableJournal::CapturedBlocks(int Id, int64_t HeaderSize, int64_t BlockSize) const {
  std::vector<int32_t> Blocks;
  for (const TImage& I : FImages)
    if (I.Id == Id) AddCoveredBlocks(I.Position, int64_t(I.Bytes.size()), HeaderSize, BlockSize, Blocks);
  return Blocks;
}

void TTableJournal::Discard() {
  FImages.clear();
  FHasOldStamp = false;
  std::fill(std::begin(FOldSize), std::end(FOldSize), int64_t(-1));
}

// -- The flush -----------------------------------------------------------------------

void TTableJournal::Open() {
  if (FFile.IsOpen()) return;
  if (!FFile.Exists()) {
    // Created with the exclusive share of a new file, then reopened as the
    // table's other files are, so that other processes can open it too.
    FFile.CreateFile();
    FFile.CloseFile();
  }
  FFile.OpenFile();
}

namespace {

// Writes a journal from its start in pieces of at most StageBytes, keeping
// the CRC-32 of everything written: a large flush costs no second copy of
// its images in memory.
class TJournalWriter {
public:
  explicit TJournalWriter(TEngineFile& File) : FFile(File) {}
  void Add(const uint8_t* Bytes, size_t Size) { Stage(Bytes, Size, Crc(FCrc, Bytes, Size)); }
  // Adds bytes whose own CRC-32 (from 0) the caller has taken already: the
  // running CRC-32 is continued from it, without a second pass over them.
  void AddKnown(const uint8_t* Bytes, size_t Size, uint32_t BytesCrc) {
    [[maybe_unused]] const uint32_t Before = FCrc;
    Stage(Bytes, Size, CrcCombine(FCrc, BytesCrc, Size));
    assert(FCrc == Crc(Before, Bytes, Size));
  }
  void Drain() {
    if (FStage.empty()) return;
    WriteAll(FFile, FAt, FStage.data(), FStage.size());
    FAt += int64_t(FStage.size());
    FStage.clear();
  }
  int64_t Written() const { return FAt + int64_t(FStage.size()); }
  uint32_t CrcSoFar() const { return FCrc; }

private:
  void Stage(const uint8_t* Bytes, size_t Size, uint32_t NewCrc) {
    FCrc = NewCrc;
    if (Size >= StageBytes) {
      Drain();
      WriteAll(FFile, FAt, Bytes, Size);
      FAt += int64_t(Size);
      return;
    }
    FStage.insert(FStage.end(), Bytes, Bytes + Size);
    if (FStage.size() >= StageBytes) Drain();
  }

  static constexpr size_t StageBytes = size_t(1) << 20;
  TEngineFile& FFile;
  std::vector<uint8_t> FStage;
  int64_t FAt = 0;
  uint32_t FCrc = 0;
};

}  // namespace

void TTableJournal::ChooseDirect(bool StampsKnown) {
  std::fill(std::begin(FOldSize), std::end(FOldSize), int64_t(-1));
  for (TImage& I : FImages) I.Direct = false;
  // Without both stamps a crash could not tell an applied flush from one
  // that never reached the files: everything goes through the journal.
  if (!StampsKnown) return;
  for (int Id = 0; Id < FileCount; ++Id) {
    if (FFiles[Id] == nullptr) continue;
    bool Any = false;
    for (const TImage& I : FImages) Any = Any || I.Id == Id;
    if (!Any) continue;
    const int64_t Old = FFiles[Id]->GetSize();
    FOldSize[Id] = Old;
    // A file that the flush cuts, or writes into across its old end, keeps
    // every image in the journal; so does one whose blocks beyond the old
    // end overlap (a check of the file after a crash would see the later
    // one only). Headers (offset 0) always go through the journal.
    std::vector<std::pair<int64_t, int64_t>> Beyond;
    bool Eligible = true;
    int64_t BeyondBytes = 0;
    for (const TImage& I : FImages) {
      if (I.Id != Id) continue;
      const int64_t End = I.Position + int64_t(I.Bytes.size());
      if (I.Bytes.empty() || I.Position == 0 || I.Position < Old) {
        if (I.Bytes.empty() || End > Old) Eligible = false;
      } else {
        Beyond.emplace_back(I.Position, End);
        BeyondBytes += End - I.Position;
      }
    }
    if (BeyondBytes < DirectMinBytes) continue;
    std::sort(Beyond.begin(), Beyond.end());
    for (size_t K = 1; K < Beyond.size(); ++K)
      if (Beyond[K].first < Beyond[K - 1].second) Eligible = false;
    if (!Eligible) continue;
    for (TImage& I : FImages)
      if (I.Id == Id && !I.Bytes.empty() && I.Position != 0 && I.Position >= Old) I.Direct = true;
  }
}

void TTableJournal::Commit(const std::string& CommitFile) {
  if (!CommitFile.empty() && !PlainFileName(CommitFile)) DataEngine()->RaiseError(QORVEL_WRITEERR);
  // The stamp the data header carries on disk now: a later open replays
  // this journal only while the header still carries it or this flush's.
  FHasOldStamp = false;
  if (FFiles[0] != nullptr) {
    uint8_t Stamp[4];
    if (FFiles[0]->ReadAt(0, Stamp, 4, true) == 4) {
      FHasOldStamp = true;
      FOldStamp = Get32(Stamp);
    }
  }
  bool HasNew = false;
  uint32_t NewStamp = 0;
  for (const TImage& I : FImages) {
    if (I.Id == 0 && I.Position == 0 && I.Bytes.size() >= 4) {
      HasNew = true;
      NewStamp = Get32(I.Bytes.data());
    }
  }
  const bool Stamps = HasNew && FHasOldStamp;
  ChooseDirect(Stamps);
  const bool Direct = std::any_of(FImages.begin(), FImages.end(), [](const TImage& I) { return I.Direct; });
  TJournalWriter Out(FFile);
  uint32_t Count = 0;
  if (!CommitFile.empty()) {
    uint8_t Head[EntryHeaderSize];
    PutEntryHead(Head, NameTag, 0, 0, uint32_t(CommitFile.size()));
    const auto* Name = reinterpret_cast<const uint8_t*>(CommitFile.data());
    Put32(Head + 20, Crc(Crc(0, Head, 20), Name, CommitFile.size()));
    Out.Add(Head, sizeof(Head));
    Out.Add(Name, CommitFile.size());
    ++Count;
  }
  if (Direct) {
    for (int Id = 0; Id < FileCount; ++Id) {
      const bool Has =
          std::any_of(FImages.begin(), FImages.end(), [&](const TImage& I) { return I.Direct && I.Id == Id; });
      if (!Has) continue;
      uint8_t Head[EntryHeaderSize];
      PutEntryHead(Head, SizeTag, uint8_t(Id), FOldSize[Id], 0);
      Put32(Head + 20, Crc(0, Head, 20));
      Out.Add(Head, sizeof(Head));
      ++Count;
    }
  }
  for (const TImage& I : FImages) {
    uint8_t Head[EntryHeaderSize];
    PutEntryHead(Head, I.Direct ? DirectTag : EntryTag, I.Id, I.Position, uint32_t(I.Bytes.size()));
    // The image is read once: its entry's CRC-32 and the journal's running
    // one are both continued from the image's own.
    const uint32_t ImageCrc = Crc(0, I.Bytes.data(), I.Bytes.size());
    Put32(Head + 20, CrcCombine(Crc(0, Head, 20), ImageCrc, I.Bytes.size()));
    assert(Get32(Head + 20) == Crc(Crc(0, Head, 20), I.Bytes.data(), I.Bytes.size()));
    Out.Add(Head, sizeof(Head));
    if (!I.Direct && !I.Bytes.empty()) Out.AddKnown(I.Bytes.data(), I.Bytes.size(), ImageCrc);
    ++Count;
  }
  uint8_t Commit[CommitSize] = {};
  Put32(Commit, CommitTag);
  Put32(Commit + 4, Count);
  Put64(Commit + 8, uint64_t(Out.Written()));
  Put32(Commit + 16, FOldStamp);
  Put32(Commit + 20, NewStamp);
  Put32(Commit + 24, (Stamps ? FlagStamps : 0) | (Direct ? FlagDirect : 0) | (CommitFile.empty() ? 0 : FlagDatabase));
  Put32(Commit + 28, Out.CrcSoFar());
  Put32(Commit + 32, Crc(0, Commit, 32));
  FRecordCrc = Get32(Commit + 32);
  Out.Add(Commit, sizeof(Commit));
  Out.Drain();
  FCommittedSize = Out.Written();
  // A longer journal before this one (a flush that failed after its
  // commit was replayed or dropped already) is cut off.
  FFile.WriteAt(Out.Written(), nullptr, 0);
  FFile.Flush();
}

TCommitPart TTableJournal::Part() const { return {FileNameOf(FFile.FileName()), FCommittedSize, FRecordCrc}; }

void TTableJournal::WriteCommitFile(TEngineFile& File, const std::vector<TCommitPart>& Parts) {
  std::vector<uint8_t> Bytes(8);
  Put32(Bytes.data(), CommitFileTag);
  Put32(Bytes.data() + 4, uint32_t(Parts.size()));
  for (const TCommitPart& P : Parts) {
    if (!PlainFileName(P.Journal)) DataEngine()->RaiseError(QORVEL_WRITEERR);
    uint8_t Field[8];
    Field[0] = uint8_t(P.Journal.size());
    Field[1] = uint8_t(P.Journal.size() >> 8);
    Bytes.insert(Bytes.end(), Field, Field + 2);
    Bytes.insert(Bytes.end(), P.Journal.begin(), P.Journal.end());
    Put64(Field, uint64_t(P.Size));
    Bytes.insert(Bytes.end(), Field, Field + 8);
    Put32(Field, P.RecordCrc);
    Bytes.insert(Bytes.end(), Field, Field + 4);
  }
  uint8_t Sum[4];
  Put32(Sum, Crc(0, Bytes.data(), Bytes.size()));
  Bytes.insert(Bytes.end(), Sum, Sum + 4);
  WriteAll(File, 0, Bytes.data(), Bytes.size());
  File.WriteAt(int64_t(Bytes.size()), nullptr, 0);
  File.Flush();
}

bool TTableJournal::ParseCommitFile(const uint8_t* Bytes, size_t Size, std::vector<TCommitPart>& Parts) {
  Parts.clear();
  if (Size < 12 || Get32(Bytes) != CommitFileTag) return false;
  const uint32_t Count = Get32(Bytes + 4);
  size_t At = 8;
  for (uint32_t I = 0; I < Count; ++I) {
    if (Size - At < 2) return false;
    const size_t Length = size_t(Bytes[At]) | size_t(Bytes[At + 1]) << 8;
    At += 2;
    if (Size - At < Length + 12) return false;
    TCommitPart P;
    P.Journal.assign(reinterpret_cast<const char*>(Bytes + At), Length);
    At += Length;
    P.Size = int64_t(Get64(Bytes + At) & uint64_t(std::numeric_limits<int64_t>::max()));
    P.RecordCrc = Get32(Bytes + At + 8);
    At += 12;
    if (!PlainFileName(P.Journal)) return false;
    Parts.push_back(std::move(P));
  }
  if (Size - At < 4 || Crc(0, Bytes, At) != Get32(Bytes + At)) {
    Parts.clear();
    return false;
  }
  return true;
}

bool TTableJournal::CommitFileNames(const TParsed& Parsed) {
  TEngineFile File;
  File.SetFileName(FolderOf(FFile.FileName()) + Parsed.CommitFile);
  File.SetInMemory(FFile.InMemory());
  if (!File.Exists()) return false;
  File.OpenFile();
  // A commit file names a few journals: one far longer is not one.
  const int64_t Length = File.GetSize();
  std::vector<uint8_t> Bytes(size_t(std::clamp<int64_t>(Length, 0, int64_t(1) << 20)));
  const int32_t Got = Bytes.empty() ? 0 : File.ReadAt(0, Bytes.data(), int32_t(Bytes.size()), true);
  File.CloseFile();
  std::vector<TCommitPart> Parts;
  if (Got != int32_t(Bytes.size()) || !ParseCommitFile(Bytes.data(), Bytes.size(), Parts)) return false;
  const std::string Own = FileNameOf(FFile.FileName());
  return std::any_of(Parts.begin(), Parts.end(), [&](const TCommitPart& P) {
    return P.Journal == Own && P.Size == Parsed.Size && P.RecordCrc == Parsed.RecordCrc;
  });
}

void TTableJournal::WriteDirect(TTableUndo& Undo) {
  bool Written[FileCount] = {};
  for (const TImage& I : FImages) {
    if (!I.Direct) continue;
    TEngineFile* F = FFiles[I.Id];
    Undo.KnowSize(I.Id, *F, FOldSize[I.Id]);
    Undo.Save(I.Id, *F, I.Position, int32_t(I.Bytes.size()));
    WriteAll(*F, I.Position, I.Bytes.data(), I.Bytes.size());
    Written[I.Id] = true;
  }
  for (int Id = 0; Id < FileCount; ++Id)
    if (Written[Id]) FFiles[Id]->Flush();
}

void TTableJournal::Apply(TTableUndo& Undo) {
  bool Written[FileCount] = {};
  for (const TImage& I : FImages) {
    if (I.Direct) continue;
    TEngineFile* F = FFiles[I.Id];
    if (FOldSize[I.Id] >= 0) Undo.KnowSize(I.Id, *F, FOldSize[I.Id]);
    Undo.Save(I.Id, *F, I.Position, int32_t(I.Bytes.size()));
    if (I.Bytes.empty())
      F->WriteAt(I.Position, nullptr, 0);
    else
      WriteAll(*F, I.Position, I.Bytes.data(), I.Bytes.size());
    Written[I.Id] = true;
  }
  for (int Id = 0; Id < FileCount; ++Id)
    if (Written[Id]) FFiles[Id]->Flush();
}

void TTableJournal::Clear() {
  FImages.clear();
  FHasOldStamp = false;
  std::fill(std::begin(FOldSize), std::end(FOldSize), int64_t(-1));
  if (FFile.IsOpen()) FFile.WriteAt(0, nullptr, 0);
}

void TTableJournal::Close() {
  FImages.clear();
  if (FFile.IsOpen()) FFile.CloseFile();
}

// -- Recovery ------------------------------------------------------------------------

int64_t TTableJournal::Size() { return FFile.IsOpen() ? FFile.GetSize() : 0; }

bool TTableJournal::Parse(const uint8_t* Bytes, size_t Size, TParsed& Out) {
  Out = TParsed{};
  size_t At = 0;
  uint32_t Count = 0;
  bool Sizes = false;
  for (;;) {
    if (Size - At < 4) return false;
    const uint32_t Tag = Get32(Bytes + At);
    if (Tag == CommitTag) break;
    if ((Tag != EntryTag && Tag != DirectTag && Tag != SizeTag && Tag != NameTag) || Size - At < EntryHeaderSize)
      return false;
    const uint8_t* E = Bytes + At;
    const uint8_t Id = E[4];
    const uint64_t Position = Get64(E + 8);
    const uint32_t Length = Get32(E + 16);
    if (Id >= FileCount || E[5] != 0 || E[6] != 0 || E[7] != 0) return false;
    if (Position > uint64_t(std::numeric_limits<int64_t>::max() / 2)) return false;
    if (Tag == NameTag) {
      // First of all, and only once.
      if (Count != 0 || Id != 0 || Position != 0 || Length == 0 || Length > 255) return false;
      if (Length > Size - At - EntryHeaderSize) return false;
      if (Crc(Crc(0, E, 20), E + EntryHeaderSize, Length) != Get32(E + 20)) return false;
      Out.CommitFile.assign(reinterpret_cast<const char*>(E + EntryHeaderSize), Length);
      if (!PlainFileName(Out.CommitFile)) return false;
      At += EntryHeaderSize + Length;
    } else if (Tag == EntryTag) {
      if (Length > Size - At - EntryHeaderSize) return false;
      if (Crc(Crc(0, E, 20), E + EntryHeaderSize, Length) != Get32(E + 20)) return false;
      Out.Images.push_back(
          {Id, int64_t(Position), std::vector<uint8_t>(E + EntryHeaderSize, E + EntryHeaderSize + Length)});
      At += EntryHeaderSize + Length;
    } else if (Tag == DirectTag) {
      // Its block lies beyond the file's old end, and is never a header.
      if (Length == 0 || Position == 0 || Out.OldSize[Id] < 0 || int64_t(Position) < Out.OldSize[Id]) return false;
      Out.Direct.push_back({Id, int64_t(Position), Length, Get32(E + 20)});
      At += EntryHeaderSize;
    } else {
      if (Length != 0 || Out.OldSize[Id] >= 0 || Crc(0, E, 20) != Get32(E + 20)) return false;
      Out.OldSize[Id] = int64_t(Position);
      Sizes = true;
      At += EntryHeaderSize;
    }
    ++Count;
  }
  if (Size - At < CommitSize) return false;
  const uint8_t* C = Bytes + At;
  if (Crc(0, C, 32) != Get32(C + 32)) return false;
  if (Get32(C + 4) != Count || Get64(C + 8) != uint64_t(At) || Crc(0, Bytes, At) != Get32(C + 28)) return false;
  const uint32_t Flags = Get32(C + 24);
  if ((Flags & ~(FlagStamps | FlagDirect | FlagDatabase)) != 0) return false;
  if (((Flags & FlagDatabase) != 0) != !Out.CommitFile.empty()) return false;
  Out.HasStamps = (Flags & FlagStamps) != 0;
  // Direct blocks come with the stamps and their files' old sizes, and
  // only under the flag that tells of them.
  const bool Direct = (Flags & FlagDirect) != 0;
  if (Direct != (Sizes || !Out.Direct.empty()) || (Direct && (!Out.HasStamps || Out.Direct.empty()))) return false;
  Out.OldStamp = Get32(C + 16);
  Out.NewStamp = Get32(C + 20);
  Out.Size = int64_t(At + CommitSize);
  Out.RecordCrc = Get32(C + 32);
  return true;
}

bool TTableJournal::DirectWhole(const TParsed& Parsed, TEngineFile* const* Targets) {
  std::vector<uint8_t> Block;
  for (const TDirect& D : Parsed.Direct) {
    TEngineFile& F = *Targets[D.Id];
    if (!F.IsOpen()) F.OpenFile();
    uint8_t Head[EntryHeaderSize];
    PutEntryHead(Head, DirectTag, D.Id, D.Position, D.Length);
    uint32_t C = Crc(0, Head, 20);
    // Read in pieces: the length is the journal's word, not the file's.
    for (uint32_t Done = 0; Done < D.Length;) {
      const uint32_t N = std::min<uint32_t>(D.Length - Done, uint32_t(1) << 20);
      Block.resize(N);
      if (F.ReadAt(D.Position + Done, Block.data(), int32_t(N), true) != int32_t(N)) return false;
      C = Crc(C, Block.data(), N);
      Done += N;
    }
    if (C != D.Crc) return false;
  }
  return true;
}

bool TTableJournal::Recover(const std::string* Names, TEngineFile* const* Open) {
  const int64_t Length = Size();
  if (Length <= 0) return false;
  // The size is the file's own: reading it whole allocates no more than the
  // file holds.
  if (uint64_t(Length) > std::numeric_limits<size_t>::max()) DataEngine()->RaiseError(QORVEL_READERR);
  std::vector<uint8_t> Bytes(static_cast<size_t>(Length));
  for (size_t At = 0; At < Bytes.size();) {
    const size_t N = std::min(Bytes.size() - At, MaxTransfer);
    FFile.ReadAt(int64_t(At), Bytes.data() + At, int32_t(N));
    At += N;
  }
  TParsed Parsed;
  bool Replay = Parse(Bytes.data(), Bytes.size(), Parsed);
  std::vector<uint8_t>().swap(Bytes);
  // The files the table has open already are written through (a second
  // opener of an exclusive file would be refused); the others are opened
  // here when an image needs them.
  TEngineFile Own[FileCount];
  TEngineFile* Targets[FileCount];
  for (int Id = 0; Id < FileCount; ++Id) {
    Own[Id].SetFileName(Names[Id]);
    Own[Id].SetInMemory(FFile.InMemory());
    Own[Id].SetExclusive(FFile.Exclusive());
    Targets[Id] = Open != nullptr && Open[Id] != nullptr && Open[Id]->IsOpen() ? Open[Id] : &Own[Id];
  }
  // The data header's stamp on disk, when it is whole and sound.
  bool HeaderKnown = false;
  uint32_t Stamp = 0;
  if (Replay && Parsed.HasStamps) {
    uint8_t Header[sizeof(TDataHeader)];
    if (!Targets[0]->IsOpen()) Targets[0]->OpenFile();
    const int32_t Got = Targets[0]->ReadAt(0, Header, int32_t(sizeof(Header)), true);
    if (Got == int32_t(sizeof(Header))) {
      TDataHeader H;
      LoadRecord(H, Header);
      Stamp = H.UpdateStamp.Get();
      HeaderKnown = CheckTableFileStamp(H.VersionNum, H.FileSignature) == 0;
    }
    // A data header on disk that is sound but carries neither stamp has
    // moved past this flush: the flush finished and later writes followed.
    if (HeaderKnown && Stamp != Parsed.OldStamp && Stamp != Parsed.NewStamp) Replay = false;
  }
  // Whether the files are cut back to their sizes before the flush.
  bool CutBack = false;
  if (Replay && !Parsed.CommitFile.empty() && !CommitFileNames(Parsed)) {
    // A part of a commit over several tables that never reached its commit
    // file: nothing of it was written in place.
    Replay = false;
    CutBack = !Parsed.Direct.empty() && HeaderKnown && Stamp == Parsed.OldStamp;
  }
  if (Replay && !Parsed.Direct.empty()) {
    // The new stamp in place means the blocks beyond the old ends were
    // durable before anything was written in place. Otherwise they decide:
    // whole, the flush is replayed; one missing or torn, nothing was
    // written in place yet, and the flush is undone by cutting them away.
    const bool Applied = HeaderKnown && Stamp == Parsed.NewStamp && Stamp != Parsed.OldStamp;
    if (!Applied && !DirectWhole(Parsed, Targets)) {
      Replay = false;
      CutBack = HeaderKnown && Stamp == Parsed.OldStamp;
    }
  }
  if (Replay) {
    bool Written[FileCount] = {};
    for (const TImage& I : Parsed.Images) {
      TEngineFile& F = *Targets[I.Id];
      if (!F.IsOpen()) F.OpenFile();
      if (I.Bytes.empty())
        F.WriteAt(I.Position, nullptr, 0);
      else
        WriteAll(F, I.Position, I.Bytes.data(), I.Bytes.size());
      Written[I.Id] = true;
    }
    for (int Id = 0; Id < FileCount; ++Id)
      if (Written[Id]) Targets[Id]->Flush();
  }
  if (CutBack) {
    for (int Id = 0; Id < FileCount; ++Id) {
      if (Parsed.OldSize[Id] < 0) continue;
      TEngineFile& F = *Targets[Id];
      if (!F.IsOpen()) F.OpenFile();
      if (F.GetSize() > Parsed.OldSize[Id]) {
        F.WriteAt(Parsed.OldSize[Id], nullptr, 0);
        F.Flush();
      }
    }
  }
  for (TEngineFile& F : Own)
    if (F.IsOpen()) F.CloseFile();
  // Replayed or not, the journal is spent: cut and synced, so that a crash
  // from here on never finds it again.
  FFile.WriteAt(0, nullptr, 0);
  FFile.Flush();
  return Replay;
}

}  // namespace qorvel
