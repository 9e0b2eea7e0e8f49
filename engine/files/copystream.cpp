#include "engine/files/copystream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/files/basefile.h"
#include "engine/dataengine.h"
#include "engine/files/physicalfile.h"
#include "foundation/platform.h"

namespace qorvel {

const uint8_t* CopyStreamMarker() {
  static const std::array<uint8_t, 16> Marker = [] {
    std::array<uint8_t, 16> M{};
    MD5DigestBytes(MD5String("QORVEL_COMP"), M.data());
    return M;
  }();
  return Marker.data();
}

// Every chunk goes through the engine's compression hooks (zlib by default,
// or the application's own routines).
void CopyStreamCompress(TDataEngine& Engine, const uint8_t* In, int32_t InBytes, uint8_t Level,
                        std::vector<uint8_t>& Out) {
  // Level 0 means a raw stream, which has no chunks.
  if (Level < 1) Engine.RaiseError(QORVEL_COMPRESS);
  Out = Engine.CompressBuffer(In, InBytes, Level);
}

void CopyStreamDecompress(TDataEngine& Engine, const uint8_t* In, int32_t InBytes, std::vector<uint8_t>& Out) {
  // A chunk holds at most 65,536 bytes of the source: a chunk that gives
  // more is damaged.
  Out = Engine.DecompressBuffer(In, InBytes, CopyStreamChunkSize);
}

namespace {

// Progress reports of one copy.
struct TProgress {
  void* ClientData;
  pCopyFileCallback Callback;
  uint16_t Step;
  std::string Name;
  int64_t Total = 0;
  int64_t Done = 0;
  int32_t Last = 0;

  void Report(uint16_t Percent) const {
    if (Callback != nullptr) Callback(ClientData, Name, Percent);
  }
  void Add(int64_t Count) {
    if (Callback == nullptr) return;
    Done += Count;
    const int32_t Percent = PercentAt(Done);
    if (Percent >= Last + Step) {
      Last = Percent;
      Report(static_cast<uint16_t>(Percent));
    }
  }
  // Whether adding Count more bytes would report.
  bool WouldReport(int64_t Count) const { return Callback != nullptr && PercentAt(Done + Count) >= Last + Step; }

private:
  int32_t PercentAt(int64_t Bytes) const {
    double Ratio = Total > 0 ? static_cast<double>(Bytes) / static_cast<double>(Total) * 100.0 : 100.0;
    return static_cast<int32_t>(std::clamp(Ratio, 0.0, 65535.0));
  }
};

// The most a raw stream moves between two progress checks.
constexpr int64_t RawPieceSize = INT64_C(8) << 20;

// The file objects' reads and writes, their counts checked: a failed read
// raises the read error, a failed or short write the write error, both with
// the file's name.
class TTransfer {
public:
  explicit TTransfer(TDataEngine& Engine) : FEngine(Engine) {}

  int32_t Read(TBaseFile* File, int32_t Handle, void* Buffer, int32_t NumBytes) {
    int32_t Count = File->Read(Handle, Buffer, NumBytes);
    if (Count < 0 || Count > NumBytes) Fail(QORVEL_READERR, File);
    return Count;
  }
  // Exactly NumBytes or the read error: the stream ends inside an item.
  void ReadExact(TBaseFile* File, int32_t Handle, void* Buffer, int32_t NumBytes) {
    if (Read(File, Handle, Buffer, NumBytes) != NumBytes) Fail(QORVEL_READERR, File);
  }
  void Write(TBaseFile* File, int32_t Handle, const void* Buffer, int32_t NumBytes) {
    if (NumBytes <= 0) return;
    if (File->Write(Handle, Buffer, NumBytes) != NumBytes) Fail(QORVEL_WRITEERR, File);
  }
  int64_t Seek(TBaseFile* File, int32_t Handle, int64_t Position, int32_t From) {
    int64_t Result = File->Seek(Handle, Position, From);
    if (Result < 0) Fail(QORVEL_READERR, File);
    return Result;
  }
  [[noreturn]] void Fail(uint16_t Code, TBaseFile* File) { FEngine.RaiseError(Code, {.TableName = File->FFileName}); }

