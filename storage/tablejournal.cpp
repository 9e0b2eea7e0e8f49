#include "storage/tablejournal.h"

#include <zlib.h>

#include <algorithm>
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
constexpr size_t EntryHeaderSize = 24;
constexpr size_t CommitSize = 36;
constexpr uint32_t FlagStamps = 1;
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

void WriteAll(TEngineFile& File, int64_t Position, const uint8_t* Bytes, size_t Size) {
  while (Size > 0) {
    const size_t N = std::min(Size, MaxTransfer);
    File.WriteAt(Position, Bytes, int32_t(N));
    Position += int64_t(N);
    Bytes += N;
    Size -= N;
  }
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
  void Add(const uint8_t* Bytes, size_t Size) {
    FCrc = Crc(FCrc, Bytes, Size);
    if (Size >= StageBytes) {
      Drain();
      WriteAll(FFile, FAt, Bytes, Size);
      FAt += int64_t(Size);
      return;
    }
    FStage.insert(FStage.end(), Bytes, Bytes + Size);
    if (FStage.size() >= StageBytes) Drain();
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
  static constexpr size_t StageBytes = size_t(1) << 20;
  TEngineFile& FFile;
  std::vector<uint8_t> FStage;
  int64_t FAt = 0;
  uint32_t FCrc = 0;
};

}  // namespace

void TTableJournal::Commit() {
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
  TJournalWriter Out(FFile);
  bool HasNew = false;
  uint32_t NewStamp = 0;
  for (const TImage& I : FImages) {
    uint8_t Head[EntryHeaderSize] = {};
    Put32(Head, EntryTag);
    Head[4] = I.Id;
    Put64(Head + 8, uint64_t(I.Position));
    Put32(Head + 16, uint32_t(I.Bytes.size()));
    Put32(Head + 20, Crc(Crc(0, Head, 20), I.Bytes.data(), I.Bytes.size()));
    Out.Add(Head, sizeof(Head));
    if (!I.Bytes.empty()) Out.Add(I.Bytes.data(), I.Bytes.size());
    if (I.Id == 0 && I.Position == 0 && I.Bytes.size() >= 4) {
      HasNew = true;
      NewStamp = Get32(I.Bytes.data());
    }
  }
  uint8_t Commit[CommitSize] = {};
  Put32(Commit, CommitTag);
  Put32(Commit + 4, uint32_t(FImages.size()));
  Put64(Commit + 8, uint64_t(Out.Written()));
  Put32(Commit + 16, FOldStamp);
  Put32(Commit + 20, NewStamp);
  Put32(Commit + 24, HasNew && FHasOldStamp ? FlagStamps : 0);
  Put32(Commit + 28, Out.CrcSoFar());
  Put32(Commit + 32, Crc(0, Commit, 32));
  Out.Add(Commit, sizeof(Commit));
  Out.Drain();
  // A longer journal before this one (a flush that failed after its
  // commit was replayed or dropped already) is cut off.
  FFile.WriteAt(Out.Written(), nullptr, 0);
  FFile.Flush();
}

void TTableJournal::Apply(TTableUndo& Undo) {
  bool Written[FileCount] = {};
  for (const TImage& I : FImages) {
    TEngineFile* F = FFiles[I.Id];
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
  for (;;) {
    if (Size - At < 4) return false;
    const uint32_t Tag = Get32(Bytes + At);
    if (Tag == CommitTag) break;
    if (Tag != EntryTag || Size - At < EntryHeaderSize) return false;
    const uint8_t* E = Bytes + At;
    const uint8_t Id = E[4];
    const uint64_t Position = Get64(E + 8);
    const uint32_t Length = Get32(E + 16);
    if (Id >= FileCount || E[5] != 0 || E[6] != 0 || E[7] != 0) return false;
    if (Position > uint64_t(std::numeric_limits<int64_t>::max() / 2)) return false;
    if (Length > Size - At - EntryHeaderSize) return false;
    if (Crc(Crc(0, E, 20), E + EntryHeaderSize, Length) != Get32(E + 20)) return false;
    Out.Images.push_back({Id, int64_t(Position), std::vector<uint8_t>(E + EntryHeaderSize, E + EntryHeaderSize + Length)});
    At += EntryHeaderSize + Length;
    ++Count;
  }
  if (Size - At < CommitSize) return false;
  const uint8_t* C = Bytes + At;
  if (Crc(0, C, 32) != Get32(C + 32)) return false;
  if (Get32(C + 4) != Count || Get64(C + 8) != uint64_t(At) || Crc(0, Bytes, At) != Get32(C + 28)) return false;
  const uint32_t Flags = Get32(C + 24);
  if ((Flags & ~FlagStamps) != 0) return false;
  Out.HasStamps = (Flags & FlagStamps) != 0;
  Out.OldStamp = Get32(C + 16);
  Out.NewStamp = Get32(C + 20);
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
  if (Replay && Parsed.HasStamps) {
    // A data header on disk that is sound but carries neither stamp has
    // moved past this flush: the flush finished and later writes followed.
    uint8_t Header[sizeof(TDataHeader)];
    if (!Targets[0]->IsOpen()) Targets[0]->OpenFile();
    const int32_t Got = Targets[0]->ReadAt(0, Header, int32_t(sizeof(Header)), true);
    if (Got == int32_t(sizeof(Header))) {
      TDataHeader H;
      LoadRecord(H, Header);
      const uint32_t Stamp = H.UpdateStamp.Get();
      if (Stamp != Parsed.OldStamp && Stamp != Parsed.NewStamp &&
          CheckTableFileStamp(H.VersionNum, H.FileSignature) == 0)
        Replay = false;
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
  for (TEngineFile& F : Own)
    if (F.IsOpen()) F.CloseFile();
  // Replayed or not, the journal is spent: cut and synced, so that a crash
  // from here on never finds it again.
  FFile.WriteAt(0, nullptr, 0);
  FFile.Flush();
  return Replay;
}

}  // namespace qorvel
