// The remote forms of optimize, copy and empty: the server runs the local
// form on its cursor. Progress the server reports while it runs reaches the
// client as callbacks of the same request.
#include "cursor/datacursor.h"
#include "engine/wire/requestnames.h"

namespace qorvel {

namespace {

// The first server version whose copy request carries the copy-data flag.
constexpr int64_t CopyDataVersion = 43500;

}  // namespace

void TDataCursor::RemoteOptimizeTable(const std::string& IndexName, bool SuppressBackups, bool SendProgress) {
  RemoteRequest(
      REQUEST_OPTIMIZETABLE, false,
      [&] {
        PackString(FTableName);
        PackString(IndexName);
        PackBoolean(SuppressBackups);
        PackBoolean(SendProgress);
      },
      {});
}

void TDataCursor::RemoteCopyTable(const std::string& TargetDatabaseName, const std::string& TargetTableName,
                                  bool CopyIndexes, bool SendProgress, bool CopyData) {
  RemoteRequest(
      REQUEST_COPYTABLE, false,
      [&] {
        PackString(TargetDatabaseName);
        PackString(TargetTableName);
        PackBoolean(CopyIndexes);
        PackBoolean(SendProgress);
        if (GetRemoteEngineVersion() >= CopyDataVersion) PackBoolean(CopyData);
      },
      [this] { UnpackCursorInfo(); });
}

void TDataCursor::RemoteEmptyTable() {
  RemoteRequest(REQUEST_EMPTYTABLE, false, {}, [this] { UnpackCursorInfo(); });
}

}  // namespace qorvel
