/*
 * Checks how TServerConfiguration keeps itself in a file, and what it does when that file is old,
 * damaged or cannot be written. The fixture tests share Settings, Dir and LogLines: a test sets
 * what it needs in Settings before it calls Make or MakeAndRead, then looks at the result through
 * the object, a second object or the raw bytes. HandPacked and HandUnpacked do the packing apart
 * from TServerConfiguration, so a mistake made alike in its reader and writer still shows. The
 * last test needs no file, because it calls only static name functions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>

#include "configfixture.h"
#include "foundation/blowfish.h"
#include "foundation/md5.h"
#include "host/sysutils.h"
#include "server/configbody.h"

namespace qorvel {
namespace {

using TConfigFile = TConfigTest;

// The file's packing done by hand: zlib level 9, then Blowfish-CBC with the
// MD5 of the password as key and a zero chain over whole 8-byte blocks.
std::vector<uint8_t> HandPacked(int64_t Version, const std::vector<uint8_t>& Body, const std::string& Password) {
  uLongf Size = compressBound(static_cast<uLong>(Body.size()));
  std::vector<uint8_t> Packed(Size);
  EXPECT_EQ(compress2(Packed.data(), &Size, Body.data(), static_cast<uLong>(Body.size()), 9), Z_OK);
  // compress2 puts the real length into Size. Without this cut the unused end of the bound-sized
  // buffer would be enciphered and stored too.
  Packed.resize(Size);
  uint8_t Key[16];
  MD5DigestBytes(MD5String(Password), Key);
  TBlowfishData Data;
  BFInit(Data, Key, 16, nullptr);
  // Works in place, with the chain carried in Data from block to block. A remainder under 8 bytes
  // stays plain: of 21 packed bytes, 16 are enciphered and the last 5 are not.
  for (size_t I = 0; I + 8 <= Packed.size(); I += 8) BFEncrypt(Data, &Packed[I], &Packed[I]);
  // Sized once and filled in place: a grown 8-byte vector trips a false
  // array-bounds warning of the 32-bit optimiser.
  std::vector<uint8_t> File(8 + Packed.size());
  // The version stays outside the cipher, so a reader can choose the format before it needs the
  // key.
  std::memcpy(File.data(), &Version, 8);
  if (!Packed.empty()) std::memcpy(File.data() + 8, Packed.data(), Packed.size());
  return File;
}

// Reverses HandPacked. The file must hold at least the 8 version bytes, and the body must fit in
// the 1 MiB buffer, or uncompress reports an error instead of Z_OK.
std::vector<uint8_t> HandUnpacked(const std::vector<uint8_t>& File, const std::string& Password) {
  std::vector<uint8_t> Packed(File.begin() + 8, File.end());
  uint8_t Key[16];
  MD5DigestBytes(MD5String(Password), Key);
  TBlowfishData Data;
  BFInit(Data, Key, 16, nullptr);
  for (size_t I = 0; I + 8 <= Packed.size(); I += 8) BFDecrypt(Data, &Packed[I], &Packed[I]);
  std::vector<uint8_t> Body(1 << 20);
  uLongf Size = Body.size();
  EXPECT_EQ(uncompress(Body.data(), &Size, Packed.data(), static_cast<uLong>(Packed.size())), Z_OK);
  Body.resize(Size);
  return Body;
}

// Puts at least one item of each kind into C, with differing numbers so that swapped fields show
// up. It returns void because the ASSERT macros need that; a failed one leaves only Fill, and the
// calling test goes on.
void Fill(TServerConfiguration& C, const std::string& Dir) {
  ASSERT_TRUE(C.AddUser("Carol", "pw\x01\xff", "desc", true, 7));
  bool DirError = false;
  ASSERT_TRUE(C.AddDatabase("Sales", "money", Dir + "sales", DirError));
  ASSERT_TRUE(C.AddDatabaseUser("Sales", "c*", 1 | 1024));
  ASSERT_TRUE(C.AddProcedure("Totals", "sums"));
  ASSERT_TRUE(C.AddProcedureUser("Totals", "Carol", 1));
  TEventDays Days{true, false, true, false, false, false, true};
  TEventMonths Months{};
  // The last month alone is set, so a reader that stops short of twelve flags loses it.
  Months[11] = true;
  ASSERT_TRUE(C.AddEvent("Nightly", "run", 5, 46000.0, 46100.0, 0.25, 0.5, 65535, Days, 31, 6, Months));
  C.ModifyServer(true, 12, 90, 10, 600, 3, Dir + "tmp/", {"127.*", "10.*"}, {"10.0.0.1"});
}

TEST_F(TConfigFile, EverythingRoundTripsThroughTheFile) {
  {
    // The inner scope destroys the first object, so whatever the second one knows must have come
    // from the file. IsDirty is false with no call to WriteToFile here, which shows that the
    // changes save themselves.
    auto C = MakeAndRead();
    Fill(*C, Dir);
    EXPECT_FALSE(C->IsDirty());
  }
  auto C = MakeAndRead();
  std::vector<std::string> Users, Auth, Block;
  C->GetUserList(Users);
  EXPECT_EQ(Users, (std::vector<std::string>{"Admin", "Carol"}));
  std::string Password, Description, Path, Temp;
  bool Admin = false;
  uint16_t Max = 0;
  // Asks for "carol" where Fill added "Carol": names match without regard to case. The password
  // must come back byte for byte, including 0x01 and 0xff.
  ASSERT_TRUE(C->GetUser("carol", Password, Description, Admin, Max));
  EXPECT_EQ(Password, "pw\x01\xff");
  EXPECT_EQ(Description, "desc");
  EXPECT_TRUE(Admin);
  EXPECT_EQ(Max, 7);
  ASSERT_TRUE(C->GetDatabase("Sales", Description, Path));
  EXPECT_EQ(Description, "money");
  EXPECT_EQ(Path, Dir + "sales");
  uint32_t Rights = 0;
  ASSERT_TRUE(C->GetDatabaseUser("Sales", "C*", Rights));
  // 1 | 1024 is 1025, which needs more than one byte, so rights cut to 8 bits would come back as
  // 1.
  EXPECT_EQ(Rights, 1025u);
  ASSERT_TRUE(C->GetProcedure("Totals", Description));
  EXPECT_EQ(Description, "sums");
  ASSERT_TRUE(C->GetProcedureUser("Totals", "carol", Rights));
  EXPECT_EQ(Rights, 1u);

  uint8_t RunType = 0, DayOfMonth = 0, DayOfWeek = 0;
  TDateTime SD, ED, ST, ET, LastRun;
  uint16_t Interval = 0;
  TEventDays Days{};
  TEventMonths Months{};
  // Starts as true so that the false expected below can only come from GetEvent.
  bool InProgress = true;
  ASSERT_TRUE(C->GetEvent("Nightly", Description, RunType, SD, ED, ST, ET, Interval, Days, DayOfMonth, DayOfWeek,
                          Months, LastRun, InProgress));
  EXPECT_EQ(RunType, 5);
  EXPECT_EQ(SD, 46000.0);
  EXPECT_EQ(ET, 0.5);
  EXPECT_EQ(Interval, 65535) << "the interval keeps its value in its 4-byte slot";
  EXPECT_EQ(Days, (TEventDays{true, false, true, false, false, false, true}));
  EXPECT_TRUE(Months[11]);
  EXPECT_FALSE(Months[0]);
  EXPECT_EQ(DayOfMonth, 31);
  EXPECT_EQ(DayOfWeek, 6);
  EXPECT_FALSE(InProgress);

  bool Deny = false;
  uint16_t MaxC, Timeout, DeadI, DeadE, MaxD;
  C->GetServer(Deny, MaxC, Timeout, DeadI, DeadE, MaxD, Temp, Auth, Block);
  EXPECT_TRUE(Deny);
  EXPECT_EQ(MaxC, 12);
  EXPECT_EQ(Timeout, 90);
  EXPECT_EQ(DeadI, 10);
  EXPECT_EQ(DeadE, 600);
  EXPECT_EQ(MaxD, 3);
  EXPECT_EQ(C->Timeout(), 90) << "the thread-read settings follow the file";
  EXPECT_EQ(Temp, Dir + "tmp/");
  EXPECT_EQ(Auth, (std::vector<std::string>{"127.*", "10.*"}));
  EXPECT_EQ(Block, std::vector<std::string>{"10.0.0.1"});
}

TEST_F(TConfigFile, BytesAreVersionThenZlibUnderBlowfishWithATrailPlain) {
  Settings.Password = "s3cret";
  auto C = MakeAndRead();
  Fill(*C, Dir);
  auto File = FileBytes(FileName());
  // More than 16 bytes means the version, one whole cipher block and something after it.
  ASSERT_GT(File.size(), 16u);
  int64_t Version = 0;
  std::memcpy(&Version, File.data(), 8);
  EXPECT_EQ(Version, 44300);

  auto Body = HandUnpacked(File, "s3cret");
  // Repacking gives equal bytes only if the zlib level, key, chain start and treatment of the
  // trail all agree with the writer's.
  std::vector<uint8_t> Again = HandPacked(44300, Body, "s3cret");
  EXPECT_EQ(Again, File) << "the same packing by hand gives the same bytes";
  // The bytes past the last whole block are not enciphered: they equal the
  // compressed stream's tail.
  uLongf Size = compressBound(static_cast<uLong>(Body.size()));
  std::vector<uint8_t> Compressed(Size);
  compress2(Compressed.data(), &Size, Body.data(), static_cast<uLong>(Body.size()), 9);
  Compressed.resize(Size);
  // With a compressed length of 8n + 3 the last 3 bytes are compared. With a multiple of 8 the
  // range is empty and the comparison holds trivially.
  size_t Trail = Compressed.size() % 8;
  EXPECT_TRUE(std::equal(Compressed.end() - static_cast<long>(Trail), Compressed.end(),
                         File.end() - static_cast<long>(Trail)));
  // The body starts with the address lists: count 2, "127.*", "10.*".
  const uint8_t Start[] = {2, 0, 0, 0, 5, 0, 0, 0, '1', '2', '7', '.', '*', 4, 0, 0, 0, '1', '0', '.', '*'};
  ASSERT_GE(Body.size(), sizeof Start);
  EXPECT_EQ(0, std::memcmp(Body.data(), Start, sizeof Start));

  struct stat St {};
  ASSERT_EQ(stat(FileName().c_str(), &St), 0);
  // Only the owner may read or write the file, which holds the users' passwords in a form that can
  // be recovered.
  EXPECT_EQ(St.st_mode & 0777, 0600u);
}

TEST_F(TConfigFile, FirstStartWritesTheDefaultsAndWarnsOfBuiltInSecrets) {
  auto C = MakeAndRead();
  EXPECT_TRUE(std::filesystem::exists(FileName()));
  EXPECT_FALSE(C->IsDirty());
  EXPECT_TRUE(C->LoginUser("Admin", BuiltInAdminPassword));
  EXPECT_TRUE(C->CheckForAdministrator("admin"));
  EXPECT_TRUE(C->CheckIPAddress("203.0.113.9"));
  EXPECT_TRUE(Logged("built-in configuration password"));
  EXPECT_TRUE(Logged("built-in default administrator password"));
  // The warnings may say that a built-in password is in use, but no log line may contain the
  // password itself.
  for (const auto& L : LogLines) {
    EXPECT_EQ(L.second.find(BuiltInAdminPassword), std::string::npos);
    EXPECT_EQ(L.second.find(DefaultConfigurationPassword), std::string::npos);
  }

  // Chosen secrets: no warnings at the next start.
  C->ModifyUserPassword("Admin", "chosen");
  C.reset();
  Settings.DefaultAdminPassword = "other";
  // Drops the lines of the first start, which would otherwise still satisfy Logged.
  LogLines.clear();
  auto Again = MakeAndRead();
  // The stored password wins over Settings.DefaultAdminPassword, now "other", because the file
  // already has an Admin.
  EXPECT_TRUE(Again->LoginUser("Admin", "chosen"));
  EXPECT_FALSE(Logged("administrator password"));
}

TEST_F(TConfigFile, DamagedFileOrWrongPasswordRefusesToStart) {
  Settings.Password = "right";
  { MakeAndRead()->AddUser("Carol", "pw", "", false, 1); }
  auto Good = FileBytes(FileName());
  auto Truncated = Good;
  Truncated.resize(Good.size() / 2);
  auto Flipped = Good;
  // Byte 12 is byte 4 of the first cipher block, after the 8 version bytes. In CBC one changed bit
  // garbles that whole block on decryption, and with it the start of the zlib stream.
  Flipped[12] ^= 0x40;
  // The last two cases fail on the header: three bytes are too few for a version, and 0x80 in the
  // eighth byte sets the sign bit of the little-endian number.
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Bytes;
    std::string Password;
  } Cases[] = {
      {"wrong password", Good, "wrong"},
      {"truncated", Truncated, "right"},
      {"flipped bit", Flipped, "right"},
      {"short header", {1, 2, 3}, "right"},
      {"negative version", {0, 0, 0, 0, 0, 0, 0, 0x80, 1}, "right"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    WriteBytes(FileName(), Case.Bytes);
    Settings.Password = Case.Password;
    // Made and read in separate steps, so that the object is still there after the throw and can
    // be shown to accept no default login.
    auto C = Make();
    try {
      C->ReadFromFile();
      ADD_FAILURE() << "read a damaged file";
    } catch (const Exception& E) {
      EXPECT_NE(E.Message().find(FileName()), std::string::npos) << E.Message();
    }
    EXPECT_FALSE(C->LoginUser("Admin", BuiltInAdminPassword)) << "no fail-open defaults";
    EXPECT_EQ(FileBytes(FileName()), Case.Bytes) << "the file stays as it was";
  }
}

TEST_F(TConfigFile, DefaultsForADamagedFileOnlyWhenAskedAndTheBadFileIsBackedUp) {
  // The version is a current one, but the body is packed under a password other than the one in
  // Settings, so the failure comes after the header.
  WriteBytes(FileName(), HandPacked(44300, {1, 2, 3}, "another"));
  auto Bad = FileBytes(FileName());
  Settings.DefaultsOnBadFile = true;
  auto C = MakeAndRead();
  EXPECT_TRUE(Logged("Configuration file corrupted or invalid, server starting using default settings"));
  EXPECT_TRUE(C->LoginUser("Admin", BuiltInAdminPassword));
  EXPECT_EQ(FileBytes(FileName()), Bad) << "nothing written until the first change";
  ASSERT_TRUE(C->AddUser("Dan", "pw", "", false, 1));
  // The first change replaces the bad file, so its old bytes must by then be in the backup.
  EXPECT_EQ(FileBytes(Dir + "server.scb"), Bad);
  EXPECT_NE(FileBytes(FileName()), Bad);
}

TEST_F(TConfigFile, OlderVersionsLackTheirLaterItems) {
  // Users: "U" with no MaxConnections before 4.09. Databases: "D" with a
  // description only from 4.22. Procedures only from 4.05.
  auto Body = [](int64_t Version) {
    std::vector<uint8_t> B;
    // Numbers are stored low byte first: 1 becomes 1, 0, 0, 0. Str puts such a 4-byte length
    // before its characters.
    auto I32 = [&](int32_t V) { for (int I = 0; I < 4; ++I) B.push_back(static_cast<uint8_t>(V >> (8 * I))); };
    auto Str = [&](const std::string& S) {
      I32(static_cast<int32_t>(S.size()));
      B.insert(B.end(), S.begin(), S.end());
    };
    I32(1);
    Str("*");
    I32(0);
    B.push_back(0);
    // Five 16-bit server settings, all 7. The Timeout check at the end expects this value.
    for (int I = 0; I < 5; ++I) B.insert(B.end(), {7, 0});
    Str("/tmp/");
    I32(1);
    Str("U");
    Str("full");
    Str("pw");
    Str("d");
    B.push_back(0);
    if (Version >= 40900) B.insert(B.end(), {9, 0});
    I32(1);
    Str("D");
    if (Version >= 42200) Str("desc");
    Str("path");
    I32(0);
    if (Version >= 40500) {
      I32(1);
      Str("P");
      if (Version >= 42300) Str("pdesc");
      I32(0);
    }
    I32(0);
    return B;
  };
  // Each case lies on a chosen side of the version limits. 40400 and 40500 have no stored
  // connection limit, so 100 is expected; 42100 stores 9 but no database description; 42200 has
  // both.
  struct TCase {
    int64_t Version;
    uint16_t MaxConnections;
    const char* DatabaseDescription;
    bool HasProcedure;
  } Cases[] = {{40400, 100, "", false}, {40500, 100, "", true}, {42100, 9, "", true}, {42200, 9, "desc", true}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Version);
    WriteBytes(FileName(), HandPacked(Case.Version, Body(Case.Version), DefaultConfigurationPassword));
    auto C = MakeAndRead();
    std::string Password, Description, Path;
    bool Admin = true;
    uint16_t Max = 0;
    ASSERT_TRUE(C->GetUser("U", Password, Description, Admin, Max));
    EXPECT_EQ(Password, "pw");
    EXPECT_EQ(Max, Case.MaxConnections);
    ASSERT_TRUE(C->GetDatabase("D", Description, Path));
    EXPECT_EQ(Description, Case.DatabaseDescription);
    // The path follows the optional description directly, so a reader with the wrong version limit
    // would take "path" for the description.
    EXPECT_EQ(Path, "path");
    EXPECT_EQ(C->GetProcedure("P", Description), Case.HasProcedure);
    EXPECT_EQ(C->Timeout(), 7);
  }
}

TEST_F(TConfigFile, LegacyFilesAreReadAndRewrittenInTheCurrentFormat) {
  std::vector<uint8_t> B(8, 0);
  B[0] = 0x10;  // version 0.0016
  // Takes S by value because LegacyScramble changes it in place. Legacy strings have a one-byte
  // length, so they can hold at most 255 bytes.
  auto Short = [&](std::string S) {
    LegacyScramble(S);
    B.push_back(static_cast<uint8_t>(S.size()));
    B.insert(B.end(), S.begin(), S.end());
  };
  B.insert(B.end(), {1, 0, 0, 0});
  Short("*");
  // Four zero bytes are the count of the empty second address list; the 1 after them is the flag
  // that DenyLogins returns below.
  B.insert(B.end(), {0, 0, 0, 0, 1});
  for (int I = 0; I < 5; ++I) B.insert(B.end(), {60, 0});
  Short("/tmp/");
  B.insert(B.end(), {1, 0, 0, 0});
  Short("Old");
  Short("Old User");
  Short("Pw");
  Short("");
  B.push_back(1);
  B.insert(B.end(), {1, 0, 0, 0});
  Short("Db");
  Short("/data");
  B.insert(B.end(), {1, 0, 0, 0});
  Short("Old");
  // Rights take a single byte here, and the file ends with them.
  B.push_back(3);
  WriteBytes(FileName(), B);
  {
    auto C = MakeAndRead();
    EXPECT_TRUE(C->LoginUser("old", "Pw"));
    EXPECT_TRUE(C->DenyLogins());
    EXPECT_EQ(C->GetDatabaseRights("Nobody", "Db"), 0u);
    uint32_t Rights = 0;
    ASSERT_TRUE(C->GetDatabaseUser("Db", "Old", Rights));
    EXPECT_EQ(Rights, 3u);
    // Reading alone is not relied on to convert the file; this change makes the object write it,
    // now with version 44300.
    ASSERT_TRUE(C->AddUser("New", "pw", "", false, 1));
  }
  auto File = FileBytes(FileName());
  int64_t Version = 0;
  std::memcpy(&Version, File.data(), 8);
  EXPECT_EQ(Version, 44300);
  EXPECT_TRUE(MakeAndRead()->LoginUser("Old", "Pw"));

  // The cut removes the closing rights byte and the two bytes before it, while the counts and
  // lengths ahead still promise them.
  B.resize(B.size() - 3);  // bytes missing from a legacy file
  WriteBytes(FileName(), B);
  EXPECT_THROW(MakeAndRead(), Exception);
}

TEST_F(TConfigFile, PasswordCaseVariantKeepsTheKey) {
  Settings.Password = DefaultConfigurationPassword;
  { MakeAndRead()->AddUser("Carol", "pw", "", false, 1); }
  // The key is an MD5 of the password, so other letter case would give another key and the file
  // would not open. The variant is therefore replaced by the built-in spelling, as Password()
  // shows.
  Settings.Password = "QUINTBARROW";
  auto C = MakeAndRead();
  EXPECT_TRUE(C->LoginUser("Carol", "pw"));
  EXPECT_EQ(C->Password(), DefaultConfigurationPassword);
}

TEST_F(TConfigFile, AFailedWriteIsLoggedAndLeavesItDirty) {
  auto C = MakeAndRead();
  // With the directory gone the save in AddUser must fail. The user stays in memory and the dirty
  // flag records that the file lags behind.
  std::filesystem::remove_all(Dir);
  EXPECT_TRUE(C->AddUser("Carol", "pw", "", false, 1)) << "the change itself succeeds";
  EXPECT_TRUE(C->IsDirty());
  EXPECT_TRUE(Logged("Server could not save configuration file to disk - "));
  std::filesystem::create_directories(Dir);
  // Nothing has changed since the failure, so this call must write the pending state by itself,
  // once the directory is back.
  C->WriteToFile();
  EXPECT_FALSE(C->IsDirty());
  EXPECT_TRUE(MakeAndRead()->LoginUser("Carol", "pw"));
}

// Blanks around the name are trimmed and .scf is recognised in any case and written in lower case.
// Another extension is kept and added to, so "server.cfg" becomes "server.cfg.scf", while the
// backup name replaces .scf with .scb.
TEST(ConfigFileNames, ExtensionAndBackupName) {
  EXPECT_EQ(TServerConfiguration::ConfigFileNameFor("  a/b "), "a/b.scf");
  EXPECT_EQ(TServerConfiguration::ConfigFileNameFor("x.SCF"), "x.scf");
  EXPECT_EQ(TServerConfiguration::ConfigFileNameFor("server.cfg"), "server.cfg.scf");
  EXPECT_EQ(TServerConfiguration::ConfigFileNameFor(""), "hubsvc.scf");
  EXPECT_EQ(TServerConfiguration::BackupFileNameFor("a/b.scf"), "a/b.scb");
  EXPECT_EQ(TServerConfiguration::BackupFileNameFor("a/b"), "a/b.scb");
}

}  // namespace
}  // namespace qorvel
