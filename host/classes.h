// Host runtime stand-ins: streams.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <string>
#include <vector>

#include "host/sysutils.h"

namespace qorvel {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A byte stream with a position. Read and Write answer the bytes moved;
// ReadBuffer and WriteBuffer raise EReadError/EWriteError when short.
class QORVEL_API TStream {
public:
  virtual ~TStream() = default;
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual void SetSize(int64_t NewSize) = 0;

  int64_t GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, TSeekOrigin::soBeginning); }
  virtual int64_t GetSize();

  void ReadBuffer(void* Buffer, int32_t Count);
  void WriteBuffer(const void* Buffer, int32_t Count);
  // Copies Count bytes from Source (all of it from position 0 when Count is 0).
  int64_t CopyFrom(TStream& Source, int64_t Count);
};

class QORVEL_API TMemoryStream : public TStream {
public:
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }
  void Clear() { FData.clear(); FPosition = 0; }
  uint8_t* Memory() { return FData.data(); }
  const std::vector<uint8_t>& Data() const { return FData; }

private:
  // The largest size the stream can take in this build.
  int64_t MaxStreamSize() const;

  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

// File open modes of TFileStream.
enum TFileMode : uint32_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmCreate = 0xFF00,
};

// A stream over a disk file. Opening raises EFOpenError (EFCreateError for
// fmCreate) with the file name and the system's reason.
class QORVEL_API TFileStream : public TStream {
public:
  TFileStream(const std::string& FileName, uint32_t Mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  void SetSize(int64_t NewSize) override;
  const std::string& FileName() const { return FFileName; }

private:
  std::string FFileName;
  int FHandle = -1;
};

}  // namespace qorvel
