// Session-level requests beyond login: databases, table passwords,
// transactions, backup and restore, the user's own password, names and
// rights, and the server's name, description and clock.
#include <strings.h>

#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "engine/wire/wiremessage.h"
#include "host/datetime.h"
#include "server/configuration.h"
#include "server/dataserver.h"
#include "server/requests/requests.h"
#include "server/serverthread.h"
#include "server/session.h"
#include "storage/datadirectory.h"

namespace qorvel {

namespace {

// Versions are multiplied by 10,000, so 41700 is 4.17 and 40600 is 4.06. Below these the client
// does not send the item, and reading it anyway would misread the message.
constexpr int64_t VersionKeepTablesOpen = 41700;
constexpr int64_t VersionTransactionList = 40600;

// Serves as a case label beside the REQUEST_ codes in ServeSessionRequest, so its value must
// differ from theirs or the switch does not compile.
constexpr uint16_t RequestModifyUserPassword = 840;

// A bit position, not a mask: DoRemoveAllMemoryTables shifts the rights right by 6 and tests the
// lowest bit, so the drop right has the value 64.
constexpr uint8_t RightDrop = 6;
constexpr uint8_t RightBackup = 9;
constexpr uint8_t RightRestore = 10;

// Ignores case, so a request naming "CLERK" matches a session whose user is "clerk".
bool SameText(const std::string& A, const std::string& B) { return strcasecmp(A.c_str(), B.c_str()) == 0; }

// Progress and log lines of a backup or restore go to this request's
// client; they are taken off again when the operation ends, so that no
// later operation reaches a connection that may be gone by then.
struct TDirectoryCallbacks {
  TDirectoryCallbacks(TDataDirectory& D, TServerThread& Thread, bool Progress, bool Log) : FDirectory(D) {
    // A callback the client did not ask for is set to null, not left as it was, so the directory
    // holds just what this request wants.
    FDirectory.SetSteppedProgressCallback(Progress ? &Thread : nullptr,
                                          Progress ? &TServerThread::SteppedProgressCallback : nullptr);
    FDirectory.SetLogCallback(Log ? &Thread : nullptr, Log ? &TServerThread::LogCallback : nullptr);
  }
  // As a destructor this also runs when the backup or restore throws, so a failed operation leaves
  // no pointer to the thread behind.
  ~TDirectoryCallbacks() {
    FDirectory.SetSteppedProgressCallback(nullptr, nullptr);
    FDirectory.SetLogCallback(nullptr, nullptr);
  }
  TDataDirectory& FDirectory;
};

// Only the in-memory tables of the client's own process go, whatever the
// request names: a computer name would reach the tables of every process
// of that computer, and of others whose names begin with it.
void DoRemoveAllMemoryTables(const TRequest& R) {
  std::string Ignored;
  R.Wire().UnpackString(Ignored);
  // Starting from zero means that a lookup which leaves the value untouched ends in a refusal.
  uint32_t Rights = 0;
  R.Session.DataSession()->DoGetRights("Memory", Rights);
  // The shift binds tighter than the &: rights of 64 give 1 and pass, rights of 63 give 0 and
  // raise the error.
  if ((Rights >> RightDrop & 1u) == 0)
    DataEngine()->RaiseError(QORVEL_REMOTENOTAUTH, {.UserName = R.Session.UserName(), .DatabaseName = "Memory"});
  R.Session.RemoveOwnMemoryTables();
  R.EmptyReply();
}

void DoGetTableNames(const TRequest& R) {
  TDataDirectory& D = R.DataDirectory();
  std::vector<std::string> Names;
  D.ListTableNames(Names, false);
  // The reply begins once the list is complete, so an error while listing cannot leave a
  // half-built reply.
  R.BeginReply();
  R.PackTextList(Names);
  R.EndReply();
}

void DoOpenDataDirectory(const TRequest& R) {
  std::string Name;
  R.Wire().UnpackString(Name);
  // The version test must come first: a 4.16 client gets false with nothing read, while a 4.17
  // client has its flag taken from the message.
  const bool KeepTablesOpen = R.PeerVersion() >= VersionKeepTablesOpen && R.Wire().UnpackBoolean();
  TDataSession& Engine = *R.Session.DataSession();
  // The session's callbacks refuse a database the user may not read and
  // give an in-memory database a folder of the client's own.
  std::string Path;
  Engine.DoGetPath(Name, Path);
  uint32_t Rights = 0;
  Engine.DoGetRights(Name, Rights);
  auto* D = static_cast<TDataDirectory*>(Engine.OpenDataDirectory(Name, Path, KeepTablesOpen, true, true));
  // Records this open as the client's own. DoCloseDataDirectory gives back only opens recorded
  // here.
  R.Session.AddClientOpen(D);
  D->SetServerRights(Rights);
  R.BeginReply();
  R.Wire().PackValue<int32_t>(D->Handle());
  R.Wire().PackBoolean(D->ReadOnly());
  R.EndReply();
}

void DoCloseDataDirectory(const TRequest& R) {
  TDataDirectory& D = R.DataDirectory();
  // Statements hold uses of the same directory (see DoCreateStatement), so a close without a
  // recorded open is refused; it would otherwise give up a use that belongs to a statement. The
  // record goes first because the directory may not survive the close.
  if (!R.Session.RemoveClientOpen(&D)) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  R.Session.DataSession()->CloseDataDirectory(&D, true);
  R.EmptyReply();
}

void DoPassword(const TRequest& R, uint16_t Code) {
  TDataSession& Engine = *R.Session.DataSession();
  // This code carries no password, so nothing is unpacked for it.
  if (Code == REQUEST_DELALLPASSWORDS) {
    Engine.DeleteAllPasswords();
  } else {
    std::string Password;
    R.Wire().UnpackString(Password);
    if (Code == REQUEST_ADDPASSWORD)
      Engine.AddPassword(Password);
    else
      Engine.DeletePassword(Password);
    // A plain memset could be optimized away, since the string is not read again before it is
    // destroyed.
    explicit_bzero(Password.data(), Password.size());
  }
  R.EmptyReply();
}

void DoStartTransaction(const TRequest& R) {
  TDataDirectory& D = R.DataDirectory();
  // Clients before 4.06 send no table list: null is passed and nothing is logged, as for their SQL
  // transactions. From 4.06 on, an empty list is logged as a plain start and a list of two tables
  // as a restricted one.
  if (R.PeerVersion() < VersionTransactionList) {
    D.StartTransaction(true, nullptr);
  } else {
    const std::vector<std::string> Tables = R.UnpackTextList();
    D.StartTransaction(true, &Tables);
    R.Thread.LogInformation(Tables.empty() ? "Transaction started" : "Restricted transaction started");
  }
  R.EmptyReply();
}

void DoCommitTransaction(const TRequest& R) {
  TDataDirectory& D = R.DataDirectory();
  // The value is dropped but must still be read: ForceFlush is the next boolean, and would
  // otherwise take this one's value.
  R.Wire().UnpackBoolean();  // release locks: a commit always ends the transaction
  const bool ForceFlush = R.Wire().UnpackBoolean();
  D.CommitTransaction(ForceFlush, true, true);
  // Logged after the commit returns, so a commit that throws leaves no such entry.
  R.Thread.LogInformation("Transaction committed");
  R.EmptyReply();
}

void DoRollbackTransaction(const TRequest& R) {
  TDataDirectory& D = R.DataDirectory();
  D.RollbackTransaction(true);
  R.Thread.LogInformation("Transaction rolled back");
  R.EmptyReply();
}

// The engine confines backup files of a server's sessions to the allowed
// folders (the database's own by default).
void DoBackup(const TRequest& R) {
  TDataDirectory& D = R.DataDirectory();
  // The right is checked before the engine is given a file name, so a refused user causes no file
  // access here.
  R.Session.CheckRight(D, RightBackup);
  std::string Name, Description;
  R.Wire().UnpackString(Name);
  R.Wire().UnpackString(Description);
  const uint8_t Compression = R.Wire().UnpackValue<uint8_t>();
  const std::vector<std::string> Tables = R.UnpackTextList();
  const bool Progress = R.Wire().UnpackBoolean();
  const bool Log = R.Wire().UnpackBoolean();
  bool Result = false;
  {
    // The block ends before BeginReply, so the callbacks are off before the reply is built. Result
    // is declared outside it to outlive the block.
    TDirectoryCallbacks Callbacks(D, R.Thread, Progress, Log);
    Result = D.Backup(Name, Description, Compression, Tables, Progress, Log);
  }
  R.BeginReply();
  R.Wire().PackBoolean(Result);
  R.EndReply();
}

void DoBackupInfo(const TRequest& R) {
  TDataDirectory& D = R.DataDirectory();
  // Looking into a backup takes the restore right; the backup right alone is not enough.
  R.Session.CheckRight(D, RightRestore);
  std::string Name, Description;
  R.Wire().UnpackString(Name);
  TDateTime When = 0;
  std::vector<std::string> Tables;
  const bool Result = D.BackupInfo(Name, Description, When, Tables);
  R.BeginReply();
  // The description, time and tables follow even when Result is false, so the client reads one
  // fixed layout and must look at this flag first.
  R.Wire().PackBoolean(Result);
  R.Wire().PackString(Description);
  R.Wire().PackValue<double>(When);
  R.PackTextList(Tables);
  R.EndReply();
}

void DoRestore(const TRequest& R) {
  TDataDirectory& D = R.DataDirectory();
  R.Session.CheckRight(D, RightRestore);
  std::string Name;
  R.Wire().UnpackString(Name);
  const std::vector<std::string> Tables = R.UnpackTextList();
  const bool Progress = R.Wire().UnpackBoolean();
  const bool Log = R.Wire().UnpackBoolean();
  bool Result = false;
  {
    // Works as in DoBackup: the callbacks last just as long as the restore itself.
    TDirectoryCallbacks Callbacks(D, R.Thread, Progress, Log);
    Result = D.Restore(Name, Tables, Progress, Log);
  }
  R.BeginReply();
  R.Wire().PackBoolean(Result);
  R.EndReply();
}

void DoModifyUserPassword(const TRequest& R) {
  std::string User, Password;
  R.Wire().UnpackString(User);
  R.Wire().UnpackString(Password);
  // The name test comes first, so the configuration is asked to change no password but that of the
  // session's user. Another user's name and a refused change both end in the same error.
  const bool Changed =
      SameText(User, R.Session.UserName()) && R.Thread.Server().ServerConfiguration().ModifyUserPassword(User, Password);
  // Wiped before the check below, because raising the error would skip anything after it.
  explicit_bzero(Password.data(), Password.size());
  if (!Changed) DataEngine()->RaiseError(QORVEL_REMOTENOUSER, {.UserName = User});
  R.EmptyReply();
}

void DoGetNames(const TRequest& R, uint16_t Code) {
  TServerConfiguration& Configuration = R.Thread.Server().ServerConfiguration();
  std::vector<std::string> Names;
  // REQUEST_GETPROCNAMES takes the else branch. Either list is made for the session's user, not
  // for a name from the request.
  if (Code == REQUEST_GETDBNAMES)
    Configuration.GetDatabaseList(R.Session.UserName(), true, Names);
  else
    Configuration.GetProcedureList(R.Session.UserName(), true, Names);
  R.BeginReply();
  R.PackTextList(Names);
  R.EndReply();
}

void DoGetDatabaseUser(const TRequest& R) {
  std::string Database, User;
  R.Wire().UnpackString(Database);
  R.Wire().UnpackString(User);
  const std::string Own = R.Session.UserName();
  // Asking about another user fails before the database is looked up, so the answer does not tell
  // whether that database exists.
  if (!SameText(User, Own)) DataEngine()->RaiseError(QORVEL_REMOTENODBUSER, {.UserName = User, .DatabaseName = Database});
  TServerConfiguration& Configuration = R.Thread.Server().ServerConfiguration();
  std::string Description, Path;
  if (!Configuration.GetDatabase(Database, Description, Path))
    DataEngine()->RaiseError(QORVEL_REMOTENODB, {.DatabaseName = Database});
  uint32_t Rights = 0;
  if (!Configuration.GetDatabaseUser(Database, Own, Rights))
    DataEngine()->RaiseError(QORVEL_REMOTENODBUSER, {.UserName = User, .DatabaseName = Database});
  R.BeginReply();
  // The cast keeps the bits: with the top bit set, 0x80000000 travels as -2147483648, and the
  // client must read it back as unsigned.
  R.Wire().PackValue<int32_t>(static_cast<int32_t>(Rights));
  R.EndReply();
}

void DoServerText(const TRequest& R, const std::string& Text) {
  R.BeginReply();
  R.Wire().PackString(Text);
  R.EndReply();
}

void DoServerTime(const TRequest& R, TDateTime When) {
  R.BeginReply();
  R.Wire().PackValue<double>(When);
  R.EndReply();
}

}  // namespace

// True means the code belongs to this group and its handler returned; false means nothing was read
// or answered, so the caller can offer the request elsewhere. An error raised in a handler passes
// through to the caller.
bool ServeSessionRequest(const TRequest& R, uint16_t Code) {
  switch (Code) {
    case REQUEST_DELALLMEMTABLES: DoRemoveAllMemoryTables(R); return true;
    case REQUEST_GETTABLENAMES: DoGetTableNames(R); return true;
    case REQUEST_OPENDATADIR: DoOpenDataDirectory(R); return true;
    case REQUEST_CLOSEDATADIR: DoCloseDataDirectory(R); return true;
    case REQUEST_ADDPASSWORD:
    case REQUEST_DELPASSWORD:
    case REQUEST_DELALLPASSWORDS: DoPassword(R, Code); return true;
    case REQUEST_STARTTRANS: DoStartTransaction(R); return true;
    case REQUEST_COMMITTRANS: DoCommitTransaction(R); return true;
    case REQUEST_ROLLBACKTRANS: DoRollbackTransaction(R); return true;
    case REQUEST_BACKUP: DoBackup(R); return true;
    case REQUEST_BACKUPINFO: DoBackupInfo(R); return true;
    case REQUEST_RESTORE: DoRestore(R); return true;
    case RequestModifyUserPassword: DoModifyUserPassword(R); return true;
    case REQUEST_GETDBNAMES:
    case REQUEST_GETPROCNAMES: DoGetNames(R, Code); return true;
    case REQUEST_GETDBUSER: DoGetDatabaseUser(R); return true;
    case REQUEST_GETSERVERNAME: DoServerText(R, R.Thread.Server().Name()); return true;
    case REQUEST_GETSERVERDESC: DoServerText(R, R.Thread.Server().Description()); return true;
    case REQUEST_GETDATETIME: DoServerTime(R, Now()); return true;
    case REQUEST_GETUTCDATETIME: DoServerTime(R, R.Thread.Server().GetUTCDateTime()); return true;
    default: return false;
  }
}

}  // namespace qorvel
