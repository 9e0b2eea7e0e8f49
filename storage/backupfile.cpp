/*
 * Lays out and parses the parts of a backup file around the table streams: a header with
 * signature, version, date, description and table names, then a short head before each copied
 * file. Apart from the signature rewrite, all calls work at the file's current position, so a
 * reader must take the fields in the order and width the writer gave them. Damaged or foreign
 * content raises an engine error; ReadBackupInfo alone turns that into false. Names are checked
 * here because Restore builds paths from them.
 */
#include "storage/backupfile.h"

#include <cstring>

#include "engine/comparisons.h"
#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "foundation/md5.h"
#include "foundation/records.h"
#include "foundation/storedvalue.h"

namespace qorvel {

namespace {

constexpr size_t MaxStoredText = 255;

// Callers name TValue explicitly, which fixes the stored width whatever the argument's own type;
// ReadValue must be called with the same type or all later fields shift.
template <class TValue>
void WriteValue(TEngineFile& File, TValue Value) {
  const TLE<TValue> Stored = Value;
  File.Write(&Stored, sizeof(Stored));
}

template <class TValue>
TValue ReadValue(TEngineFile& File) {
  TLE<TValue> Stored;
  File.Read(&Stored, sizeof(Stored));
  return Stored;
}

[[noreturn]] void RaiseNotValid(const std::string& DatabaseName, const std::string& BackupName) {
  DataEngine()->RaiseError(QORVEL_BADSIGNATURE, {.DatabaseName = DatabaseName, .TableName = BackupName});
}

bool IsSeparator(char C) { return C == '/' || C == '\\'; }

}  // namespace

// Accepts "orders" but refuses "", ".orders", "a..b", "a/b" and names with outer blanks.
bool IsValidBackupTableName(const std::string& Name) {
  if (Name.empty() || Name.size() > MaxStoredText || Name[0] == '.') return false;
  if (Name.find("..") != std::string::npos || TrimBlanks(Name) != Name) return false;
  for (const char C : Name) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and non-ASCII
    // names would fail the control character test.
    const auto U = static_cast<unsigned char>(C);
    if (U < 0x20 || U == 0x7F || IsSeparator(C)) return false;
  }
  return true;
}

// Gives "orders" for "orders.dat" and "a.b" for "a.b.dat"; an empty result means refused, as for
// ".dat". Restore compares the results to tie index and BLOB files to their data file.
std::string BackupFileTable(const std::string& FileName) {
  // Checked on the whole name, since the cut below can hide it: "a..dat" would leave "a.", which
  // passes as a table name.
  if (FileName.find("..") != std::string::npos) return std::string();
  for (const char C : FileName)
    if (IsSeparator(C)) return std::string();
  const size_t Dot = FileName.rfind('.');
  std::string Table = Dot == std::string::npos ? FileName : FileName.substr(0, Dot);
  if (!IsValidBackupTableName(Table)) return std::string();
  // The extension: no control characters either (they would reach the
  // file system as part of the name).
  for (size_t I = Table.size(); I < FileName.size(); ++I) {
    const auto U = static_cast<unsigned char>(FileName[I]);
    if (U < 0x20 || U == 0x7F) return std::string();
  }
  return Table;
}

void WriteBackupHeader(TEngineFile& File, const TBackupHeader& Header, bool Signed) {
  TStoredMD5Digest Signature = DataEngine()->FSignatureDigest;
  // An unsigned header keeps the signature's full length, so WriteBackupSignature can fill it in
  // later without moving anything.
  if (!Signed) std::memset(Signature.Bytes, 0, sizeof(Signature.Bytes));
  File.Write(Signature.Bytes, sizeof(Signature.Bytes));
  WriteValue<int64_t>(File, Header.Version);
  WriteValue<double>(File, Header.BackupDateTime);
  File.WriteString(Header.Description);
  WriteValue<int32_t>(File, static_cast<int32_t>(Header.TableNames.size()));
  for (const std::string& Name : Header.TableNames) File.WriteString(Name);
}

