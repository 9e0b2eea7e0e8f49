// The remote road of a statement: the server prepares and executes it with
// a statement of its own; the client keeps the server's handle and a
// client-side cursor on the server's result, and answers the server's
// progress, data-lost and log callbacks while a request runs.
#include <cstring>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "sql/dataquery.h"
#include "sql/querystatement.h"

namespace qorvel {

namespace {

// Server versions (x 10,000) from which a request or reply carries an item.
constexpr int64_t VersionTableName = 40100;
constexpr int64_t VersionParameterCount = 40300;  // carried above this one
constexpr int64_t VersionTransactionTables = 40600;
constexpr int64_t VersionPositionOffsets = 40900;
constexpr int64_t VersionPlan = 41100;
constexpr int64_t VersionLiveDatabaseHandle = 42400;

// Raises the code on which InRequest drops the connection, so use it only for a reply whose
// contents do not fit the expected layout.
[[noreturn]] void RaiseReplyError() { DataEngine()->RaiseError(QORVEL_UNCOMPRESS, {}); }

}  // namespace

// ---- Framing, forwarded to the session ------------------------------------------

void TQueryStatement::StartRemoteRequest() { DataSession()->StartRemoteRequest(); }
void TQueryStatement::EndRemoteRequest() { DataSession()->EndRemoteRequest(); }
void TQueryStatement::CheckForConnection() { DataSession()->CheckForConnection(true); }
void TQueryStatement::SetRequestCode(uint16_t Code) { DataSession()->SetRequestCode(Code); }
void TQueryStatement::BeginPack() { DataSession()->BeginPack(); }
void TQueryStatement::Pack(const void* Buffer, int32_t Size) { DataSession()->Pack(Buffer, Size); }
void TQueryStatement::PackString(const std::string& Value) { DataSession()->PackString(Value); }
void TQueryStatement::EndPack() { DataSession()->EndPack(); }
void TQueryStatement::Send() { DataSession()->Send(); }
void TQueryStatement::CheckForException() { DataSession()->CheckForException(); }
// Returns once the final reply is in, but does not look at the error it may carry: callers run
// CheckForException before they unpack anything.
void TQueryStatement::SendReceive() {
  Send();
  Receive();
}

// Every item has exactly the width asked for; anything else is a reply out
// of step.
void TQueryStatement::Unpack(void* Buffer, int32_t Size) {
  if (DataSession()->Unpack(Buffer, Size) != Size) RaiseReplyError();
}
void TQueryStatement::UnpackString(std::string& Value) { DataSession()->UnpackString(Value); }

void TQueryStatement::PackParameters(uint16_t ParamCount, const TFieldDefinition* const* ParamDefinitions,
                                     const uint8_t* RecordBuffer) {
  DataSession()->PackParameters(ParamCount, ParamDefinitions, RecordBuffer);
}

// Reads messages until one is not a callback; that one is the reply to the request, left for the
// caller to unpack. Each callback's items are taken out in the order the server packed them, and
// before the application's handler runs.
void TQueryStatement::Receive() {
  TDataSession* Session = DataSession();
  TWireMessage& Wire = Session->Wire();
  for (;;) {
    uint16_t CallbackType = 0;
    Session->Receive(CallbackType);
    if (Session->GetResultCode() != QORVEL_REMOTECALLBACK) return;
    switch (CallbackType) {
      case cbProgress: {
        const uint16_t Percent = Wire.UnpackValue<uint16_t>();
        Session->CallDuringExchange([&] { DoProgress(Percent); });
        break;
      }
      case cbAbortProgress: {
        const uint16_t Percent = Wire.UnpackValue<uint16_t>();
        // The flag arrives with the server's own value, which the handler may change.
        bool Abort = Wire.UnpackBoolean();
        Session->CallDuringExchange([&] { DoAbortProgress(Percent, Abort); });
        // This callback is a question, so an answer goes out before the loop receives again.
        // Progress and log messages only inform and get none.
        SetRequestCode(REQUEST_CALLBACKRESPONSE);
        BeginPack();
        Wire.PackBoolean(Abort);
        EndPack();
        Send();
        break;
      }
      case cbSteppedProgress: {
        std::string Step;
        UnpackString(Step);
        const uint16_t Percent = Wire.UnpackValue<uint16_t>();
        Session->CallDuringExchange([&] { DoSteppedProgress(Step, Percent); });
        break;
      }
      case cbLog: {
        std::string Message;
        UnpackString(Message);
        Session->CallDuringExchange([&] { DoLog(Message); });
        break;
      }
      case cbDataLost: {
        const uint8_t Cause = Wire.UnpackValue<uint8_t>();
        std::string Context;
        UnpackString(Context);
        // Both flags start from the server's values and go back in the same order, Continue before
        // StopAsking.
        bool Continue = Wire.UnpackBoolean();
        bool StopAsking = Wire.UnpackBoolean();
        Session->CallDuringExchange([&] { DoDataLost(Cause, Context, Continue, StopAsking); });
        SetRequestCode(REQUEST_CALLBACKRESPONSE);
        BeginPack();
        Wire.PackBoolean(Continue);
        Wire.PackBoolean(StopAsking);
        EndPack();
        Send();
        break;
      }
      default:
        return;
    }
  }
}

// ---- Requests ----------------------------------------------------------------------------

namespace {
// The remote-request bracket: ended also when the request fails. A reply
// out of step with its own sizes leaves a stream that cannot be trusted
// any further: the connection goes (the next request reconnects).
template <typename F>
void InRequest(TQueryStatement* Statement, TDataSession* Session, F&& Body) {
  (void)Statement;
  // Outside the try block: a request that fails to start is not ended.
  Session->StartRemoteRequest();
  try {
    Body();
  } catch (const EQORVELEngineError& E) {
    // Disconnects while the request is still open, then ends it as on the other paths.
    if (E.ErrorCode == QORVEL_UNCOMPRESS || E.ErrorCode == QORVEL_HEADERCORRUPT) Session->Disconnect();
    Session->EndRemoteRequest();
    throw;
  } catch (...) {
    // Covers errors of other types, such as one thrown by an application's callback handler.
    Session->EndRemoteRequest();
    throw;
  }
  Session->EndRemoteRequest();
}
}  // namespace

void TQueryStatement::RemoteCreate() {
  InRequest(this, DataSession(), [&] {
    CheckForConnection();
    SetRequestCode(REQUEST_CREATESTMT);
    BeginPack();
    DataSession()->Wire().PackValue<int32_t>(FDataDirectory->FRemoteID);
    EndPack();
    SendReceive();
    CheckForException();
    // Taken only after the error check, so a refused request leaves the handle as it was. At 0,
    // RemoteReset has nothing to free on the server.
    Unpack(&FRemoteID, 4);
  });
}

void TQueryStatement::RemoteReset() {
  // Zero means that the server holds no statement for this one; a repeated reset sends no request
  // and goes straight to the result table.
  if (FRemoteID != 0) {
    try {
      InRequest(this, DataSession(), [&] {
        CheckForConnection();
        SetRequestCode(REQUEST_FREESTMT);
        BeginPack();
        DataSession()->Wire().PackValue<int32_t>(FRemoteID);
        EndPack();
        SendReceive();
        CheckForException();
      });
    } catch (...) {
      // Freeing never fails: the result table then stays open.
      return;
    }
    // The server may hand the freed handle to another statement: this one
    // never names it again.
    FRemoteID = 0;
  }
  FreeRemoteResultTable();
}

// Sends the text and the wanted result options, then reads back what kind of statement it is.
// Request and reply both depend on the server's version: an item packed or unpacked for a version
// that lacks it would shift everything after it.
void TQueryStatement::RemotePrepareStatement(const char* SQLText, int32_t SQLLineOffset, int32_t SQLColumnOffset) {
  const int64_t Version = RemoteEngineVersion();
  InRequest(this, DataSession(), [&] {
    TWireMessage& Wire = DataSession()->Wire();
    CheckForConnection();
    SetRequestCode(REQUEST_PREPARESTMT);
    BeginPack();
    Wire.PackValue<int32_t>(FRemoteID);
    // The length counts bytes without the terminator: "SELECT 1" goes out as 8 followed by its
    // eight characters.
    const int32_t Length = static_cast<int32_t>(std::strlen(SQLText));
    Wire.PackValue<int32_t>(Length);
    Pack(SQLText, Length);
    Wire.PackBoolean(FWantLiveResult);
    Wire.PackValue<int32_t>(FMaxNumOfRows);
    if (Version >= VersionPositionOffsets) {
      Wire.PackValue<int32_t>(SQLLineOffset);
      Wire.PackValue<int32_t>(SQLColumnOffset);
    }
    EndPack();
    SendReceive();
    CheckForException();
    Unpack(&FStatementType, 1);
    FIsLiveResult = Wire.UnpackBoolean();
    FInplaceResult = Wire.UnpackBoolean();
    FSelectAllColumns = Wire.UnpackBoolean();
    // Strictly above: a server at exactly 40300 sends no count, and FParametersCount keeps its
    // value.
    if (Version > VersionParameterCount) Unpack(&FParametersCount, 4);
    // For a SELECT the rest of the reply describes the result, and CreateRemoteResultTable reads
    // it from here. The previous table goes first, because creating a new one overwrites both
    // pointers to it.
    if (FStatementType == qtSelect) {
      FreeRemoteResultTable();
      CreateRemoteResultTable();
    } else if (Version >= VersionTableName) {
      UnpackString(FTableName);
    } else {
      // An older server sends no name; clearing keeps the name of an earlier preparation from
      // showing up for this one.
      FTableName.clear();
    }
  });
}

// Runs the prepared statement on the server. The reply is read in a fixed order: time, row count,
// plan, cursor state for a SELECT, and table names for the start of a transaction. The transaction
// is mirrored only afterwards.
void TQueryStatement::RemoteExecuteStatement(TDataCursor*& ResultSet, uint16_t ParamCount,
                                             const TFieldDefinition* const* ParamDefinitions,
                                             const uint8_t* RecordBuffer, bool GenPlan, std::string& PlanText,
                                             bool SendProgress, bool SendDataLost, bool SendLog) {
  const int64_t Version = RemoteEngineVersion();
  // Declared outside the request because it is filled from the reply and used after the request
  // has ended.
  std::unique_ptr<std::vector<std::string>> Tables;
  InRequest(this, DataSession(), [&] {
    TWireMessage& Wire = DataSession()->Wire();
    CheckForConnection();
    SetRequestCode(REQUEST_EXECUTESTMT);
    BeginPack();
    Wire.PackValue<int32_t>(FRemoteID);
    PackParameters(ParamCount, ParamDefinitions, RecordBuffer);
    // These switches go as a group; a server below 41100 gets only the handle and the parameters.
    if (Version >= VersionPlan) {
      Wire.PackBoolean(GenPlan);
      Wire.PackBoolean(SendProgress);
      Wire.PackBoolean(SendDataLost);
      Wire.PackBoolean(SendLog);
    }
    EndPack();
    SendReceive();
    CheckForException();
    Unpack(&FExecutionTime, 8);
    Unpack(&FRowsAffected, 4);
    // A plan is in the reply only if it was asked for and the server knows plans. Otherwise
    // PlanText is left as the caller passed it.
    if (Version >= VersionPlan && GenPlan) {
      int32_t Length = 0;
      Unpack(&Length, 4);
      // Checked before the buffer is allocated: a length of 2000000000 with 300 bytes left in the
      // reply raises an error instead of reserving that much memory.
      if (Length < 0 || Length > DataSession()->RemainingReplySize()) RaiseReplyError();
      // The text is one item, present also when it is empty.
      std::string Plan(static_cast<size_t>(Length) + 1, '\0');
      Unpack(Plan.data(), Length);
      Plan.resize(static_cast<size_t>(Length));
      PlanText = std::move(Plan);
    }
    if (FStatementType == qtSelect) {
      // The cursor made at preparation is used again for each execution. The caller receives the
      // statement's own pointer and must not delete it: FreeRemoteResultTable does that on a reset
      // or when another SELECT is prepared.
      ResetRemoteResultTable();
      ResultSet = FRemoteResultTable;
    } else {
      ResultSet = nullptr;
    }
    if (FStatementType == qtStartTransaction && Version >= VersionTransactionTables) {
      int32_t Count = 0;
      Unpack(&Count, 4);
      // Each name is reckoned at four bytes or more: with 100 bytes left, a count of 26 is refused
      // before the loop starts.
      if (Count < 0 || Count > DataSession()->RemainingReplySize() / 4) RaiseReplyError();
      // With no names Tables stays null, so StartTransaction gets a null pointer rather than an
      // empty list.
      if (Count > 0) {
        Tables = std::make_unique<std::vector<std::string>>();
        for (int32_t I = 0; I < Count; ++I) {
          std::string Name;
          UnpackString(Name);
          Tables->push_back(std::move(Name));
        }
      }
    }
  });
  // The client's database object mirrors the transaction without asking
  // the server again.
  switch (FStatementType) {
    // Reached only when the request succeeded, since InRequest throws the error on; a failed
    // request leaves the client's transaction state alone. Each case first tests that state, so a
    // database object already in it is not changed twice.
    case qtStartTransaction:
      if (!FDataDirectory->InTransaction()) FDataDirectory->StartTransaction(true, Tables.get());
      break;
    case qtRollback:
      if (FDataDirectory->InTransaction()) FDataDirectory->RollbackTransaction(true);
      break;
    case qtCommit:
      if (FDataDirectory->InTransaction()) FDataDirectory->CommitTransaction(false, true, true);
      break;
    default:
      break;
  }
}

// The server writes the table from its own result, named by the statement's handle, so no rows are
// sent from here. Progress callbacks are answered inside SendReceive, and beyond the error check
// nothing is read from the reply.
void TQueryStatement::RemoteSaveResultToTable(const std::string& NewDataDirectoryName,
                                              const std::string& NewTableName, bool SendProgress) {
  InRequest(this, DataSession(), [&] {
    TWireMessage& Wire = DataSession()->Wire();
    CheckForConnection();
    SetRequestCode(REQUEST_SAVERESULT);
    BeginPack();
    Wire.PackValue<int32_t>(FRemoteID);
    PackString(NewDataDirectoryName);
    PackString(NewTableName);
    Wire.PackBoolean(SendProgress);
    EndPack();
    SendReceive();
    CheckForException();
  });
}

// ---- The result cursor ---------------------------------------------------------------------

void TQueryStatement::CreateRemoteResultTable() {
  TDataSession* Session = DataSession();
  int32_t DatabaseHandle = 0;
  if (!FIsLiveResult) {
    // A result that is not live has no database name in the reply; it is placed under this fixed
    // name.
    FRemoteResultDataDirectoryName = "Remote_Query";
  } else {
    UnpackString(FRemoteResultDataDirectoryName);
    if (RemoteEngineVersion() >= VersionLiveDatabaseHandle) Unpack(&DatabaseHandle, 4);
  }
  // Kept in the member at once: if a later step throws, FreeRemoteResultTable can still close the
  // database.
  FRemoteResultDataDirectory =
      static_cast<TDataDirectory*>(Session->OpenDataDirectory(FRemoteResultDataDirectoryName, "", false, true, false));
  // A handle already known is kept. With 0 here and 17 in the reply the object takes 17; with 5
  // here it stays at 5.
  if (FIsLiveResult && FRemoteResultDataDirectory->FRemoteID == 0) FRemoteResultDataDirectory->FRemoteID = DatabaseHandle;
  // Owned locally until every item is unpacked, so an error on the way deletes the cursor and
  // leaves FRemoteResultTable null.
  auto Cursor = std::make_unique<TDataCursor>(FRemoteResultDataDirectory, true);
  Cursor->UnpackResultSetInfo();
  Cursor->OpenCursor(true, false);
  if (FIsLiveResult) {
    // When all columns are selected the default mapping serves and no field list is read;
    // otherwise the list follows in the reply.
    if (FSelectAllColumns)
      Cursor->SetDefaultFieldMapping();
    else
      Cursor->UnpackResultSetFields();
  }
  FRemoteResultTable = Cursor.release();
}

void TQueryStatement::ResetRemoteResultTable() {
  if (!FRemoteResultTable) return;
  // Blobs, filters and the range of the previous execution are dropped first, so they do not apply
  // to the new rows whose cursor state is read last.
  FRemoteResultTable->FreeAllBlobs(true, true);
  FRemoteResultTable->DropFilter(0, true);
  FRemoteResultTable->SetFiltersInEffect(false);
  FRemoteResultTable->SetRangeInEffect(false);
  FRemoteResultTable->UnpackCursorInfo();
}

// The cursor is closed before the database it was built on. Both pointers are cleared, so a second
// call does nothing.
void TQueryStatement::FreeRemoteResultTable() {
  if (FRemoteResultTable) {
    FRemoteResultTable->CloseCursor(true);
    delete FRemoteResultTable;
    FRemoteResultTable = nullptr;
  }
  // Tested separately from the cursor, because a creation that failed halfway leaves a database
  // without one.
  if (FRemoteResultDataDirectory) {
    DataSession()->CloseDataDirectory(FRemoteResultDataDirectory, true);
    FRemoteResultDataDirectory = nullptr;
  }
}

}  // namespace qorvel