  // A raw stream of Limit bytes at most (fewer where the source ends) from
  // From at FromOffset to To at its position, both disk files: moved at
  // explicit offsets, inside the kernel where it can, in pieces as large as
  // the progress reports allow (a piece ends at the 65,536-byte step whose
  // count reports, so the reports are those of a copy chunk by chunk).
  // Afterwards To's position is past the bytes written and From's past the
  // bytes read. False, and nothing moved, unless both are open disk files.
  bool CopyRaw(TBaseFile* From, int32_t FromHandle, int64_t FromOffset, TBaseFile* To, int32_t ToHandle,
               int64_t Limit, std::vector<uint8_t>& Buffer, TProgress& Progress, int64_t& Copied) {
    auto* Source = dynamic_cast<TPhysicalFile*>(From);
    auto* Target = dynamic_cast<TPhysicalFile*>(To);
    if (Source == nullptr || Target == nullptr || Source->FPhysicalHandle < 0 || Target->FPhysicalHandle < 0)
      return false;
    const int64_t ToOffset = Seek(To, ToHandle, 0, FileSeekFromCurrent);
    bool KernelCopy = true;
    bool WriteBack = true;
    Copied = 0;
    while (Copied < Limit) {
      int64_t Piece = 0;
      while (Piece < RawPieceSize && Copied + Piece < Limit) {
        Piece += std::min<int64_t>(Limit - Copied - Piece, CopyStreamChunkSize);
        if (Progress.WouldReport(Piece)) break;
      }
      bool WriteFailed = false;
      const int64_t Count = OSFileCopyAt(Source->FPhysicalHandle, FromOffset + Copied, Target->FPhysicalHandle,
                                         ToOffset + Copied, Piece, Buffer.data(),
                                         static_cast<int32_t>(Buffer.size()), KernelCopy, WriteFailed);
      if (Count < 0) {
        FEngine.OSError();
        Fail(WriteFailed ? QORVEL_WRITEERR : QORVEL_READERR, WriteFailed ? To : From);
      }
      // What is copied starts on its way to the disk at once, so that the
      // flush that usually follows a copy finds little left to write.
      if (Count > 0 && !OSFileStartWriteBack(Target->FPhysicalHandle, ToOffset + Copied, Count, WriteBack)) {
        FEngine.OSError();
        Fail(QORVEL_WRITEERR, To);
      }
      Copied += Count;
      for (int64_t Step = 0; Step < Count; Step += CopyStreamChunkSize)
        Progress.Add(std::min<int64_t>(Count - Step, CopyStreamChunkSize));
      if (Count < Piece) break;
    }
    Seek(From, FromHandle, FromOffset + Copied, FileSeekFromStart);
    Seek(To, ToHandle, ToOffset + Copied, FileSeekFromStart);
    return true;
  }

  // Tests for the marker at the file's position: true (and the position past
  // the level byte) for a compressed stream; false (and the position where it
  // was) for a raw one.
  bool ReadMarker(TBaseFile* File, int32_t Handle) {
    int64_t Start = Seek(File, Handle, 0, FileSeekFromCurrent);
    uint8_t Head[CopyStreamMarkerSize];
    int32_t Count = Read(File, Handle, Head, CopyStreamMarkerSize);
    if (Count == CopyStreamMarkerSize && std::memcmp(Head, CopyStreamMarker(), CopyStreamMarkerSize) == 0) {
      uint8_t Level;
      ReadExact(File, Handle, &Level, 1);
      return true;
    }
    Seek(File, Handle, Start, FileSeekFromStart);
    return false;
  }

  // Reads the next chunk of a compressed stream into Out (decompressed).
  // False at the end of the stream: nothing left to read, or a length below 1.
  // ChunkBytes receives the chunk's stored length.
  bool ReadChunk(TBaseFile* File, int32_t Handle, std::vector<uint8_t>& Buffer, std::vector<uint8_t>& Out,
                 int32_t& ChunkBytes) {
    uint8_t Length[4];
    int32_t Count = Read(File, Handle, Length, 4);
    if (Count == 0) return false;
    if (Count != 4) Fail(QORVEL_READERR, File);
    uint32_t U = static_cast<uint32_t>(Length[0]) | (static_cast<uint32_t>(Length[1]) << 8) |
                 (static_cast<uint32_t>(Length[2]) << 16) | (static_cast<uint32_t>(Length[3]) << 24);
    ChunkBytes = static_cast<int32_t>(U);
    if (ChunkBytes < 1) return false;
    // No writer makes a chunk larger than the read buffer: the stream is
    // damaged.
    if (ChunkBytes > CopyStreamReadBufferSize) Fail(QORVEL_UNCOMPRESS, File);
    ReadExact(File, Handle, Buffer.data(), ChunkBytes);
    CopyStreamDecompress(FEngine, Buffer.data(), ChunkBytes, Out);
    return true;
  }

