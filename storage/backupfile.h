// The backup file of a database: a header (the engine's signature digest,
// the version, the date-time of the backup, a description and the names of
// the tables it holds) and then one section per table: the data file's
// name, the table's BLOB field count and the data file's size, the data file
// as a copy stream; the same for the index file and, when the table has
// BLOB fields, the BLOB file. Integers are little-endian, strings a length
// byte and that many bytes.
//
// The names inside a backup come from outside: a name is created in the
// target database folder only when it is a plain table name, or a file name
// made of one and an extension (IsValidBackupTableName, BackupFileTable).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/files/enginefile.h"
#include "host/datetime.h"

namespace qorvel {

// The version the header carries (4.43 as a fixed-point number with four
// decimals); written and read, never checked.
inline constexpr int64_t BackupVersion = 44300;

struct TBackupHeader {
  int64_t Version = BackupVersion;
  TDateTime BackupDateTime = 0;
  std::string Description{};
  // Without folder and data extension.
  std::vector<std::string> TableNames{};
};

// The head of one file of a table section. BlobFieldCount belongs to the
// data file's head only; a BLOB file follows when it is above 0.
struct TBackupFileHead {
  std::string FileName;
  int32_t BlobFieldCount = 0;
  int64_t Size = 0;
};

// A table name that a backup may carry: 1 to 255 characters, no control
// character, no folder separator ('/' or '\'), no "..", no leading '.' and
// no leading or trailing blanks.
bool IsValidBackupTableName(const std::string& Name);
// The table a file name of a backup belongs to: the name before its last
// '.' (the whole name when it has none), when that is a valid table name
// and the name holds no separator and no ".."; empty otherwise. A section
// whose files do not all belong to one table is refused as a whole.
std::string BackupFileTable(const std::string& FileName);

// Writes the header at the file's position: the engine's signature digest,
// the version, the date-time, the description and the table names (each
// text cut to 255 characters).
// Unsigned, 16 zero bytes stand in for the digest until WriteBackupSignature
// puts it at the start of the file: a file whose writing never ended is no
// valid backup.
void WriteBackupHeader(TEngineFile& File, const TBackupHeader& Header, bool Signed = true);
void WriteBackupSignature(TEngineFile& File);
// Reads the header at the file's position. A signature other than the
// engine's digest and the digest of the default signature text, a negative
// table count or a name that is not a valid table name raise 12036 with the
// database name and BackupName as the file name; a file that ends early
// raises 9217.
TBackupHeader ReadBackupHeader(TEngineFile& File, const std::string& DatabaseName, const std::string& BackupName);
// What an information request about a backup does: opens BackupName
// exclusively, reads its header and closes it; false (and Header unchanged)
// on any engine error, which stays the engine's last error.
bool ReadBackupInfo(const std::string& BackupName, const std::string& DatabaseName, TBackupHeader& Header);

// The heads of a table section, each followed by the file's copy stream.
void WriteBackupDataHead(TEngineFile& File, const std::string& DataFileName, int32_t BlobFieldCount,
                         int64_t DataSize);
void WriteBackupFileHead(TEngineFile& File, const std::string& FileName, int64_t Size);
// Read back; a negative size (no stream can be read or skipped by it)
// raises 12036, a file that ends early 9217. The names are not checked
// here: the restore reports a refused section and skips its streams.
TBackupFileHead ReadBackupDataHead(TEngineFile& File, const std::string& DatabaseName,
                                   const std::string& BackupName);
TBackupFileHead ReadBackupFileHead(TEngineFile& File, const std::string& DatabaseName,
                                   const std::string& BackupName);

}  // namespace qorvel
