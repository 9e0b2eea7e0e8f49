/*
 * Turns a password into an MD5 digest and a cipher state keyed with it, then checks candidates
 * against them. Until Initialize or Copy has run, FData is null and CompareDigest answers false.
 * FData is a plain pointer to what FState owns, so the two are set and cleared together.
 */
#include "engine/passwords.h"

#include <cstring>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/hooks.h"
#include "foundation/records.h"

namespace qorvel {

namespace {

bool SameDigest(const TMD5Digest& X, const TMD5Digest& Y) {
  // Without an early exit, so the time taken tells nothing about the digest.
  const uint32_t Difference = (X.A ^ Y.A) | (X.B ^ Y.B) | (X.C ^ Y.C) | (X.D ^ Y.D);
  return Difference == 0;
}

}  // namespace

TDataPassword::~TDataPassword() {
  ReleaseData();
  explicit_bzero(&FDigest, sizeof(FDigest));
}

void TDataPassword::ReleaseData() {
  FState.reset();
  FData = nullptr;
  FDataSize = 0;
}

void TDataPassword::Initialize(const std::string& Password) {
  const TMD5Digest Digest = MD5String(Password);
  uint8_t Key[16];
  MD5DigestBytes(Digest, Key);
  void* Data = nullptr;
  int32_t DataSize = 0;
  DataEngine()->CryptoInit(Key, sizeof(Key), Data, DataSize);
  explicit_bzero(Key, sizeof(Key));
  std::shared_ptr<TCipherState> State;
  // Nothing owns Data until the TCipherState exists, so a failed allocation must release it here.
  try {
    State = std::make_shared<TCipherState>(Data, DataSize);
  } catch (...) {
    ReleaseCipherState(Data, DataSize);
    throw;
  }
  // The old state goes only after every step that can throw, so a failed Initialize leaves the
  // previous password working.
  ReleaseData();
  FDigest = Digest;
  FState = std::move(State);
  FData = Data;
  FDataSize = DataSize;
}

bool TDataPassword::CompareDigest(const TMD5Digest& Value) {
  if (!FData) return false;
  TStoredMD5Digest Block(Value);
  DataEngine()->Decrypt(FData, Block.Bytes, sizeof(Block.Bytes));
  return SameDigest(Block.Digest(), FDigest);
}

bool TDataPassword::ComparePassword(const std::string& Value) const {
  return SameDigest(MD5String(Value), FDigest);
}

void TDataPassword::Copy(const TDataPassword& Value) {
  // Copying onto itself would release the very state that is about to be shared.
  if (&Value == this) return;
  ReleaseData();
  FDigest = Value.FDigest;
  FState = Value.FState;
  FData = Value.FData;
  FDataSize = Value.FDataSize;
}

TMD5Digest TDataPassword::EncryptedDigest() {
  TStoredMD5Digest Block(FDigest);
  if (FData) DataEngine()->Encrypt(FData, Block.Bytes, sizeof(Block.Bytes));
  return Block.Digest();
}

}  // namespace qorvel
