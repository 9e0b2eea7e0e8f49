/*
 * Gives one named file, on disk or in memory, a checked interface over the engine's file objects:
 * opening or creating stores the object and a handle on it, and the later reads, writes and copies
 * pass both along. Failed results and unwanted short counts become engine errors that carry the
 * file name, while seek, size, lock and flush calls stay quiet when nothing is open. FKnownSize
 * caches the length, with -1 for unknown: FileSizeNow fills it, WriteAt carries it forward, and
 * the other writing calls drop it. While FWriteCapture is set, WriteAt hands its bytes there
 * instead of to the file.
 */
#include "engine/files/enginefile.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "engine/dataengine.h"

namespace qorvel {

TEngineFile::~TEngineFile() {
  if (FIsOpen || FBaseFile != nullptr) {
    // A destructor cannot report: a caller that must know closes first.
    try {
      TEngineFile::CloseFile();
    } catch (...) {
    }
  }
}

std::string TEngineFile::GetProperFileName() { return FFileName; }

// Takes an error code or the negative result of an engine call, so -11010 and 11010 raise the same
// error. Callers count on it not returning: CheckOpen, for one, is followed directly by a use of
// FBaseFile.
void TEngineFile::Fail(int32_t Code) {
  if (Code < 0) Code = -Code;
  DataEngine()->RaiseError(static_cast<uint16_t>(Code), {.TableName = GetProperFileName()});
}

void TEngineFile::CheckOpen(uint16_t Code) {
  if (!FIsOpen || FBaseFile == nullptr) Fail(Code);
}

void TEngineFile::OpenFile() {
  FKnownSize = -1;
  if (!Exists()) Fail(QORVEL_OSENOENT);
  FMarkedReadOnly = false;
  // Goes in as the requested mode and comes back as the mode obtained. FReadOnly takes it over
  // only after success, so a failed open keeps the request, and a later reopen starts from the
  // mode obtained last.
  bool ReadOnly = FReadOnly;
  TBaseFile* File = nullptr;
  int32_t Result = DataEngine()->OpenFile(FFileName, FInMemory, File, FMarkedReadOnly, ReadOnly, FExclusive,
                                          FTemporary, FHidden);
  if (Result < 0) Fail(Result);
  FBaseFile = File;
  FHandle = Result;
  FReadOnly = ReadOnly;
  FIsOpen = true;
}

void TEngineFile::CloseFile() {
  FKnownSize = -1;
  int32_t Result = 0;
  if (FHandle > 0 && FBaseFile != nullptr) {
    Result = DataEngine()->CloseFile(FBaseFile, FInMemory, FHandle);
    FBaseFile = nullptr;
    FHandle = 0;
  }
  const bool WasOpen = FIsOpen;
  // Cleared before any error is raised, so a refused close still leaves the object closed and
  // neither a second call nor the destructor closes the handle again.
  FIsOpen = false;
  // A close the system refuses can lose writes it had not yet made durable;
  // an object the registry no longer holds (-11010) was closed already.
  if (WasOpen && !FReadOnly && Result < 0 && Result != -QORVEL_OSENOENT) Fail(QORVEL_WRITEERR);
}

void TEngineFile::CreateFile() {
  FKnownSize = -1;
  TBaseFile* File = nullptr;
  int32_t Result = DataEngine()->CreateFile(FFileName, FInMemory, File, FTemporary, FHidden);
  if (Result < 0) Fail(Result);
  FBaseFile = File;
  FHandle = Result;
  FReadOnly = false;
  FMarkedReadOnly = false;
  FIsOpen = true;
}

void TEngineFile::DeleteFile() {
  int32_t Result = DataEngine()->DeleteFile(FFileName, FInMemory);
  if (Result < 0) Fail(Result);
}

void TEngineFile::RenameFile(const std::string& NewName) {
  int32_t Result = DataEngine()->RenameFile(FFileName, FInMemory, NewName);
  if (Result < 0) Fail(Result);
  // Adopted only after success: after a failed rename, errors and later calls still use the old
  // name.
  FFileName = NewName;
}

void TEngineFile::CopyToFile(const std::string& NewName, uint8_t Compression, void* ClientData,
                             pCopyFileCallback CopyFileCallback, uint16_t ProgressPercent) {
  CheckOpen(QORVEL_READERR);
  // FInMemory also decides where the copy goes: a memory file is copied to a memory file, a disk
  // file to a disk file.
  int32_t Result = DataEngine()->CopyToFile(FBaseFile, FHandle, FInMemory, NewName, Compression, ClientData,
                                            CopyFileCallback, ProgressPercent);
  if (Result < 0) Fail(Result);
}

void TEngineFile::CopyFromFile(const std::string& FromName, void* ClientData, pCopyFileCallback CopyFileCallback,
                               uint16_t ProgressPercent) {
  CheckOpen(QORVEL_WRITEERR);
  FKnownSize = -1;
  int32_t Result =
      DataEngine()->CopyFromFile(FBaseFile, FHandle, FInMemory, FromName, ClientData, CopyFileCallback, ProgressPercent);
  if (Result < 0) Fail(Result);
}

void TEngineFile::CopyTo(TEngineFile& EngineFile, uint8_t Compression, void* ClientData,
                         pCopyFileCallback CopyFileCallback, uint16_t ProgressPercent) {
  CheckOpen(QORVEL_READERR);
  EngineFile.CheckOpen(QORVEL_WRITEERR);
  EngineFile.FKnownSize = -1;
  // The stream lands at the target's current position, so several files can be stored one behind
  // the other; CopyFrom reads from the source's position but fills its own file from offset 0.
  int32_t Result = DataEngine()->CopyToHandle(FBaseFile, FHandle, EngineFile.FBaseFile, EngineFile.FHandle,
                                              Compression, ClientData, CopyFileCallback, ProgressPercent);
  if (Result < 0) Fail(Result);
}

void TEngineFile::CopyFrom(TEngineFile& EngineFile, int64_t TotalBytes, void* ClientData,
                           pCopyFileCallback CopyFileCallback, uint16_t ProgressPercent) {
  CheckOpen(QORVEL_WRITEERR);
  EngineFile.CheckOpen(QORVEL_READERR);
  FKnownSize = -1;
  int32_t Result = DataEngine()->CopyFromHandle(FBaseFile, FHandle, EngineFile.FBaseFile, EngineFile.FHandle,
                                                TotalBytes, ClientData, CopyFileCallback, ProgressPercent);
  if (Result < 0) Fail(Result);
}

void TEngineFile::SkipFrom(TEngineFile& EngineFile, int64_t TotalBytes) {
  EngineFile.CheckOpen(QORVEL_READERR);
  int32_t Result = DataEngine()->SkipFromHandle(EngineFile.FBaseFile, EngineFile.FHandle, TotalBytes);
  if (Result < 0) Fail(Result);
}

int32_t TEngineFile::Read(void* Buffer, int32_t NumBytes, bool IgnoreLessBytes) {
  CheckOpen(QORVEL_READERR);
  int32_t Count = FBaseFile->Read(FHandle, Buffer, NumBytes);
  // A failed read is an error even for a caller that accepts short reads.
  if (Count < 0 || (Count != NumBytes && !IgnoreLessBytes)) Fail(QORVEL_READERR);
  return Count;
}

// The length byte must be there in any case; IgnoreLessBytes covers only the text. With a length
// of 5 and 3 bytes left, it gives a string of 3 bytes or raises the read error.
int32_t TEngineFile::ReadString(std::string& Buffer, bool IgnoreLessBytes) {
  uint8_t Length = 0;
  Read(&Length, 1, false);
  Buffer.resize(Length);
  int32_t Count = Read(Buffer.data(), Length, IgnoreLessBytes);
  Buffer.resize(static_cast<size_t>(Count));
  return Count;
}

void TEngineFile::Write(const void* Buffer, int32_t NumBytes) {
  CheckOpen(QORVEL_WRITEERR);
  FKnownSize = -1;
  if (FBaseFile->Write(FHandle, Buffer, NumBytes) != NumBytes) Fail(QORVEL_WRITEERR);
}

void TEngineFile::Flush() {
  // A refused flush means the writes before it may not be on the disk.
  if (FWriteCapture != nullptr) return;
  if (FIsOpen && FBaseFile != nullptr && !FBaseFile->Flush(FHandle)) Fail(QORVEL_WRITEERR);
}

void TEngineFile::WriteString(const std::string& Buffer) {
  // The length prefix is one byte, so longer text is cut: 300 bytes are stored as the prefix 255
  // and the first 255 bytes, 256 in all.
  size_t Length = std::min<size_t>(Buffer.size(), 255);
  std::string Out(1, static_cast<char>(Length));
  Out.append(Buffer, 0, Length);
  Write(Out.data(), static_cast<int32_t>(Out.size()));
}

int64_t TEngineFile::Seek(int64_t Position, int32_t From) {
  if (!FIsOpen || FBaseFile == nullptr) return 0;
  int64_t Result = FBaseFile->Seek(FHandle, Position, From);
  if (Result < 0) Fail(QORVEL_READERR);
  return Result;
}

int64_t TEngineFile::GetPos() { return Seek(0, FileSeekFromCurrent); }

int64_t TEngineFile::GetSize() {
  if (!FIsOpen || FBaseFile == nullptr) return 0;
  int64_t Size = FBaseFile->GetFileSize();
  if (Size < 0) Fail(QORVEL_READERR);
  return Size;
}

// Unlike GetSize, gives -1 for a closed file and passes a failed query's negative result on
// instead of raising.
int64_t TEngineFile::FileSizeNow() {
  if (!FIsOpen || FBaseFile == nullptr) return -1;
  if (FKnownSize >= 0) {
#ifndef NDEBUG
    const int64_t Asked = FBaseFile->GetFileSize();
    assert(Asked < 0 || Asked == FKnownSize);
#endif
    return FKnownSize;
  }
  const int64_t Size = FBaseFile->GetFileSize();
  // Kept only under exclusive use, where no other process can change the length unnoticed, and not
  // during a capture, whose writes bypass the file object here.
  if (Size >= 0 && FBaseFile->FExclusive && FWriteCapture == nullptr) FKnownSize = Size;
  return Size;
}

bool TEngineFile::LockRegion(int64_t Offset, int64_t LockLength, bool LockIt) {
  if (!FIsOpen || FBaseFile == nullptr) return false;
  return LockIt ? FBaseFile->Lock(Offset, LockLength) : FBaseFile->Unlock(Offset, LockLength);
}

bool TEngineFile::UnlockRegionRun(int64_t Offset, int64_t LockLength) {
  if (!FIsOpen || FBaseFile == nullptr) return false;
  return FBaseFile->UnlockRun(Offset, LockLength);
}

bool TEngineFile::LockRegionBytes(int64_t Offset, int64_t Count) {
  if (!FIsOpen || FBaseFile == nullptr) return false;
  return FBaseFile->LockBytes(Offset, Count);
}

bool TEngineFile::Exists() { return DataEngine()->FileExists(FFileName, FInMemory, FHidden); }

// Does nothing on a closed file, as does UnlockFile, so the file must stay open between the two or
// the section is not released here.
void TEngineFile::LockFile() {
  if (FIsOpen && FBaseFile != nullptr) FBaseFile->LockFileSection();
}

void TEngineFile::UnlockFile() {
  if (FIsOpen && FBaseFile != nullptr) FBaseFile->UnlockFileSection();
}

int32_t TEngineFile::ReadAt(int64_t Position, void* Buffer, int32_t NumBytes, bool IgnoreLessBytes) {
  CheckOpen(QORVEL_READERR);
  int32_t Count = FBaseFile->ReadAt(FHandle, Position, Buffer, NumBytes);
  if (Count < 0 || (Count != NumBytes && !IgnoreLessBytes)) Fail(QORVEL_READERR);
  return Count;
}

void TEngineFile::WriteAt(int64_t Position, const void* Buffer, int32_t NumBytes) {
  CheckOpen(QORVEL_WRITEERR);
  // Left at -1 until the write has succeeded, so a captured or failed write leaves the length
  // unknown.
  const int64_t Known = std::exchange(FKnownSize, -1);
  if (FWriteCapture != nullptr) [[unlikely]] {
    FWriteCapture->Capture(*this, Position, Buffer, NumBytes);
    return;
  }
  if (FBaseFile->WriteAt(FHandle, Position, Buffer, NumBytes) != NumBytes) Fail(QORVEL_WRITEERR);
  // Zero bytes cut (or extend) the file to Position.
  if (Known >= 0) FKnownSize = NumBytes == 0 ? Position : std::max(Known, Position + NumBytes);
}

}  // namespace qorvel