  // Writes the whole of From as a copy stream at To's position.
  void WriteStream(TBaseFile* From, int32_t FromHandle, TBaseFile* To, int32_t ToHandle, uint8_t Compression,
                   TProgress& Progress) {
    std::vector<uint8_t> Buffer(CopyStreamChunkSize);
    std::vector<uint8_t> Packed;
    Progress.Report(0);
    if (Compression > 0) {
      Write(To, ToHandle, CopyStreamMarker(), CopyStreamMarkerSize);
      Write(To, ToHandle, &Compression, 1);
    }
    Progress.Total = Seek(From, FromHandle, 0, FileSeekFromEnd);
    Seek(From, FromHandle, 0, FileSeekFromStart);
    int64_t Copied;
    if (Compression == 0 && CopyRaw(From, FromHandle, 0, To, ToHandle, INT64_MAX, Buffer, Progress, Copied)) {
      Progress.Report(100);
      return;
    }
    int32_t Count;
    do {
      Count = Read(From, FromHandle, Buffer.data(), CopyStreamChunkSize);
      if (Count > 0) {
        if (Compression > 0) {
          CopyStreamCompress(FEngine, Buffer.data(), Count, Compression, Packed);
          uint32_t N = static_cast<uint32_t>(Packed.size());
          uint8_t Length[4] = {static_cast<uint8_t>(N), static_cast<uint8_t>(N >> 8), static_cast<uint8_t>(N >> 16),
                               static_cast<uint8_t>(N >> 24)};
          Write(To, ToHandle, Length, 4);
          Write(To, ToHandle, Packed.data(), static_cast<int32_t>(Packed.size()));
        } else {
          Write(To, ToHandle, Buffer.data(), Count);
        }
        Progress.Add(Count);
      }
    } while (Count == CopyStreamChunkSize);
    Progress.Report(100);
  }

private:
  TDataEngine& FEngine;
};

// Closes one logical handle of a file object when the copy ends, also on an
// error; the object stays registered without users. The registry's section
// is held around it, as around every change of a registered object's users;
// the file sections are released by then.
struct THandleCloser {
  std::recursive_mutex& RegistrySection;
  TBaseFile* File;
  int32_t Handle;
  ~THandleCloser() {
    std::lock_guard<std::recursive_mutex> Guard(RegistrySection);
    File->Close(Handle);
  }
};

}  // namespace

int32_t TDataEngine::CopyToHandle(TBaseFile* FromFile, int32_t FromHandle, TBaseFile* ToFile, int32_t ToHandle,
                                  uint8_t Compression, void* ClientData, pCopyFileCallback CopyFileCallback,
                                  uint16_t ProgressPercent) {
  std::lock_guard<std::recursive_mutex> FromGuard(FromFile->FFileSection);
  std::lock_guard<std::recursive_mutex> ToGuard(ToFile->FFileSection);
  TTransfer T(*this);
  TProgress Progress{ClientData, CopyFileCallback, ProgressPercent, FromFile->FFileName};
  T.WriteStream(FromFile, FromHandle, ToFile, ToHandle, Compression, Progress);
  return 0;
}

int32_t TDataEngine::CopyFromHandle(TBaseFile* ToFile, int32_t ToHandle, TBaseFile* FromFile, int32_t FromHandle,
                                    int64_t TotalBytes, void* ClientData, pCopyFileCallback CopyFileCallback,
                                    uint16_t ProgressPercent) {
  std::lock_guard<std::recursive_mutex> ToGuard(ToFile->FFileSection);
  std::lock_guard<std::recursive_mutex> FromGuard(FromFile->FFileSection);
  TTransfer T(*this);
  TProgress Progress{ClientData, CopyFileCallback, ProgressPercent, ToFile->FFileName};
  Progress.Total = TotalBytes;
  std::vector<uint8_t> Buffer(CopyStreamReadBufferSize);
  Progress.Report(0);
  bool Compressed = T.ReadMarker(FromFile, FromHandle);
  T.Seek(ToFile, ToHandle, 0, FileSeekFromStart);
  int64_t Done = 0;
  if (Compressed) {
    // The size is checked before each chunk: a stream of 0 bytes has no
    // chunk, and what follows it belongs to the next item.
    std::vector<uint8_t> Out;
    int32_t ChunkBytes;
    while (Done < TotalBytes && T.ReadChunk(FromFile, FromHandle, Buffer, Out, ChunkBytes)) {
      T.Write(ToFile, ToHandle, Out.data(), static_cast<int32_t>(Out.size()));
      Done += static_cast<int64_t>(Out.size());
      Progress.Add(static_cast<int64_t>(Out.size()));
    }
  } else if (!T.CopyRaw(FromFile, FromHandle, T.Seek(FromFile, FromHandle, 0, FileSeekFromCurrent), ToFile, ToHandle,
                        TotalBytes, Buffer, Progress, Done)) {
    while (Done < TotalBytes) {
      int32_t Want = static_cast<int32_t>(std::min<int64_t>(TotalBytes - Done, CopyStreamChunkSize));
      int32_t Count = T.Read(FromFile, FromHandle, Buffer.data(), Want);
      if (Count < 1) break;
      T.Write(ToFile, ToHandle, Buffer.data(), Count);
      Done += Count;
      Progress.Add(Count);
    }
  }
  Progress.Report(100);
  return 0;
}

int32_t TDataEngine::SkipFromHandle(TBaseFile* FromFile, int32_t FromHandle, int64_t TotalBytes) {
  std::lock_guard<std::recursive_mutex> FromGuard(FromFile->FFileSection);
  TTransfer T(*this);
  if (T.ReadMarker(FromFile, FromHandle)) {
    std::vector<uint8_t> Buffer(CopyStreamReadBufferSize);
    std::vector<uint8_t> Out;
    int64_t Done = 0;
    int32_t ChunkBytes;
    while (Done < TotalBytes && T.ReadChunk(FromFile, FromHandle, Buffer, Out, ChunkBytes))
      Done += static_cast<int64_t>(Out.size());
  } else if (TotalBytes > 0) {
    // A raw stream ends TotalBytes further on, or at the end of the file.
    int64_t Start = T.Seek(FromFile, FromHandle, 0, FileSeekFromCurrent);
    int64_t End = T.Seek(FromFile, FromHandle, 0, FileSeekFromEnd);
    int64_t Target = End - Start > TotalBytes ? Start + TotalBytes : std::max(Start, End);
    T.Seek(FromFile, FromHandle, Target, FileSeekFromStart);
  }
  return 0;
}

int32_t TDataEngine::CopyToFile(TBaseFile* FromFile, int32_t FromHandle, bool ToIsMemory, const std::string& ToName,
                                uint8_t Compression, void* ClientData, pCopyFileCallback CopyFileCallback,
                                uint16_t ProgressPercent) {
  // The registry's section comes before any file section.
  TBaseFile* NewFile = nullptr;
  int32_t NewHandle = CreateFile(ToName, ToIsMemory, NewFile, false, false);
  if (NewHandle < 0) return NewHandle;
  THandleCloser Closer{ToIsMemory ? FMemoryFileListSection : FPhysicalFileListSection, NewFile, NewHandle};
  std::lock_guard<std::recursive_mutex> FromGuard(FromFile->FFileSection);
  std::lock_guard<std::recursive_mutex> ToGuard(NewFile->FFileSection);
  TTransfer T(*this);
  TProgress Progress{ClientData, CopyFileCallback, ProgressPercent, FromFile->FFileName};
  T.WriteStream(FromFile, FromHandle, NewFile, NewHandle, Compression, Progress);
  return 0;
}

int32_t TDataEngine::CopyFromFile(TBaseFile* ToFile, int32_t ToHandle, bool FromIsMemory, const std::string& FromName,
                                  void* ClientData, pCopyFileCallback CopyFileCallback, uint16_t ProgressPercent) {
  // The source is only read: it is opened read-only.
  TBaseFile* Source = nullptr;
  bool MarkedReadOnly = false;
  bool ReadOnly = true;
  int32_t SourceHandle = OpenFile(FromName, FromIsMemory, Source, MarkedReadOnly, ReadOnly, true, false, false);
  if (SourceHandle < 0) return SourceHandle;
  THandleCloser Closer{FromIsMemory ? FMemoryFileListSection : FPhysicalFileListSection, Source, SourceHandle};
  std::lock_guard<std::recursive_mutex> ToGuard(ToFile->FFileSection);
  std::lock_guard<std::recursive_mutex> FromGuard(Source->FFileSection);
  TTransfer T(*this);
  TProgress Progress{ClientData, CopyFileCallback, ProgressPercent, ToFile->FFileName};
  std::vector<uint8_t> Buffer(CopyStreamReadBufferSize);
  Progress.Report(0);
  Progress.Total = T.Seek(Source, SourceHandle, 0, FileSeekFromEnd);
  T.Seek(Source, SourceHandle, 0, FileSeekFromStart);
  bool Compressed = T.ReadMarker(Source, SourceHandle);
  if (Compressed) Progress.Total -= CopyStreamMarkerSize + 1;
  T.Seek(ToFile, ToHandle, 0, FileSeekFromStart);
  if (Compressed) {
    std::vector<uint8_t> Out;
    int32_t ChunkBytes;
    while (T.ReadChunk(Source, SourceHandle, Buffer, Out, ChunkBytes)) {
      T.Write(ToFile, ToHandle, Out.data(), static_cast<int32_t>(Out.size()));
      Progress.Add(static_cast<int64_t>(ChunkBytes) + 4);
    }
  } else {
    int32_t Count;
    do {
      Count = T.Read(Source, SourceHandle, Buffer.data(), CopyStreamChunkSize);
      T.Write(ToFile, ToHandle, Buffer.data(), Count);
      Progress.Add(Count);
    } while (Count == CopyStreamChunkSize);
  }
  Progress.Report(100);
  return 0;
}

}  // namespace qorvel
