/*
 * Checks the server configuration's rules for logins, session counts, database and procedure
 * rights, storage paths, address filtering and scheduled events. Each test reads a configuration
 * from an empty scratch folder, changes it through its own calls and then queries it. Where a name
 * is looked up in another letter case, the query must still find the entry. Changes act on the one
 * configuration object, so later expectations in a test depend on the earlier calls.
 */
#include "server/configuration.h"

#include <gtest/gtest.h>

#include "configfixture.h"

namespace qorvel {
namespace {

using TConfigChecks = TConfigTest;

TEST_F(TConfigChecks, LoginComparesNamesWithoutCaseAndPasswordsExactly) {
  auto C = MakeAndRead();
  ASSERT_TRUE(C->AddUser("Bob", "Secret", "", false, 1));
  EXPECT_TRUE(C->LoginUser("BOB", "Secret"));
  EXPECT_FALSE(C->LoginUser("bob", "secret"));
  EXPECT_FALSE(C->LoginUser("nobody", "Secret"));
  EXPECT_FALSE(C->AddUser("bob", "x", "", false, 1)) << "a duplicate in another letter case";
}

// With a maximum of 1, a successful CheckUserMaxConnections also takes the slot, so the second
// call fails. Two disconnects follow one connection: if the count fell to -1, two more checks
// would pass, but only the first may. An unknown user is refused too.
TEST_F(TConfigChecks, SessionCountStaysWithinTheUsersMaximum) {
  auto C = MakeAndRead();
  ASSERT_TRUE(C->AddUser("Bob", "pw", "", false, 1));
  EXPECT_TRUE(C->CheckUserMaxConnections("bob"));
  EXPECT_FALSE(C->CheckUserMaxConnections("bob"));
  C->DisconnectUser("Bob");
  C->DisconnectUser("Bob");  // never below 0
  EXPECT_TRUE(C->CheckUserMaxConnections("bob"));
  EXPECT_FALSE(C->CheckUserMaxConnections("bob"));
  EXPECT_FALSE(C->CheckUserMaxConnections("ghost"));
}

// Entries are tried in text order, not by how closely they fit. '*' sorts before letters, giving
// "*", "b*", "bob". While "*" exists bob gets 1; once it is deleted, "b*" gives 1 | 8 = 9, and
// bob's own entry of 1 | 4 = 5 is still not reached.
TEST_F(TConfigChecks, RightsComeFromTheFirstMatchingEntryInSortedOrder) {
  auto C = MakeAndRead();
  bool DirError = true;
  ASSERT_TRUE(C->AddDatabase("Sales", "", "", DirError));
  EXPECT_FALSE(DirError);
  ASSERT_TRUE(C->AddUser("bob", "pw", "", false, 5));
  ASSERT_TRUE(C->AddUser("zed", "pw", "", false, 5));
  ASSERT_TRUE(C->AddDatabaseUser("Sales", "*", 1));
  ASSERT_TRUE(C->AddDatabaseUser("Sales", "bob", 1 | 4));
  ASSERT_TRUE(C->AddDatabaseUser("Sales", "b*", 1 | 8));
  // "*" sorts before "b*" and "bob", so it decides for everyone.
  EXPECT_EQ(C->GetDatabaseRights("bob", "Sales"), 1u);
  ASSERT_TRUE(C->DeleteDatabaseUser("Sales", "*"));
  EXPECT_EQ(C->GetDatabaseRights("BOB", "Sales"), 1u | 8u) << "b* sorts before bob";
  // With "*" gone, no pattern matches zed, and no match means no rights.
  EXPECT_EQ(C->GetDatabaseRights("zed", "Sales"), 0u);

  uint32_t Rights = 0;
  EXPECT_TRUE(C->GetDatabaseUser("Sales", "BOB", Rights));
  EXPECT_EQ(Rights, 5u);
  EXPECT_FALSE(C->GetDatabaseUser("Sales", "bo", Rights)) << "entries are found by text, not as patterns";

  std::string Path;
  EXPECT_TRUE(C->CheckForDatabase("bob", "sales", Path));
  EXPECT_FALSE(C->CheckForDatabase("zed", "sales", Path));
  // 2047 has the eleven lowest bits set. Admin gets it without any entry, even for a name that
  // does not exist, so CheckForDatabase has to test for the database separately.
  EXPECT_EQ(C->GetDatabaseRights("Admin", "NoSuchDatabase"), 2047u);
  EXPECT_FALSE(C->CheckForDatabase("Admin", "NoSuchDatabase", Path));
  std::vector<std::string> List;
  // With true the list holds just the databases the user has rights to, none for zed; with false
  // the rights are not considered.
  C->GetDatabaseList("zed", true, List);
  EXPECT_TRUE(List.empty());
  C->GetDatabaseList("zed", false, List);
  EXPECT_EQ(List, std::vector<std::string>{"Sales"});
}

TEST_F(TConfigChecks, ProcedureRightsAndDeletedDatabasesStartAfresh) {
  auto C = MakeAndRead();
  ASSERT_TRUE(C->AddUser("bob", "pw", "", false, 5));
  ASSERT_TRUE(C->AddProcedure("Totals", "sums"));
  // A procedure without entries is closed to ordinary users; the "bo*" entry then opens it to bob,
  // while Admin needs no entry.
  EXPECT_FALSE(C->CheckForProcedure("bob", "Totals"));
  ASSERT_TRUE(C->AddProcedureUser("Totals", "bo*", 1));
  EXPECT_TRUE(C->CheckForProcedure("bob", "totals"));
  EXPECT_TRUE(C->CheckForProcedure("Admin", "Totals"));

  bool DirError = false;
  ASSERT_TRUE(C->AddDatabase("Sales", "", "", DirError));
  ASSERT_TRUE(C->AddDatabaseUser("Sales", "bob", 1));
  ASSERT_TRUE(C->DeleteDatabase("Sales"));
  // The same name in other letters must not bring back bob's entry from the deleted database.
  ASSERT_TRUE(C->AddDatabase("SALES", "", "", DirError));
  std::vector<std::string> Entries;
  ASSERT_TRUE(C->GetDatabaseUserList("Sales", Entries));
  EXPECT_TRUE(Entries.empty());
}

TEST_F(TConfigChecks, DatabasePathsAreCreatedOrRefused) {
  auto C = MakeAndRead();
  // DirError starts as true to show that a successful call resets it, here for an empty path that
  // needs no folder.
  bool DirError = true;
  ASSERT_TRUE(C->AddDatabase("Empty", "", "", DirError));
  EXPECT_FALSE(DirError);
  // The backslash is turned into a slash and the missing folders are created; the stored path is
  // the converted one.
  ASSERT_TRUE(C->AddDatabase("Made", "d", Dir + "a\\b", DirError));
  EXPECT_TRUE(std::filesystem::is_directory(Dir + "a/b"));
  std::string Description, Path;
  ASSERT_TRUE(C->GetDatabase("made", Description, Path));
  EXPECT_EQ(Path, Dir + "a/b");

  // A plain file stands where a folder would have to be made.
  WriteBytes(Dir + "blocker", {1});
  auto Before = FileBytes(FileName());
  EXPECT_FALSE(C->AddDatabase("Bad", "", Dir + "blocker/sub", DirError));
  EXPECT_TRUE(DirError);
  EXPECT_FALSE(C->GetDatabase("Bad", Description, Path));
  EXPECT_EQ(FileBytes(FileName()), Before) << "a refused change writes nothing";
  EXPECT_FALSE(C->AddDatabase("made", "", Dir + "blocker/sub", DirError));
  EXPECT_FALSE(DirError) << "an existing name is refused before the path is looked at";
}

TEST_F(TConfigChecks, AddressesMustBeAuthorizedAndNotBlocked) {
  auto C = MakeAndRead();
  struct TCase {
    std::vector<std::string> Authorized, Blocked;
    std::string Address;
    bool Allowed;
  } Cases[] = {
      {{"*"}, {"10.0.0.*"}, "10.0.0.5", false},
      {{"*"}, {"10.0.0.*"}, "10.0.1.5", true},
      {{}, {}, "127.0.0.1", false},
      {{"192.168.*"}, {}, "192.168.4.4", true},
      {{"192.168.*"}, {}, "10.192.168.1", false},
      {{"127.0.0.1"}, {}, "127.0.0.10", false},
  };
  for (const auto& Case : Cases) {
    // Each call replaces both lists, so no case sees the entries of the one before.
    C->ModifyServer(false, 100, 300, 30, 43200, 64, Dir, Case.Authorized, Case.Blocked);
    EXPECT_EQ(C->CheckIPAddress(Case.Address), Case.Allowed) << Case.Address;
  }
}

TEST_F(TConfigChecks, EventRunStateSurvivesModifyAndGivesLastRun) {
  auto C = MakeAndRead();
  TEventDays Days{};
  TEventMonths Months{};
  ASSERT_TRUE(C->AddEvent("Nightly", "d", 2, 1, 2, 0.5, 0.75, 15, Days, 1, 2, Months));
  ASSERT_TRUE(C->ModifyEventInProgress("nightly", true));
  std::string D;
  uint8_t RunType = 0, DayOfMonth = 0, DayOfWeek = 0;
  TDateTime SD, ED, ST, ET, LastRun;
  uint16_t Interval = 0;
  bool InProgress = false;
  // The change passes neither run state nor last run, so InProgress must still be true afterwards
  // and LastRun still 0, while the interval moves from 15 to 30.
  ASSERT_TRUE(C->ModifyEvent("Nightly", "changed", 3, 1, 2, 0.5, 0.75, 30, Days, 1, 2, Months));
  ASSERT_TRUE(C->GetEvent("Nightly", D, RunType, SD, ED, ST, ET, Interval, Days, DayOfMonth, DayOfWeek, Months,
                          LastRun, InProgress));
  EXPECT_TRUE(InProgress);
  EXPECT_EQ(LastRun, 0);
  ASSERT_TRUE(C->ModifyEventLastRun("Nightly"));
  ASSERT_TRUE(C->GetEvent("Nightly", D, RunType, SD, ED, ST, ET, Interval, Days, DayOfMonth, DayOfWeek, Months,
                          LastRun, InProgress));
  EXPECT_GT(LastRun, 0) << "LastRun is the start of the run";
  EXPECT_EQ(Interval, 30);
  EXPECT_FALSE(C->ModifyEventLastRun("Other"));
}

}  // namespace
}  // namespace qorvel
