// What the data, index and BLOB files of one table need from the table that
// owns them: the names errors carry, the table's cipher, the written-to mark,
// the session's flush rule and the password check of an encrypted table.
// The shared table state implements it; tests use TTableFileSettings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/passwords.h"
#include "foundation/md5.h"

namespace qorvel {

class TTableFileOwner {
public:
  virtual ~TTableFileOwner() = default;

  // The table's proper name and its database's name, for error contexts.
  virtual std::string GetProperTableName() = 0;
  virtual std::string GetDatabaseName() = 0;
  // Enciphers or deciphers a buffer in place as one unit with the table's
  // password (the engine's cipher hooks).
  virtual void Encrypt(void* Buffer, int32_t Size) = 0;
  virtual void Decrypt(void* Buffer, int32_t Size) = 0;
  // Raises the password error when no password of the session matches the
  // digest of an encrypted table.
  virtual void VerifyDigest(const TMD5Digest& Digest) = 0;
  // A header or block of one of the files went to disk.
  virtual void SetWrittenTo() = 0;
  // The session forces every write through to the disk.
  virtual bool ForceBufferFlush() = 0;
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

  std::string GetProperTableName() override { return FTableName; }
  std::string GetDatabaseName() override { return FDatabaseName; }
  void Encrypt(void* Buffer, int32_t Size) override;
  void Decrypt(void* Buffer, int32_t Size) override;
  void VerifyDigest(const TMD5Digest& Digest) override;
  void SetWrittenTo() override { FWrittenTo = true; }
  bool ForceBufferFlush() override { return FForceBufferFlush; }

  std::string FTableName;
  std::string FDatabaseName;
  bool FWrittenTo = false;
  bool FForceBufferFlush = false;

private:
  std::unique_ptr<TDataPassword> FPassword;
};

// Table, field and index names compare without regard to case, by the fixed
// case mapping of the byte-order locale.
std::string UpperName(const std::string& Name);
bool SameName(const std::string& Name1, const std::string& Name2);

}  // namespace qorvel
