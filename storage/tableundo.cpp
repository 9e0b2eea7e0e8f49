#include "storage/tableundo.h"

#include <algorithm>
#include <limits>

#include "engine/dataengine.h"
#include "engine/errors.h"

namespace qorvel {

void AddCoveredBlocks(int64_t Position, int64_t Length, int64_t HeaderSize, int64_t BlockSize,
                      std::vector<int32_t>& Blocks) {
  if (BlockSize <= 0 || Position < HeaderSize || Length <= 0) return;
  const int64_t First = (Position - HeaderSize) / BlockSize + 1;
  const int64_t Count = Length / BlockSize;
  for (int64_t N = First; N < First + Count && N <= std::numeric_limits<int32_t>::max(); ++N)
    Blocks.push_back(int32_t(N));
}

void TTableUndo::Begin(TEngineFile* const* Files) {
  for (int I = 0; I < FileCount; ++I)
    if (Files[I] != nullptr) Files[I]->SetWriteCapture(this);
  std::copy(Files, Files + FileCount, FFiles);
}

void TTableUndo::End() {
  for (TEngineFile* F : FFiles)
    if (F != nullptr) F->SetWriteCapture(nullptr);
}

void TTableUndo::Capture(TEngineFile& File, int64_t Position, const void* Buffer, int32_t NumBytes) {
  int Id = 0;
  while (Id < FileCount && FFiles[Id] != &File) ++Id;
  if (Id == FileCount) DataEngine()->RaiseError(QORVEL_WRITEERR);
  Save(Id, File, Position, NumBytes);
  // The write itself goes to the file: the capture steps aside for it.
  File.SetWriteCapture(nullptr);
  try {
    File.WriteAt(Position, Buffer, NumBytes);
  } catch (...) {
    File.SetWriteCapture(this);
    throw;
  }
  File.SetWriteCapture(this);
}

void TTableUndo::Save(int Id, TEngineFile& File, int64_t Position, int32_t NumBytes) {
  if (Id < 0 || Id >= FileCount || Position < 0 || NumBytes < 0) DataEngine()->RaiseError(QORVEL_WRITEERR);
  FFiles[Id] = &File;
  // The file's old end is learnt from the first read that comes back short
  // (a write that reaches past it), with no call of its own; only a cut
  // asks for the size. Nothing beyond the old end is worth keeping: the cut
  // back to it takes it away.
  int64_t End = Position + NumBytes;
  if (NumBytes == 0) {
    if (FOldSize[Id] < 0) FOldSize[Id] = File.GetSize();
    End = FOldSize[Id];
  } else if (FOldSize[Id] >= 0) {
    End = std::min(End, FOldSize[Id]);
  }
  TChange Change{uint8_t(Id), Position, NumBytes, nullptr, 0};
  if (Position < End) {
    const int32_t Wanted = int32_t(End - Position);
    Change.Old = std::make_unique_for_overwrite<uint8_t[]>(size_t(Wanted));
    Change.OldSize = std::max(File.ReadAt(Position, Change.Old.get(), Wanted, true), 0);
    if (Change.OldSize < Wanted && FOldSize[Id] < 0) FOldSize[Id] = Position + Change.OldSize;
  }
  FChanges.push_back(std::move(Change));
}

void TTableUndo::KnowSize(int Id, TEngineFile& File, int64_t Size) {
  if (Id < 0 || Id >= FileCount || Size < 0) DataEngine()->RaiseError(QORVEL_WRITEERR);
  FFiles[Id] = &File;
  if (FOldSize[Id] < 0) FOldSize[Id] = Size;
}

bool TTableUndo::Captured(int Id, int64_t Position) const {
  return std::any_of(FChanges.begin(), FChanges.end(), [&](const TChange& C) {
    return C.Id == Id && C.Position == Position && C.Length > 0;
  });
}

std::vector<int32_t> TTableUndo::CapturedBlocks(int Id, int64_t HeaderSize, int64_t BlockSize) const {
  std::vector<int32_t> Blocks;
  for (const TChange& C : FChanges)
    if (C.Id == Id) AddCoveredBlocks(C.Position, C.Length, HeaderSize, BlockSize, Blocks);
  return Blocks;
}

void TTableUndo::Restore(bool Sync) {
  bool Touched[FileCount] = {};
  for (auto C = FChanges.rbegin(); C != FChanges.rend(); ++C) {
    Touched[C->Id] = true;
    if (C->OldSize > 0) FFiles[C->Id]->WriteAt(C->Position, C->Old.get(), C->OldSize);
  }
  // With Sync the bytes put back are durable before any file is cut: blocks
  // past the old end may be what a committed journal still counts on until
  // the files are as they were.
  if (Sync)
    for (int Id = 0; Id < FileCount; ++Id)
      if (Touched[Id]) FFiles[Id]->Flush();
  for (int Id = 0; Id < FileCount; ++Id) {
    if (!Touched[Id] || FOldSize[Id] < 0 || FFiles[Id]->GetSize() == FOldSize[Id]) continue;
    FFiles[Id]->WriteAt(FOldSize[Id], nullptr, 0);
    if (Sync) FFiles[Id]->Flush();
  }
}

void TTableUndo::Discard() {
  FChanges.clear();
  std::fill(std::begin(FOldSize), std::end(FOldSize), int64_t(-1));
}

}  // namespace qorvel
