// What the operations that rebuild a table need beside the cursor: the
// scratch database the new table is built in, the progress of a record walk,
// and the move of the new table's files into the place of the old ones.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qorvel {

class TBufferedFile;
class TDataDirectory;
class TDataEngine;
class TDataSession;
class TTableFileOwner;

// The data, index and BLOB file of one table by full path; "" where the
// table has no such file.
using TTableFiles = std::array<std::string, 3>;

// The files of table TableName in Database as they stand (names compare
// case-insensitively): each existing file's own name, "" for a missing one.
// With Backup, the backup files of that name instead.
TTableFiles ExistingTableFiles(TDataDirectory& Database, const std::string& TableName, bool Backup);
// The paths a table of that name takes in Database, normal or backup extensions.
TTableFiles TableFilePaths(TDataDirectory& Database, const std::string& TableName, bool Backup);

// The database a rebuilt copy of a table of Database is made in: the
// in-memory database for an in-memory table; else the table's own folder
// when the engine keeps temporary tables in the data directory, else the
// session's private directory. Closed again with the object.
class TScratchDatabase {
public:
  explicit TScratchDatabase(TDataDirectory& Database);
  ~TScratchDatabase();
  TScratchDatabase(const TScratchDatabase&) = delete;
  TScratchDatabase& operator=(const TScratchDatabase&) = delete;
  TDataDirectory* Get() const { return FDatabase; }

private:
  TDataSession* FSession;
  TDataDirectory* FDatabase = nullptr;
};

// Whole percents of a walk over Total items, reported when they reach the
// last report plus Step, and 100 at the end unless that was the last one.
class TWalkProgress {
public:
  TWalkProgress(int32_t Total, int32_t Step, std::function<void(uint16_t)> Report)
      : FTotal(Total), FStep(Step < 1 ? 1 : Step), FReport(std::move(Report)) {}
  // Item Done (1-based) is finished.
  void Passed(int32_t Done);
  void Finish();

private:
  int32_t FTotal;
  int32_t FStep;
  int32_t FLast = 0;
  bool FReported = false;
  std::function<void(uint16_t)> FReport;
};

// Puts the complete files of a new table (New, closed, in any database of the
// same registry) in the place of a closed table's files (Old, by the paths
// ExistingTableFiles gives; Target the paths under the table's name) in
// Folder. First every new file moves into Folder under a temporary name
// (copied where the rename cannot cross file systems) and is synced; then the
// old files step aside and the new ones take the table's names; only then do
// the old files go, or become the backup files Backup (when given, an older
// backup of that name replaced). A failure before the new files hold the
// table's names puts everything back as it was: the old table stays whole
// under its name and the new files stay where they were. Errors name Table of
// database DatabaseName.
struct TTableFileMove {
  TDataEngine* Engine;
  bool InMemory;
  std::string Folder;
  std::string DatabaseName;
  std::string TableName;
};
void ReplaceTableFiles(const TTableFileMove& Move, const TTableFiles& New, const TTableFiles& Old,
                       const TTableFiles& Target, const TTableFiles* Backup);

// The blocks of a table file that a walk reads once each (a verify's
// records and BLOB chains, the BLOB values a rebuild copies), read from the
// file in runs into memory of the walk's own instead of through the cache:
// the walk neither makes a cache buffer per block (and frees it again at
// the close) nor pushes the cache's other blocks out. Only the blocks from 1 to Limit (at
// most what the file holds) come this way, and only those the cache does
// not hold, since a cached block may be newer than the file. Nothing here
// raises: a block this cannot give (cached, past Limit, or a read that
// fails) is null, and the caller takes the cache's road with its checks
// and errors.
class TUncachedBlocks {
public:
  // CipherBytes: the bytes from each block's start that form one cipher
  // unit of an encrypted file (the record length, or the whole block).
  TUncachedBlocks(TBufferedFile& File, TTableFileOwner& Owner, bool Encrypted, int32_t CipherBytes, int32_t Limit);
  TUncachedBlocks(const TUncachedBlocks&) = delete;
  TUncachedBlocks& operator=(const TUncachedBlocks&) = delete;

  // The plain bytes of block Number (the file's block size of them) until
  // the next call, or null. A block outside the current run starts a new
  // one of up to Wanted blocks (the ones the caller will ask for next).
  const uint8_t* Block(int32_t Number, int32_t Wanted = INT32_MAX);

private:
  static constexpr int32_t RunBytes = 64 << 10;

  TBufferedFile& FFile;
  TTableFileOwner& FOwner;
  bool FEncrypted;
  int32_t FCipherBytes;
  int32_t FLimit;
  int32_t FBlockSize = 0;
  int32_t FRunBlocks = 0;
  int32_t FRunFirst = 0;
  int32_t FRunCount = 0;
  std::vector<uint8_t> FRun;
  std::vector<uint8_t> FPlain;
};

}  // namespace qorvel
