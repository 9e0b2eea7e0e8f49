// A table password as the engine keeps it: the MD5 digest of the password
// and a cipher state keyed with that digest. The password text itself is
// not kept: a candidate is compared by its digest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/md5.h"
#include "host/object.h"

namespace qorvel {

class TCipherState;
class TDataSession;

class TDataPassword : public TObject {
public:
  explicit TDataPassword(TDataSession* Owner) : FDataSession(Owner) {}
  ~TDataPassword() override;
  TDataPassword(const TDataPassword&) = delete;
  TDataPassword& operator=(const TDataPassword&) = delete;

  // Digest of the password's bytes and a cipher state keyed with it.
  void Initialize(const std::string& Password);
  // True when Value, deciphered with this object's state, is its digest:
  // Value is the enciphered digest a table header holds for this password.
  bool CompareDigest(const TMD5Digest& Value);
  // True when Value is the same password, byte for byte (so case counts).
  bool ComparePassword(const std::string& Value) const;
  // Takes Value's digest and a share of Value's cipher state: the state
  // lives while any object holding it does, so an open table keeps its key
  // after the session's password is deleted and freed.
  void Copy(const TDataPassword& Value);
  // The digest enciphered with this object's state, as a password-protected
  // table header holds it.
  TMD5Digest EncryptedDigest();

  TDataSession* FDataSession = nullptr;
  TMD5Digest FDigest;
  // The cipher state (FState's data) and its size.
  void* FData = nullptr;
  int32_t FDataSize = 0;

private:
  void ReleaseData();

  // Shared by the copies; the last one wipes and frees it.
  std::shared_ptr<TCipherState> FState;
};

}  // namespace qorvel
