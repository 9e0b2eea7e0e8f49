#include "engine/passwords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "engine/dataengine.h"
#include "foundation/blowfish.h"
#include "foundation/records.h"

namespace qorvel {
namespace {

// The enciphered digest as a table header holds it, computed here from the
// primitives: MD5, a Blowfish state keyed with the digest, CBC from a zero
// block over the two blocks.
TMD5Digest HeaderDigest(const std::string& Password) {
  TStoredMD5Digest Digest(MD5String(Password));
  TBlowfishData State{};
  BFInit(State, Digest.Bytes, 16, nullptr);
  BFEncrypt(State, Digest.Bytes, Digest.Bytes);
  BFEncrypt(State, Digest.Bytes + 8, Digest.Bytes + 8);
  return Digest.Digest();
}

bool Contains(const void* Memory, size_t Size, std::string_view Needle) {
  return std::string_view(static_cast<const char*>(Memory), Size).find(Needle) != std::string_view::npos;
}

TEST(DataPassword, ComparesByEncipheredDigest) {
  TDataPassword Password(nullptr);
  Password.Initialize("Swordfish");
  EXPECT_EQ(Password.FDataSize, DefaultCipherStateSize);
  EXPECT_TRUE(MD5DigestCompare(Password.FDigest, MD5String("Swordfish")));
  EXPECT_TRUE(MD5DigestCompare(Password.EncryptedDigest(), HeaderDigest("Swordfish")));

  struct TCase {
    const char* Stored;
    bool Matches;
  };
  for (const TCase& C : {TCase{"Swordfish", true}, TCase{"swordfish", false}, TCase{"Swordfish ", false},
                         TCase{"", false}, TCase{"Other", false}}) {
    EXPECT_EQ(Password.CompareDigest(HeaderDigest(C.Stored)), C.Matches) << C.Stored;
    EXPECT_EQ(Password.ComparePassword(C.Stored), C.Matches) << C.Stored;
  }
  // The state is left ready for the next comparison.
  EXPECT_TRUE(Password.CompareDigest(HeaderDigest("Swordfish")));
}

TEST(DataPassword, ClearTextIsNotKept) {
  const std::string Secret = "Correct-Horse-Battery-Staple";
  TDataPassword Password(nullptr);
  {
    std::string Given = Secret;
    Password.Initialize(Given);
    std::fill(Given.begin(), Given.end(), '#');
  }
  EXPECT_FALSE(Contains(&Password, sizeof(Password), Secret.substr(0, 8)));
  EXPECT_FALSE(Contains(Password.FData, size_t(Password.FDataSize), Secret.substr(0, 8)));
  EXPECT_TRUE(Password.ComparePassword(Secret));
}

TEST(DataPassword, CopySharesTheSourceState) {
  TDataPassword Source(nullptr);
  Source.Initialize("Shared");
  {
    TDataPassword Target(nullptr);
    Target.Initialize("Replaced");  // released by the copy
    Target.Copy(Source);
    EXPECT_EQ(Target.FData, Source.FData);
    EXPECT_EQ(Target.FDataSize, DefaultCipherStateSize);
    EXPECT_TRUE(Target.ComparePassword("Shared"));
    EXPECT_TRUE(Target.CompareDigest(HeaderDigest("Shared")));
  }
  // Freeing the copy left the source's state alone.
  EXPECT_EQ(Source.FDataSize, DefaultCipherStateSize);
  EXPECT_TRUE(Source.CompareDigest(HeaderDigest("Shared")));

  // Initialising again replaces the object's own state.
  Source.Initialize("Next");
  EXPECT_TRUE(Source.CompareDigest(HeaderDigest("Next")));
  EXPECT_FALSE(Source.CompareDigest(HeaderDigest("Shared")));
}

TEST(DataPassword, CopyOutlivesTheSource) {
  TDataPassword Target(nullptr);
  {
    TDataPassword Source(nullptr);
    Source.Initialize("Kept");
    Target.Copy(Source);
    Source.Initialize("Other");  // the source lets go of the shared state
  }
  ASSERT_NE(Target.FData, nullptr);
  EXPECT_TRUE(Target.CompareDigest(HeaderDigest("Kept")));
  EXPECT_TRUE(MD5DigestCompare(Target.EncryptedDigest(), HeaderDigest("Kept")));
}


TEST(DataPassword, EmptyObjectMatchesNothing) {
  TDataPassword Password(nullptr);
  EXPECT_FALSE(Password.CompareDigest(HeaderDigest("")));
  EXPECT_EQ(Password.FData, nullptr);
}

}  // namespace
}  // namespace qorvel
