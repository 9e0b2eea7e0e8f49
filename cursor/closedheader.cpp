// The data header of the cursor's table, open or closed, in every format the
// engine can upgrade: a header of the old 127-byte form comes back in the
// current form. Reading it proves that the files belong to this engine and
// that the password of an encrypted table is known.
#include <cstring>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/files/enginefile.h"
#include "engine/errors.h"
#include "engine/passwords.h"
#include "foundation/md5.h"
#include "foundation/numbers.h"
#include "foundation/platform.h"
#include "foundation/storedvalue.h"

namespace qorvel {

namespace {

constexpr size_t V123HeaderSize = 127;
static_assert(sizeof(TV123DataHeader) == V123HeaderSize);
static_assert(sizeof(TDataHeader) == 512);

// The characters of a short-string field of the old header, unscrambled
// when the table is encrypted (the length byte is stored in the clear).
std::string OldHeaderText(const uint8_t* Field, size_t Capacity, bool Encrypted) {
  uint8_t Bytes[256];
  std::memcpy(Bytes, Field, Capacity + 1);
  if (Encrypted) V123DecryptBuffer(Bytes + 1, uint32_t(Capacity), V123HeaderFirstSeed, V123HeaderSecondSeed);
  const size_t Length = std::min<size_t>(Bytes[0], Capacity);
  return std::string(reinterpret_cast<const char*>(Bytes + 1), Length);
}

TDataHeader ConvertOldHeader(const uint8_t* Bytes, std::string& PasswordCandidate) {
  TV123DataHeader Old;
  LoadRecord(Old, Bytes);
  TDataHeader Header;
  Header.UpdateStamp = uint32_t(int32_t(Old.UpdateStamp));
  Header.NextFreeRecord = int32_t(Old.NextFreeRecord);
  Header.NextEndingRecord = int32_t(Old.NextEndingRecord);
  Header.LastRecordID = int32_t(Old.LastRecordID);
  Header.RecordLength = uint16_t(Old.RecordLength);
  Header.FieldCount = uint16_t(Old.FieldCount);
  Header.BlobFieldCount = uint16_t(Old.BlobFieldCount);
  Header.LastUpdated = double(Old.LastUpdated);
  Header.UserMajorVersion = uint16_t(Old.UserMajorVersion);
  Header.UserMinorVersion = uint16_t(Old.UserMinorVersion);
  Header.LastBlobSignature = int32_t(Old.LastBlobSignature);
  Header.BlobBlockSize = int32_t(Old.BlobBlockSize);
  Header.VersionNum = Old.VersionNum;
  Header.FileSignature = DataEngine()->FSignatureDigest;
  Header.LastAutoIncID = int32_t(Old.LastRecordID);
  Header.RecordCount = 0;
  Header.IndexPageSize = 4096;
  const bool Encrypted = Old.Encrypted != 0;
  Header.Description = OldHeaderText(Bytes + offsetof(TV123DataHeader, Description), 50, Encrypted);
  Header.Encrypted = Old.Encrypted;
  Header.LocaleID = int32_t(OSLocaleID(uint16_t(Old.LanguageID), uint16_t(Old.SortID)));
  PasswordCandidate = OldHeaderText(Bytes + offsetof(TV123DataHeader, Password), 15, Encrypted);
  return Header;
}

}  // namespace

void TDataCursor::GetDataHeader(TDataHeader& Header, std::string& Password) {
  Password.clear();
  TDataSession* S = GetDataSession();
  if (FIsOpen && FDataTable != nullptr) {
    FDataTable->GetDataHeader(Header);
    return;
  }
  if (GetIsRemote()) {
    RemoteGetDataHeader(Header);
    return;
  }
  TDataEngine* E = DataEngine();
  uint8_t Bytes[sizeof(TDataHeader)] = {};
  {
    TEngineFile File;
    File.SetFileName(FDataDirectory->GetDirectory() + FTableName + E->FDataExtension);
    File.SetInMemory(FDataDirectory->GetInMemory());
    File.SetReadOnly(true);
    File.OpenFile();
    try {
      // A file shorter than the old header cannot be a table; one shorter
      // than the current header may still be an old one.
      File.LockFile();
      int32_t Read = 0;
      try {
        Read = File.ReadAt(0, Bytes, int32_t(sizeof(Bytes)), true);
      } catch (...) {
        File.UnlockFile();
        throw;
      }
      File.UnlockFile();
      if (Read < int32_t(V123HeaderSize)) RaiseCursorError(QORVEL_BADSIGNATURE);
      const uint8_t Version = Bytes[offsetof(TDataHeader, VersionNum)];
      if (!ValidVersion(Version)) RaiseCursorError(QORVEL_BADSIGNATURE);
      if (Version == 6 && Read < int32_t(sizeof(Bytes))) RaiseCursorError(QORVEL_BADSIGNATURE);
    } catch (...) {
      File.CloseFile();
      throw;
    }
    File.CloseFile();
  }
  std::string Candidate;
  const bool OldFormat = Bytes[offsetof(TDataHeader, VersionNum)] != 6;
  if (OldFormat) {
    Header = ConvertOldHeader(Bytes, Candidate);
  } else {
    LoadRecord(Header, Bytes);
    const TMD5Digest Signature = Header.FileSignature;
    if (!MD5DigestCompare(Signature, E->FSignatureDigest) &&
        !MD5DigestCompare(Signature, MD5String(DefaultEngineSignature)))
      RaiseCursorError(QORVEL_BADSIGNATURE);
  }
  if (Header.Encrypted == 0) return;
  if (S == nullptr) RaiseCursorError(QORVEL_NOTSUFFTABLERIGHTS);
  if (OldFormat) {
    while (!S->CheckForPassword(Candidate))
      if (!S->AskForPassword()) RaiseCursorError(QORVEL_NOTSUFFTABLERIGHTS);
    Password = Candidate;
    return;
  }
  // The session keeps its passwords as digests and cipher states only, so
  // the password of a current-format table is proven known but not given
  // back as text.
  const TMD5Digest Digest = Header.Digest;
  while (S->CheckForDigest(Digest) == nullptr)
    if (!S->AskForPassword()) RaiseCursorError(QORVEL_NOTSUFFTABLERIGHTS);
}

void TDataCursor::UpdateDataHeader(int32_t NewLocaleID, uint16_t NewUserMajorVersion, uint16_t NewUserMinorVersion,
                                   bool NewEncrypted, const std::string& NewPassword,
                                   const std::string& NewDescription, int32_t NewIndexPageSize,
                                   int32_t NewBlobBlockSize, int32_t NewLastAutoIncID) {
  if (FDataTable == nullptr) RaiseCursorError(QORVEL_NEEDEXCLACCESS);
  FDataTable->UpdateDataHeader(NewLocaleID, NewUserMajorVersion, NewUserMinorVersion, NewEncrypted, NewPassword,
                               NewDescription, NewIndexPageSize, NewBlobBlockSize, NewLastAutoIncID);
}

void TDataCursor::GetIndexHeader(TIndexHeader& Header) const {
  if (FIsOpen && FDataTable != nullptr) FDataTable->GetIndexHeader(Header);
}

void TDataCursor::GetBlobHeader(TBlobHeader& Header) const {
  if (FIsOpen && FDataTable != nullptr) FDataTable->GetBlobHeader(Header);
}

}  // namespace qorvel
