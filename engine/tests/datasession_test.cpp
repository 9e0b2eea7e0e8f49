// The local engine session: settings, table passwords, the open databases
// and the private directory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/passwords.h"
#include "foundation/platform.h"

namespace qorvel {
namespace {

// A database object that records what the session does to it.
struct TDirectoryLog {
  // Resets keeps the ResetCursors argument of each call in order, so a test can check both how
  // often and in which order a database was reset.
  int Created = 0;
  int Freed = 0;
  std::vector<bool> Resets;
  std::vector<void*> CallbackClients;
};
// Global because the factory function gets no client data through which a log could be passed.
// SetUp clears it before each test.
TDirectoryLog GLog;

class TFakeDirectory : public TSessionDataDirectory {
public:
  using TSessionDataDirectory::TSessionDataDirectory;
  ~TFakeDirectory() override { ++GLog.Freed; }
  void Reset(bool ResetCursors) override { GLog.Resets.push_back(ResetCursors); }
  void CheckCallbacks(void* NewClientData) override { GLog.CallbackClients.push_back(NewClientData); }
};

// The session owns the returned object and deletes it through the base class, which the Freed
// count makes visible.
TSessionDataDirectory* MakeFake(TDataSession* Owner, const std::string& Name, const std::string& Directory) {
  ++GLog.Created;
  return new TFakeDirectory(Owner, Name, Directory);
}

class DataSessionTest : public testing::Test {
protected:
  void SetUp() override {
    GLog = {};
    SetDataDirectoryFactory(MakeFake);
  }
  // The factory applies to the whole process, so it is taken out again after each test. A session
  // in a test body is already destroyed by then.
  void TearDown() override { SetDataDirectoryFactory(nullptr); }

  static std::string Current() {
    std::string D = OSGetCurrentDirectory();
    // The session ends its directories with a slash, so the expected text needs one too. The check
    // for a slash at the end keeps a current directory of "/" from becoming "//".
    if (D.empty() || D.back() != '/') D += '/';
    return D;
  }

