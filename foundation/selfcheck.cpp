/*
 * Hashes known inputs, compares the digests with fixed strings, and returns that verdict and
 * BFTest's as named results. The MD5 vectors are hashed again on each RunSelfChecks call, and
 * AllSelfChecksPassed only reads the list it is given.
 */
#include "foundation/selfcheck.h"

#include "foundation/blowfish.h"
#include "foundation/md5.h"

namespace qorvel {

namespace {

bool MD5VectorsPass() {
  static const struct { const char *In, *Digest; } Vectors[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  bool Ok = true;
  // &= does not short-circuit, so the remaining vectors are still hashed after a mismatch.
  for (const auto& V : Vectors) Ok &= MD5DigestToString(MD5String(V.In)) == V.Digest;
  return Ok;
}

}  // namespace

std::vector<TSelfCheckResult> RunSelfChecks() {
  return {{"MD5 test vectors", MD5VectorsPass()}, {"Blowfish test vector", BFTest()}};
}

// An empty list counts as passed.
bool AllSelfChecksPassed(const std::vector<TSelfCheckResult>& Results) {
  for (const auto& R : Results)
    if (!R.Passed) return false;
  return true;
}

}  // namespace qorvel
