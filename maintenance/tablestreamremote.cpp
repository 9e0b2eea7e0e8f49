// The remote forms of the binary table stream: the server saves or loads
// on its own cursor, and the stream travels whole inside the request or
// the reply.
#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "foundation/platform.h"

namespace qorvel {

namespace {

// The first server version whose stream requests carry the mode (and the
// load its cache-error flag); an older server works in mode 0.
constexpr int64_t StreamModeVersion = 41700;

}  // namespace

void TDataCursor::RemoteSaveToStream(void*& Buffer, int32_t& BufferSize, uint8_t Mode, bool SendProgress) {
  ResizeBuffer(0, Buffer, BufferSize, true);
  try {
    RemoteRequest(
        REQUEST_SAVETOSTREAM, true,
        [&] {
          if (GetRemoteEngineVersion() >= StreamModeVersion) PackValue<uint8_t>(Mode);
          PackBoolean(SendProgress);
        },
        [&] {
          // The size is the server's word: the reply must hold that many bytes.
          const int32_t Size = UnpackValue<int32_t>();
          if (Size < 0 || Size > GetDataSession()->RemainingReplySize())
            DataEngine()->RaiseError(QORVEL_UNCOMPRESS, {});
          ResizeBuffer(Size, Buffer, BufferSize, false);
          UnpackExactly(Buffer, Size);
          UnpackCursorInfo();
        });
  } catch (...) {
    ResizeBuffer(0, Buffer, BufferSize, true);
    throw;
  }
}

void TDataCursor::RemoteLoadFromStream(const void* Buffer, int32_t BufferSize, uint8_t Mode, bool SendProgress,
                                       bool SendCacheErrors) {
  RemoteRequest(
      REQUEST_LOADFROMSTREAM, true,
      [&] {
        const bool WithMode = GetRemoteEngineVersion() >= StreamModeVersion;
        PackValue<int32_t>(BufferSize);
        Pack(Buffer, BufferSize);
        if (WithMode) PackValue<uint8_t>(Mode);
        PackBoolean(SendProgress);
        if (WithMode) PackBoolean(SendCacheErrors);
      },
      [this] { UnpackCursorInfo(); });
}

}  // namespace qorvel
