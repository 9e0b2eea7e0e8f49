/*
 * Checks the log record that MakeLogRecord builds, by copying it into raw bytes and reading fixed
 * offsets, and checks that a record made without a client has its client fields zero or empty.
 */
#include "server/serverlog.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qorvel {
namespace {

TEST(ServerLogRecord, FieldsLandAtTheirOffsetsAndLongTextsAreCut) {
  TLogClient Client;
  Client.Version = 44000;
  Client.Address = std::string(70, 'a');
  Client.Encrypted = true;
  Client.User = std::string(40, 'u');
  Client.Request = 10;
  Client.Thread = 77;
  Client.Session = 3;
  TDataLogRecord R = MakeLogRecord(46000.5, TLogCategory::lcWarning, TLogEventType::leDeadSession,
                                   std::string(300, 't'), &Client);
  uint8_t B[416];
  std::memcpy(B, &R, sizeof B);
  double When = 0;
  std::memcpy(&When, B, 8);
  EXPECT_EQ(When, 46000.5);
  EXPECT_EQ(B[8], 1);
  EXPECT_EQ(B[9], 8);
  // Each text starts with a length byte followed by its full field width: 10 + 1 + 255 gives 266,
  // where the next field begins. Likewise 282 + 1 + 60 gives 343.
  EXPECT_EQ(B[10], 255);
  int64_t Version = 0;
  std::memcpy(&Version, B + 266, 8);
  EXPECT_EQ(Version, 44300);
  std::memcpy(&Version, B + 274, 8);
  EXPECT_EQ(Version, 44000);
  EXPECT_EQ(B[282], 60);
  EXPECT_EQ(B[343], 1);
  EXPECT_EQ(B[344], 30);
  EXPECT_EQ(B[375], 10);
  EXPECT_EQ(R.ClientRequestName.Str().empty(), false) << "the request's constant name";
  EXPECT_EQ(B[408], 77);
  EXPECT_EQ(B[412], 3);

  TDataLogRecord Plain = MakeLogRecord(1, TLogCategory::lcError, TLogEventType::leConfiguration, "x", nullptr);
  EXPECT_EQ(static_cast<int64_t>(Plain.ClientVersion), 0);
  EXPECT_EQ(Plain.ClientAddress.Length(), 0u);
  EXPECT_EQ(static_cast<int32_t>(Plain.ClientSession), 0);
}

}  // namespace
}  // namespace qorvel