void WriteBackupSignature(TEngineFile& File) {
  const TStoredMD5Digest Signature = DataEngine()->FSignatureDigest;
  File.WriteAt(0, Signature.Bytes, sizeof(Signature.Bytes));
}

TBackupHeader ReadBackupHeader(TEngineFile& File, const std::string& DatabaseName, const std::string& BackupName) {
  TStoredMD5Digest Signature;
  File.Read(Signature.Bytes, sizeof(Signature.Bytes));
  // Either the engine's current signature or the default one is accepted, though writing uses only
  // the current one.
  if (!MD5DigestCompare(Signature.Digest(), DataEngine()->FSignatureDigest) &&
      !MD5DigestCompare(Signature.Digest(), MD5String(DefaultEngineSignature)))
    RaiseNotValid(DatabaseName, BackupName);
  TBackupHeader Header;
  Header.Version = ReadValue<int64_t>(File);
  Header.BackupDateTime = ReadValue<double>(File);
  File.ReadString(Header.Description);
  const int32_t Count = ReadValue<int32_t>(File);
  // Must precede the reserve: -1 cast to size_t would ask for an enormous block.
  if (Count < 0) RaiseNotValid(DatabaseName, BackupName);
  // Every name takes at least its length byte: a count that the rest of
  // the file cannot hold is a short file, found before any name is read.
  if (Count > File.GetSize() - File.GetPos())
    DataEngine()->RaiseError(QORVEL_READERR, {.TableName = File.ProperFileName()});
  Header.TableNames.reserve(static_cast<size_t>(Count));
  for (int32_t I = 0; I < Count; ++I) {
    std::string Name;
    File.ReadString(Name);
    // One bad name here rejects the whole backup, whereas Restore merely skips a section with a
    // bad file name.
    if (!IsValidBackupTableName(Name)) RaiseNotValid(DatabaseName, BackupName);
    Header.TableNames.push_back(std::move(Name));
  }
  return Header;
}

bool ReadBackupInfo(const std::string& BackupName, const std::string& DatabaseName, TBackupHeader& Header) {
  try {
    TEngineFile File;
    File.SetFileName(BackupName);
    File.SetExclusive(true);
    File.OpenFile();
    try {
      TBackupHeader Read = ReadBackupHeader(File, DatabaseName, BackupName);
      File.CloseFile();
      // Assigned only after reading and closing succeeded, so on false the caller's Header is
      // unchanged.
      Header = std::move(Read);
    } catch (...) {
      File.CloseFile();
      throw;
    }
    return true;
  } catch (const EQORVELEngineError&) {
    return false;
  }
}

// DataSize is the source file's length, not that of a compressed stream. Restore uses the BLOB
// field count to decide whether a BLOB section follows the index.
void WriteBackupDataHead(TEngineFile& File, const std::string& DataFileName, int32_t BlobFieldCount,
                         int64_t DataSize) {
  File.WriteString(DataFileName);
  WriteValue<int32_t>(File, BlobFieldCount);
  WriteValue<int64_t>(File, DataSize);
}

void WriteBackupFileHead(TEngineFile& File, const std::string& FileName, int64_t Size) {
  File.WriteString(FileName);
  WriteValue<int64_t>(File, Size);
}

TBackupFileHead ReadBackupDataHead(TEngineFile& File, const std::string& DatabaseName,
                                   const std::string& BackupName) {
  TBackupFileHead Head;
  File.ReadString(Head.FileName);
  Head.BlobFieldCount = ReadValue<int32_t>(File);
  Head.Size = ReadValue<int64_t>(File);
  if (Head.Size < 0) RaiseNotValid(DatabaseName, BackupName);
  return Head;
}

// Leaves BlobFieldCount unset; only the data head carries it. The position ends at the stream's
// first byte, ready to copy or skip.
TBackupFileHead ReadBackupFileHead(TEngineFile& File, const std::string& DatabaseName,
                                   const std::string& BackupName) {
  TBackupFileHead Head;
  File.ReadString(Head.FileName);
  Head.Size = ReadValue<int64_t>(File);
  if (Head.Size < 0) RaiseNotValid(DatabaseName, BackupName);
  return Head;
}

}  // namespace qorvel
