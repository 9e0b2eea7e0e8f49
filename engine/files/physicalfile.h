// A disk file shared by every opener of the process: one operating-system
// handle (and so one position) for all logical handles. Every operation goes
// through the platform layer inside the file section.
#pragma once

#include <cstdint>
#include <string>

#include "engine/files/basefile.h"

namespace qorvel {

class TPhysicalFile : public TBaseFile {
public:
  explicit TPhysicalFile(TDataEngine* Owner);
  // Closes the operating-system handle if one is still open.
  ~TPhysicalFile() override;

  int64_t GetFileSize() override;
  int32_t CreateNew() override;
  int32_t Open() override;
  int32_t Close(int32_t FileHandle) override;
  int32_t Rename(const std::string& NewName) override;
  int32_t Delete() override;
  int32_t Read(int32_t FileHandle, void* Buffer, int32_t NumBytes) override;
  int32_t Write(int32_t FileHandle, const void* Buffer, int32_t NumBytes) override;
  bool Flush(int32_t FileHandle) override;
  int64_t Seek(int32_t FileHandle, int64_t Position, int32_t From) override;
  int32_t ReadAt(int32_t FileHandle, int64_t Position, void* Buffer, int32_t NumBytes) override;
  int32_t WriteAt(int32_t FileHandle, int64_t Position, const void* Buffer, int32_t NumBytes) override;
  bool Lock(int64_t Offset, int64_t LockLength) override;
  bool Unlock(int64_t Offset, int64_t LockLength) override;
  bool UnlockRun(int64_t Offset, int64_t LockLength) override;
  bool LockBytes(int64_t Offset, int64_t Count) override;

  // True (and the device and inode) while the operating-system handle is open.
  bool GetIdentity(uint64_t& Device, uint64_t& Inode) const;

  // The operating-system handle while a logical handle is open, else -1.
  int32_t FPhysicalHandle = -1;

private:
  // The negated engine code of the thread's last platform failure.
  int32_t LastError();
};

}  // namespace qorvel
