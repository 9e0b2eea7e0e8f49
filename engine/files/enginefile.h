// One opener's handle on a file through the engine's file layer: a name, the
// wanted mode and, while open, a logical handle on the shared file object of
// the engine's registry (disk or in-memory). Every failure of the layer below
// is raised as an engine error that names the file (GetProperFileName).
#pragma once

#include <cstdint>
#include <string>

#include "engine/files/basefile.h"
#include "host/object.h"

namespace qorvel {

class TEngineFile;

// Takes the positioned writes of the files it is set on instead of the
// files themselves, so that a flush can make them durable elsewhere first.
class TWriteCapture {
public:
  virtual ~TWriteCapture() = default;
  virtual void Capture(TEngineFile& File, int64_t Position, const void* Buffer, int32_t NumBytes) = 0;
};

class TEngineFile : public TObject {
public:
  TEngineFile() = default;
  // Closes the file when it is open.
  ~TEngineFile() override;
  TEngineFile(const TEngineFile&) = delete;
  TEngineFile& operator=(const TEngineFile&) = delete;

  // The name that errors carry as their table name.
  virtual std::string GetProperFileName();
  // Raises 11010 when the file exists neither in the registry nor on disk.
  virtual void OpenFile();
  // A refused close of a writable file raises 9218; the file is closed all
  // the same.
  virtual void CloseFile();
  virtual void CreateFile();
  virtual void DeleteFile();
  virtual void RenameFile(const std::string& NewName);
  // This whole file as a copy stream into a new file of the same registry.
  virtual void CopyToFile(const std::string& NewName, uint8_t Compression, void* ClientData = nullptr,
                          pCopyFileCallback CopyFileCallback = nullptr, uint16_t ProgressPercent = 0);
  // The copy stream in the file FromName of the same registry, written over
  // this file from its start.
  virtual void CopyFromFile(const std::string& FromName, void* ClientData = nullptr,
                            pCopyFileCallback CopyFileCallback = nullptr, uint16_t ProgressPercent = 0);
  // This whole file as a copy stream at EngineFile's position.
  virtual void CopyTo(TEngineFile& EngineFile, uint8_t Compression, void* ClientData = nullptr,
                      pCopyFileCallback CopyFileCallback = nullptr, uint16_t ProgressPercent = 0);
  // The copy stream at EngineFile's position written over this file.
  virtual void CopyFrom(TEngineFile& EngineFile, int64_t TotalBytes, void* ClientData = nullptr,
                        pCopyFileCallback CopyFileCallback = nullptr, uint16_t ProgressPercent = 0);
  // Moves EngineFile's position past the copy stream there.
  virtual void SkipFrom(TEngineFile& EngineFile, int64_t TotalBytes);
  // Reads NumBytes (fewer only with IgnoreLessBytes, else 9217).
  virtual int32_t Read(void* Buffer, int32_t NumBytes, bool IgnoreLessBytes = false);
  // A length byte and that many bytes.
  virtual int32_t ReadString(std::string& Buffer, bool IgnoreLessBytes = false);
  // Writes NumBytes (9218 when fewer); 0 bytes set the end of the file here.
  virtual void Write(const void* Buffer, int32_t NumBytes);
  // Flushes the file object when open; a failed flush raises 9218.
  virtual void Flush();

  // The text cut to 255 bytes, after a length byte.
  void WriteString(const std::string& Buffer);
  // The new position; a refused seek raises 9217.
  int64_t Seek(int64_t Position, int32_t From);
  int64_t GetPos();
  // The size (9217 when it cannot be had); the position is left where it was.
  int64_t GetSize();
  // The size as the file object reports it, -1 when closed or unknown. While
  // the file is this opener's alone (exclusive, no write capture) the size
  // is asked once and then followed through this opener's own positioned
  // writes and cuts, which are the only ones the file sees.
  int64_t FileSizeNow();
  bool LockRegion(int64_t Offset, int64_t LockLength, bool LockIt);
  // Neighbouring granted ranges covering the span, released at once; false
  // when the file cannot (then release them one by one).
  bool UnlockRegionRun(int64_t Offset, int64_t LockLength);
  // Count one-byte locks from Offset taken at once; false when the file
  // cannot (then take them one by one) or a byte is held.
  bool LockRegionBytes(int64_t Offset, int64_t Count);
  bool Exists();
  // Hold the file object's section across a Seek and the transfer after it.
  void LockFile();
  void UnlockFile();
  // Positioned transfers: they neither use nor move the file's position.
  // ReadAt reads NumBytes (fewer only with IgnoreLessBytes, else 9217);
  // WriteAt writes NumBytes (9218 when fewer), 0 bytes setting the end of the
  // file at Position.
  int32_t ReadAt(int64_t Position, void* Buffer, int32_t NumBytes, bool IgnoreLessBytes = false);
  void WriteAt(int64_t Position, const void* Buffer, int32_t NumBytes);
  // While set, WriteAt hands its bytes to Capture and writes nothing, and
  // Flush does nothing (there is nothing of its own to make durable).
  void SetWriteCapture(TWriteCapture* Capture) {
    FWriteCapture = Capture;
    FKnownSize = -1;
  }

  // Properties.
  bool InMemory() const { return FInMemory; }
  void SetInMemory(bool Value) { FInMemory = Value; }
  TBaseFile* BaseFile() const { return FBaseFile; }
  int32_t Handle() const { return FHandle; }
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value) { FExclusive = Value; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  bool MarkedReadOnly() const { return FMarkedReadOnly; }
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& Value) { FFileName = Value; }
  std::string ProperFileName() { return GetProperFileName(); }
  bool IsOpen() const { return FIsOpen; }
  bool Temporary() const { return FTemporary; }
  void SetTemporary(bool Value) { FTemporary = Value; }
  bool Hidden() const { return FHidden; }
  void SetHidden(bool Value) { FHidden = Value; }

protected:
  // Raises Code with this file's proper name.
  [[noreturn]] void Fail(int32_t Code);
  // Raises the read error unless the file is open.
  void CheckOpen(uint16_t Code);

  bool FInMemory = false;
  TBaseFile* FBaseFile = nullptr;
  std::string FFileName;
  int32_t FHandle = 0;
  bool FExclusive = false;
  bool FReadOnly = false;
  bool FMarkedReadOnly = false;
  bool FIsOpen = false;
  bool FTemporary = false;
  bool FHidden = false;
  TWriteCapture* FWriteCapture = nullptr;
  // What FileSizeNow follows, -1 when it must ask the file object.
  int64_t FKnownSize = -1;
};

// Holds an engine file's section for a scope (a seek and the transfers after it).
class TFileSection {
public:
  explicit TFileSection(TEngineFile& File) : FFile(File) { FFile.LockFile(); }
  ~TFileSection() { FFile.UnlockFile(); }
  TFileSection(const TFileSection&) = delete;
  TFileSection& operator=(const TFileSection&) = delete;

private:
  TEngineFile& FFile;
};

}  // namespace qorvel