  // A member of the fixture, so it outlives the sessions in the test bodies, which hold a pointer
  // to it.
  TDataEngine Engine;
};

TEST_F(DataSessionTest, Defaults) {
  TDataSession S(&Engine);
  EXPECT_EQ(S.FProgress, 20);
  EXPECT_EQ(S.FLockRetries, 15);
  EXPECT_EQ(S.FLockWait, 100);
  EXPECT_EQ(S.FLockProtocol, lpPessimistic);
  EXPECT_FALSE(S.FForceBufferFlush);
  EXPECT_FALSE(S.FStrictChangeDetection);
  EXPECT_FALSE(S.FIsRemote);
  EXPECT_EQ(S.FTimeOut, 300);
  EXPECT_EQ(S.FPort, 12005);
  EXPECT_EQ(S.FAddress, "127.0.0.1");
  EXPECT_EQ(S.FEncryptPassword, "quintbarrow");
  EXPECT_EQ(S.FPingInterval, 60);
  EXPECT_EQ(S.FDataDirectories.MaximumSize(), 512);
  // Empty although FAddress is set, because the session is not remote.
  EXPECT_EQ(S.GetRemoteLocation(), "");  // local
}

TEST_F(DataSessionTest, ProgressPercent) {
  TDataSession S(&Engine);
  // The percentage is 100 divided by the steps, cut to a whole number: 3 gives 33 and 200 gives 0.
  // Zero steps give 100 instead of a division by zero.
  const struct {
    uint16_t Steps;
    int32_t Percent;
  } Cases[] = {{0, 100}, {20, 5}, {3, 33}, {1, 100}, {200, 0}};
  for (const auto& C : Cases) {
    S.SetProgress(C.Steps);
    EXPECT_EQ(S.GetProgressPercent(), C.Percent) << C.Steps;
  }
}

TEST_F(DataSessionTest, PrivateDirectory) {
  TDataSession S(&Engine);
  EXPECT_EQ(S.GetPrivateDirectory(), Current());
  // Spaces at both ends are removed, the inner one stays, and a closing slash is added.
  S.SetPrivateDirectory("  /tmp/qorvel private  ");
  EXPECT_EQ(S.FPrivateDirectory, "/tmp/qorvel private/");
  EXPECT_EQ(S.GetPrivateDirectory(), "/tmp/qorvel private/");
  S.SetPrivateDirectory("/tmp/already/");
  EXPECT_EQ(S.GetPrivateDirectory(), "/tmp/already/");
  S.SetPrivateDirectory("");
  // The field stays empty; the current directory is put in only when the value is read.
  EXPECT_EQ(S.FPrivateDirectory, "");
  EXPECT_EQ(S.GetPrivateDirectory(), Current());
}

TEST_F(DataSessionTest, PasswordsComeBackFromTheStack) {
  TDataSession S(&Engine);
  S.AddPassword("");
  EXPECT_TRUE(S.FPasswordList.empty());
  S.AddPassword("Secret");
  // Adding an active password again changes nothing, so the list keeps one entry.
  S.AddPassword("Secret");
  ASSERT_EQ(S.FPasswordList.size(), 1u);
  // Kept to compare object identity later. Deleting moves the object to the stack and adding the
  // same text again brings that very object back, so a pointer to it stays usable.
  TDataPassword* First = S.GetDataPassword("Secret");
  ASSERT_NE(First, nullptr);
  EXPECT_TRUE(S.CheckForPassword("Secret"));

  // Case counts: two texts that differ in letter case are two passwords.
  EXPECT_FALSE(S.CheckForPassword("secret"));
  S.AddPassword("secret");
  EXPECT_EQ(S.FPasswordList.size(), 2u);

  S.DeletePassword("Secret");
  EXPECT_FALSE(S.CheckForPassword("Secret"));
  ASSERT_EQ(S.FPasswordStack.size(), 1u);
  S.DeletePassword("not there");
  EXPECT_EQ(S.FPasswordStack.size(), 1u);
  S.AddPassword("Secret");
  EXPECT_EQ(S.GetDataPassword("Secret"), First);
  EXPECT_TRUE(S.FPasswordStack.empty());

  // "Secret" was added again after "secret", so it is the last active entry and reaches the stack
  // first.
  S.DeleteAllPasswords();
  EXPECT_TRUE(S.FPasswordList.empty());
  ASSERT_EQ(S.FPasswordStack.size(), 2u);
  // The last active one goes first.
  EXPECT_EQ(S.FPasswordStack[0], First);
  EXPECT_EQ(S.FPasswordStack[1], S.GetStackPassword("secret"));
}

TEST_F(DataSessionTest, DigestFindsThePasswordThatOpensATable) {
  TDataSession S(&Engine);
  S.AddPassword("one");
  S.AddPassword("two");
  TDataPassword* Two = S.GetDataPassword("two");
  // A copy of the digest, so the second lookup uses the same bytes after the password has been
  // deleted.
  const TMD5Digest Stored = Two->EncryptedDigest();
  EXPECT_EQ(S.CheckForDigest(Stored), Two);
  S.DeletePassword("two");
  // The deleted password is no longer active, and a digest is matched against active ones only.
  EXPECT_EQ(S.CheckForDigest(Stored), nullptr);
}

bool AnswerTrue(void* ClientData) {
  ++*static_cast<int*>(ClientData);
  return true;
}

TEST_F(DataSessionTest, PasswordCallbackAndInsideEngine) {
  TDataSession S(&Engine);
  // With no callback installed the answer is false.
  EXPECT_FALSE(S.AskForPassword());
  int Calls = 0;
  S.SetPasswordCallback(&Calls, AnswerTrue);
  EXPECT_TRUE(S.AskForPassword());
  EXPECT_EQ(Calls, 1);

  // Host code inside the engine may replace the callback; leaving puts the
  // saved one back.
  S.SetInsideEngine(true);
  EXPECT_EQ(S.FSavedPasswordCallback, &AnswerTrue);
  S.SetPasswordCallback(nullptr, nullptr);
  EXPECT_FALSE(S.AskForPassword());
  S.SetInsideEngine(false);
  EXPECT_EQ(S.FSavedPasswordCallback, nullptr);
  EXPECT_TRUE(S.AskForPassword());
  // The count went on in the same variable, so the client data was restored together with the
  // callback.
  EXPECT_EQ(Calls, 2);
}

// Empty callbacks that match the signatures of the setters. They are here to make a callback count
// as installed, and the test checks only the client data beside them.
bool NoLogin(void*, std::string&, std::string&) { return false; }
void NoTimeout(void*, bool&) {}
void NoProgress(void*, int32_t, int32_t) {}
void NoReconnect(void*, bool&, bool&) {}
void NoProcedureProgress(void*, const std::string&, uint16_t, bool&) {}
void NoPath(void*, const std::string&, std::string&) {}
void NoRights(void*, const std::string&, uint32_t&) {}
void NoCheckRights(void*, TDataDirectory*, uint8_t) {}

// A reconnect through a new connection hands the installed client callbacks
// and every open database to the new client object; the timeout and the
// path and rights callbacks (whose client is the server session) and the
// callbacks that are not installed keep theirs.
TEST_F(DataSessionTest, CheckCallbacksRepointsTheClientCallbacks) {
  TDataSession S(&Engine);
  // Only the addresses matter: three distinct variables stand for three client objects.
  int Old = 0, New = 0, Newer = 0;
  S.SetLoginCallback(&Old, NoLogin);
  S.SetTimeoutCallback(&Old, NoTimeout);
  S.SetSendCallback(&Old, NoProgress);
  S.SetReceiveCallback(&Old, NoProgress);
  S.SetReconnectCallback(&Old, NoReconnect);
  S.SetProcedureProgressCallback(&Old, NoProcedureProgress);
  S.SetPasswordCallback(&Old, AnswerTrue);
  S.SetGetPathCallback(&Old, NoPath);
  S.SetGetRightsCallback(&Old, NoRights);
  S.SetCheckRightsCallback(&Old, NoCheckRights);
  S.SetTraceCallback(&Old, nullptr);  // not installed
  S.OpenDataDirectory("A", "/a", false, false, false);
  S.OpenDataDirectory("B", "/b", false, false, false);

  S.CheckCallbacks(&New);
  for (void* Client : {S.FLoginClientData, S.FSendClientData, S.FReceiveClientData, S.FReconnectClientData,
                       S.FProcedureProgressClientData, S.FPasswordClientData})
    EXPECT_EQ(Client, &New);
  for (void* Client : {S.FTimeoutClientData, S.FGetPathClientData, S.FGetRightsClientData,
                       S.FCheckRightsClientData, S.FTraceClientData})
    EXPECT_EQ(Client, &Old);
  // Each of the two open databases was told once.
  EXPECT_EQ(GLog.CallbackClients, (std::vector<void*>{&New, &New}));

  // Inside host code the saved password callback is the one that moves.
  S.SetInsideEngine(true);
  // Host code sets its own callback while the saved one still has New as its client.
  // CheckCallbacks must move the saved client to Newer and leave the current one at Old, because
  // leaving the engine puts the saved pair back.
  S.SetPasswordCallback(&Old, AnswerTrue);
  S.CheckCallbacks(&Newer);
  EXPECT_EQ(S.FSavedPasswordClientData, &Newer);
  EXPECT_EQ(S.FPasswordClientData, &Old);
  S.SetInsideEngine(false);
  EXPECT_EQ(S.FPasswordClientData, &Newer);
}

TEST_F(DataSessionTest, ServerRoleFollowsTheEngineAndHostCode) {
  TDataSession S(&Engine);
  EXPECT_FALSE(S.GetIsServer());
  Engine.FIsServer = true;
  EXPECT_TRUE(S.GetIsServer());
  S.SetInsideEngine(true);
  // While host code runs inside the engine, the session acts as a local one even on a server
  // engine.
  EXPECT_FALSE(S.GetIsServer());
  S.SetInsideEngine(false);
  Engine.FIsServer = false;
}

TEST_F(DataSessionTest, SameFolderSharesOneDatabase) {
  {
    TDataSession S(&Engine);
    TSessionDataDirectory* A = S.OpenDataDirectory("Sales", " /data/sales ", false, false, false);
    // Both paths become "/data/sales/" once spaces are trimmed and the slash is added. With the
    // last argument false, only the folder is compared, so the different name does not matter and
    // the use count rises to 2.
    TSessionDataDirectory* B = S.OpenDataDirectory("Other", "/data/sales/", true, false, false);
    ASSERT_EQ(A, B);
    EXPECT_EQ(A->FDirectory, "/data/sales/");
    EXPECT_EQ(A->FUseCount, 2);
    EXPECT_FALSE(A->FKeepTablesOpen);  // the first open decides
    EXPECT_TRUE(S.GetHasOpenDirectories());

    // Compared by name as well, one folder gives two databases.
    TSessionDataDirectory* C = S.OpenDataDirectory("Other", "/data/sales", false, false, true);
    EXPECT_NE(C, A);
    EXPECT_EQ(GLog.Created, 2);

    // The first close only lowers the use count from 2 to 1. The second one resets the database
    // without cursors and frees it.
    S.CloseDataDirectory(A, false);
    EXPECT_EQ(GLog.Freed, 0);
    S.CloseDataDirectory(A, false);
    EXPECT_EQ(GLog.Freed, 1);
    ASSERT_EQ(GLog.Resets.size(), 1u);
    EXPECT_FALSE(GLog.Resets[0]);
    // Cleared so that the check after the block sees only the resets made by the session's
    // destructor.
    GLog.Resets.clear();
    EXPECT_TRUE(S.GetHasOpenDirectories());
  }
  // The session resets what is still open, without and then with cursors,
  // and frees it.
  EXPECT_EQ(GLog.Freed, 2);
  EXPECT_EQ(GLog.Resets, (std::vector<bool>{false, true}));
}

TEST_F(DataSessionTest, MemoryAndCurrentFolder) {
  TDataSession S(&Engine);
  TSessionDataDirectory* M = S.OpenDataDirectory("Memory", "", false, false, false);
  EXPECT_EQ(M->FDirectory, "");
  // The name "Memory" is matched without regard to case or outer spaces and stands for a database
  // without a folder. Any other name with an empty path, such as "Work" below, gets the current
  // folder.
  EXPECT_EQ(S.OpenDataDirectory(" mEmOrY ", "", false, false, true), M);
  EXPECT_EQ(M->FUseCount, 2);
  TSessionDataDirectory* Here = S.OpenDataDirectory("Work", "", false, false, false);
  EXPECT_EQ(Here->FDirectory, Current());
  S.CloseDataDirectory(Here, false);
  EXPECT_EQ(GLog.Freed, 1);
  S.CloseDataDirectory(nullptr, false);  // nothing happens
}

TEST_F(DataSessionTest, FullDirectoryTableAndMissingFactory) {
  TDataSession S(&Engine);
  // Folders 0 to 511 take all 512 places of the table, so the next open is the 513th.
  for (int I = 0; I < 512; ++I) S.OpenDataDirectory("D", "/d/" + std::to_string(I), false, false, false);
  EXPECT_ANY_THROW(S.OpenDataDirectory("D", "/d/512", false, false, false));
  // The object was created before the table turned out to be full, so the session has to free it
  // on the way out.
  EXPECT_EQ(GLog.Freed, 1);  // the one that found no handle
  SetDataDirectoryFactory(nullptr);
  EXPECT_THROW(S.OpenDataDirectory("E", "/e", false, false, false), EQORVELEngineError);
}

TEST_F(DataSessionTest, LocalSettingsSendNothing) {
  TDataSession S(&Engine);
  // Not remote: the setters only store.
  S.SetLockWait(250);
  S.SetLockRetries(3);
  S.SetLockProtocol(lpOptimistic);
  S.SetForceBufferFlush(true);
  S.SetStrictChangeDetection(true);
  EXPECT_EQ(S.FLockWait, 250);
  EXPECT_EQ(S.FLockRetries, 3);
  EXPECT_EQ(S.FLockProtocol, lpOptimistic);
  EXPECT_TRUE(S.FForceBufferFlush);
  EXPECT_TRUE(S.FStrictChangeDetection);
  S.SetIsRemote(true);
  S.FHost = "server.example";
  // For a remote session a host name goes before the address; with no host, the address is used.
  EXPECT_EQ(S.GetRemoteLocation(), "server.example");
  S.FHost.clear();
  EXPECT_EQ(S.GetRemoteLocation(), "127.0.0.1");
}

}  // namespace
}  // namespace qorvel
