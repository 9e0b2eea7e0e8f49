// What the data, index and BLOB files of one table need from the table that
// owns them: what every buffer cache asks (names for errors, the written-to
// mark, the transaction and flush rules), and the table's cipher and the
// password check of an encrypted table. The shared table state implements
// it; tests use TTableFileSettings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/files/cacheclient.h"
#include "engine/passwords.h"
#include "foundation/md5.h"

namespace qorvel {

class TTableFileOwner : public TCacheTable {
public:
  // Enciphers or deciphers a buffer in place as one unit with the table's
  // password (the engine's cipher hooks).
  virtual void Encrypt(void* Buffer, int32_t Size) = 0;
  virtual void Decrypt(void* Buffer, int32_t Size) = 0;
  // Raises the password error when no password of the session matches the
  // digest of an encrypted table.
  virtual void VerifyDigest(const TMD5Digest& Digest) = 0;
};

// An owner built from plain settings: the names, an optional cipher state
// keyed from a password, and the digest that password stands for.
class TTableFileSettings : public TTableFileOwner {
public:
  TTableFileSettings(std::string TableName, std::string DatabaseName);
  ~TTableFileSettings() override;
  // Keys the cipher with the password; VerifyDigest then accepts only the
  // digest an encrypted table stores for that password (PasswordDigest).
  void SetPassword(const std::string& Password);
  // The stored digest of the current password (zero without one).
  TMD5Digest PasswordDigest();

  std::string GetTableName() override { return FTableName; }
  std::string GetProperDataDirectoryName() override { return FDatabaseName; }
  bool GetInTransaction() override { return FInTransaction; }
  bool GetWrittenTo() override { return FWrittenTo; }
  void SetWrittenTo() override { FWrittenTo = true; }
  bool GetForceBufferFlush() override { return FForceBufferFlush; }
  void Encrypt(void* Buffer, int32_t Size) override;
  void Decrypt(void* Buffer, int32_t Size) override;
  void VerifyDigest(const TMD5Digest& Digest) override;

  std::string FTableName;
  std::string FDatabaseName;
  bool FWrittenTo = false;
  bool FForceBufferFlush = false;
  bool FInTransaction = false;

private:
  std::unique_ptr<TDataPassword> FPassword;
};

// Table, field and index names compare without regard to case, by the fixed
// case mapping of the byte-order locale.
std::string UpperName(const std::string& Name);
bool SameName(const std::string& Name1, const std::string& Name2);

}  // namespace qorvel
