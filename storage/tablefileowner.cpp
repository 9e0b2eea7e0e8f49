/*
 * Serves a table's files with names, cipher and password check out of plain settings, and holds
 * the name comparison that ignores case. SetPassword comes first: until it has run, Encrypt,
 * Decrypt and VerifyDigest raise the rights error.
 */
#include "storage/tablefileowner.h"
#include "foundation/ansicase.h"

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"

namespace qorvel {

TTableFileSettings::TTableFileSettings(std::string TableName, std::string DatabaseName)
    : FTableName(std::move(TableName)), FDatabaseName(std::move(DatabaseName)) {}

TTableFileSettings::~TTableFileSettings() = default;

void TTableFileSettings::SetPassword(const std::string& Password) {
  // The new password is keyed before it replaces the old one, so an exception in between leaves
  // the old one in use.
  auto NewPassword = std::make_unique<TDataPassword>(nullptr);
  NewPassword->Initialize(Password);
  FPassword = std::move(NewPassword);
}

TMD5Digest TTableFileSettings::PasswordDigest() {
  return FPassword ? FPassword->EncryptedDigest() : TMD5Digest{};
}

void TTableFileSettings::Encrypt(void* Buffer, int32_t Size) {
  if (!FPassword) DataEngine()->RaiseError(QORVEL_NOTSUFFTABLERIGHTS, {.DatabaseName = FDatabaseName, .TableName = FTableName});
  DataEngine()->Encrypt(FPassword->FData, Buffer, Size);
}

void TTableFileSettings::Decrypt(void* Buffer, int32_t Size) {
  if (!FPassword) DataEngine()->RaiseError(QORVEL_NOTSUFFTABLERIGHTS, {.DatabaseName = FDatabaseName, .TableName = FTableName});
  DataEngine()->Decrypt(FPassword->FData, Buffer, Size);
}

void TTableFileSettings::VerifyDigest(const TMD5Digest& Digest) {
  if (!FPassword || !FPassword->CompareDigest(Digest))
    DataEngine()->RaiseError(QORVEL_NOTSUFFTABLERIGHTS, {.DatabaseName = FDatabaseName, .TableName = FTableName});
}

std::string UpperName(const std::string& Name) {
  std::string Result = Name;
  // Plain char may be signed: without the cast, byte 0xE4 could index the table at -28 instead of
  // 228.
  for (char& C : Result) C = static_cast<char>(AnsiCase.Upper[static_cast<unsigned char>(C)]);
  return Result;
}

bool SameName(const std::string& Name1, const std::string& Name2) {
  // The mapping goes byte for byte and keeps the length, so names of unequal length cannot match.
  if (Name1.size() != Name2.size()) return false;
  for (size_t I = 0; I < Name1.size(); ++I)
    if (AnsiCase.Upper[static_cast<unsigned char>(Name1[I])] != AnsiCase.Upper[static_cast<unsigned char>(Name2[I])])
      return false;
  return true;
}

}  // namespace qorvel
