// The shared file objects of the file layer: one object per file name per
// process, whatever the number of openers. Every opener holds a logical handle
// on it. TBaseFile keeps the name, the flags, the handles and the emulated
// byte-range locks; TMemoryFile keeps the contents of a file of the in-memory
// database in 65,536-byte blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/files/filetypes.h"
#include "foundation/records.h"
#include "host/object.h"

namespace qorvel {

class TDataEngine;

// Seek origins of the file objects.
inline constexpr int32_t FileSeekFromStart = 0;
inline constexpr int32_t FileSeekFromCurrent = 1;
inline constexpr int32_t FileSeekFromEnd = 2;

class TBaseFile : public TObject {
public:
  explicit TBaseFile(TDataEngine* Owner);
  ~TBaseFile() override = default;
  TBaseFile(const TBaseFile&) = delete;
  TBaseFile& operator=(const TBaseFile&) = delete;

  // The size in bytes.
  virtual int64_t GetFileSize();
  // Empties the file and issues a handle; the handle or a negative code.
  virtual int32_t CreateNew();
  // Issues a new logical handle; the handle or a negative code.
  virtual int32_t Open();
  // Removes a logical handle; a handle that is not open changes nothing. 0,
  // or the negative code of a close the system refused (the handle is
  // released all the same).
  virtual int32_t Close(int32_t FileHandle);
  virtual int32_t Rename(const std::string& NewName);
  virtual int32_t Delete();
  // Bytes moved, or -1.
  virtual int32_t Read(int32_t FileHandle, void* Buffer, int32_t NumBytes);
  // Bytes written, or -1; 0 bytes set the end of the file at the position.
  virtual int32_t Write(int32_t FileHandle, const void* Buffer, int32_t NumBytes);
  virtual bool Flush(int32_t FileHandle);
  // From: 0 start, 1 current, 2 end. The new position, or -1.
  virtual int64_t Seek(int32_t FileHandle, int64_t Position, int32_t From);
  // Transfers at Position that neither use nor move any position, so that no
  // failed or concurrent seek can misdirect them. Bytes moved, or -1; a
  // write of 0 bytes sets the end of the file at Position.
  virtual int32_t ReadAt(int32_t FileHandle, int64_t Position, void* Buffer, int32_t NumBytes);
  virtual int32_t WriteAt(int32_t FileHandle, int64_t Position, const void* Buffer, int32_t NumBytes);
  // Byte-range locks, never waiting. A range that overlaps a granted one is
  // refused, whichever handle asks; an unlock must name a granted range with
  // its exact offset and length.
  virtual bool Lock(int64_t Offset, int64_t LockLength);
  virtual bool Unlock(int64_t Offset, int64_t LockLength);
  // Releases neighbouring granted ranges that cover the span exactly, in one
  // step where the file can; false, nothing released, where it cannot (the
  // caller then releases range by range).
  virtual bool UnlockRun(int64_t Offset, int64_t LockLength);
  // Locks Count bytes from Offset in one step, each granted as a one-byte
  // range of its own; false, nothing granted, where the file cannot (the
  // caller then locks byte by byte).
  virtual bool LockBytes(int64_t Offset, int64_t Count);

  // Held across a Seek and the Read or Write that follows it.
  void LockFileSection() { FFileSection.lock(); }
  void UnlockFileSection() { FFileSection.unlock(); }

  bool IsOpen() const { return FUseCount > 0; }

  TDataEngine* FDataEngine = nullptr;
  std::mutex FLockSection;
  std::recursive_mutex FFileSection;
  bool FExclusive = false;
  // The operating-system handle allows reading only.
  bool FReadOnly = false;
  // The disk file carries the read-only attribute.
  bool FMarkedReadOnly = false;
  // The last close through the registry deletes the file.
  bool FTemporary = false;
  bool FHidden = false;
  std::string FFileName;
  int64_t FFileSize = 0;
  // Granted ranges sorted by BeginOffset, none overlapping.
  std::vector<TLockRecord> FLocksList;
  int32_t FUseCount = 0;
  std::vector<TFileHandleRecord> FHandlesList;
  int32_t FLastHandle = 0;

protected:
  // The record of an open handle, or null. The caller holds the file section.
  TFileHandleRecord* FindHandle(int32_t FileHandle);
  // Binary search by BeginOffset: true and the position of an equal entry, or
  // false and the insertion position. The caller holds the lock section.
  bool FindLock(int64_t Offset, size_t& Pos) const;
  // Issues the next handle number; the caller holds the file section.
  int32_t IssueHandle();
};

class TMemoryFile : public TBaseFile {
public:
  static constexpr int64_t BlockSize = 65536;
  // The largest size an in-memory file may reach; a write or a cut beyond it
  // fails instead of exhausting memory.
  static constexpr int64_t MaxFileSize = INT64_C(1) << 40;

  explicit TMemoryFile(TDataEngine* Owner);

  int32_t CreateNew() override;
  int32_t Read(int32_t FileHandle, void* Buffer, int32_t NumBytes) override;
  int32_t Write(int32_t FileHandle, const void* Buffer, int32_t NumBytes) override;
  // Makes the blocks cover NewSize bytes (rounded up to whole blocks); 0 or
  // less frees every block. False when NewSize is beyond MaxFileSize or
  // memory runs out.
  bool ResizeFileBuffer(int64_t NewSize);

  // Byte p lives at p mod 65,536 of block p div 65,536. A block that was never
  // written is not allocated and reads as zeros.
  std::vector<std::unique_ptr<uint8_t[]>> FFileBuffers;
  int64_t FFileBufferSize = 0;

private:
  // Zeroes the bytes from From up to the end of the covered blocks, so that a
  // file cut and then extended reads zeros there, not the old contents.
  void ClearFrom(int64_t From);
};

}  // namespace qorvel
