// The engine's callbacks turned into application events.
#include "components/engineevents.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "components/database.h"
#include "components/session.h"
#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/enginememory.h"
#include "engine/errors.h"
#include "foundation/convert.h"
#include "foundation/datatypes.h"
#include "foundation/numbers.h"
#include "foundation/records.h"
#include "host/datetime.h"
#include "host/sysutils.h"
#include "storage/datadirectory.h"

namespace qorvel {

namespace {

// Given to CallHandler for exceptions from the start, commit and rollback handlers. Record
// triggers use QORVEL_TRIGGERERROR instead.
constexpr uint16_t TransactionTriggerError = 11315;
// The code under which CallHandler reports an exception from the SQL trigger.
constexpr uint16_t SQLTriggerError = 11316;
// Days from the engine's time-stamp origin to the host framework's date origin.
constexpr double TimeStampDateDelta = 693594;
// Room for the longest accepted text and its terminating zero. Custom function results other than
// BLOBs and overlong strings are converted inside a buffer of this size.
constexpr size_t NativeResultRoom = MaxCustomFunctionText + 1;

// Relies on the callbacks being installed with a TQORVELEngineEvents pointer as client data; the
// cast cannot check that. Where client data is set to null, the callback is set to null with it.
TQORVELEngineEvents& Events(void* ClientData) { return *static_cast<TQORVELEngineEvents*>(ClientData); }

// A null database gives an empty name, so an error context can be built even when the engine
// passes no database.
std::string DatabaseNameOf(TDataDirectory* Database) {
  return Database != nullptr ? std::string(Database->ProperDataDirectoryName()) : std::string();
}

// A handler's exception that is not an engine error becomes the given
// engine error carrying its message; engine errors pass unchanged.
template <typename F>
void CallHandler(F&& Handler, uint16_t ErrorCode, const std::function<TErrorContext(const std::string&)>& Context) {
  // The clauses are tried in order, so the two exceptions that pass unchanged stand before the
  // general one. Something thrown that does not derive from std::exception matches none of them
  // and leaves as it is.
  try {
    Handler();
  } catch (const EQORVELEngineError&) {
    // A bare throw keeps the original object with its dynamic type and code; throwing a named copy
    // could slice it.
    throw;
  } catch (const EAbort&) {
    // An abort is a request to stop quietly, so it must not be turned into an engine error with a
    // message.
    throw;
  } catch (const std::exception& E) {
    // The host framework's exceptions have their text in Message(); for others what() is used. The
    // context is built only here, so a handler that succeeds costs no error preparation.
    const auto* X = dynamic_cast<const Exception*>(&E);
    DataEngine()->RaiseError(ErrorCode, Context(X != nullptr ? X->Message() : std::string(E.what())));
  }
}

// Returns a reference to the member, not a copy, and the result may be an empty handler, which the
// caller has to test. A type outside the five named cases gets the after-delete handler.
const TTriggerEvent& TriggerHandler(TQORVELEngineEvents& Ev, uint8_t TriggerType) {
  switch (TriggerType) {
    case TriggerBeforeInsert: return Ev.BeforeInsertTrigger;
    case TriggerAfterInsert: return Ev.AfterInsertTrigger;
    case TriggerBeforeUpdate: return Ev.BeforeUpdateTrigger;
    case TriggerAfterUpdate: return Ev.AfterUpdateTrigger;
    case TriggerBeforeDelete: return Ev.BeforeDeleteTrigger;
    default: return Ev.AfterDeleteTrigger;
  }
}

// Field positions count from 1 up to and including the field count. Positions without a definition
// are skipped, and the first BLOB field ends the search.
bool CursorHasBlobs(TDataCursor& Cursor) {
  for (uint16_t Pos = 1; Pos <= Cursor.GetPhysicalFieldCount(); ++Pos) {
    const TFieldDefinition* D = Cursor.GetPhysicalFieldDefinitionByPos(Pos);
    if (D != nullptr && D->DataType == QORVEL_BLOB) return true;
  }
  return false;
}

}  // namespace

// Guards the cast from the engine's byte: 1 and 22 become the enum values with those numbers,
// while 0 and 23 give stUnknown.
TSQLStatementType SQLStatementTypeOf(uint8_t Kind) {
  return Kind >= 1 && Kind <= 22 ? TSQLStatementType(Kind) : TSQLStatementType::stUnknown;
}

// Creating the object already connects it to the engine, with its own address as client data, so
// it must stay at that address until the destructor has taken the callbacks out again.
TQORVELEngineEvents::TQORVELEngineEvents() { SetPermanentCallbacks(true); }

TQORVELEngineEvents::~TQORVELEngineEvents() {
  // The engine object may already be gone at process exit.
  if (EngineInstance()->FHandle == nullptr) return;
  // Clear removes the hooks that exist only while a handler is assigned, and the next call removes
  // the permanent callbacks. After both, none of the callbacks installed here refers to this
  // object any longer. Both go through DataEngine(), hence the early return above when the handle
  // is gone.
  Clear();
  SetPermanentCallbacks(false);
}

// Installs or removes the callbacks that stay in place whether or not a handler is assigned; the
// functions behind them test their handler on each call. Installing and removing share these
// lines, so a callback added here is also taken out by the destructor.
void TQORVELEngineEvents::SetPermanentCallbacks(bool Install) {
  TDataEngine* E = DataEngine();
  void* C = Install ? this : nullptr;
  E->SetGetCustomFunctionsCallback(C, Install ? &DoGetFunctions : nullptr);
  E->SetTriggerCallback(C, Install ? &DoTrigger : nullptr);
  E->SetErrorCallback(C, Install ? &DoError : nullptr);
  E->SetTransactionTriggerCallback(C, Install ? &DoTransactionTrigger : nullptr);
  E->SetSQLTriggerCallback(C, Install ? &DoSQLTrigger : nullptr);
  E->SetServerStartCallback(C, Install ? &DoServerStart : nullptr);
  E->SetServerStopCallback(C, Install ? &DoServerStop : nullptr);
  E->SetServerLogEventCallback(C, Install ? &DoServerLogEvent : nullptr);
  E->SetServerLogCountCallback(C, Install ? &DoServerLogCount : nullptr);
  E->SetServerLogRecordCallback(C, Install ? &DoServerLogRecord : nullptr);
  E->SetServerConnectCallback(C, Install ? &DoServerConnect : nullptr);
  E->SetServerReconnectCallback(C, Install ? &DoServerReconnect : nullptr);
  E->SetServerLoginCallback(C, Install ? &DoServerLogin : nullptr);
  E->SetServerLogoutCallback(C, Install ? &DoServerLogout : nullptr);
  E->SetServerDisconnectCallback(C, Install ? &DoServerDisconnect : nullptr);
  E->SetServerScheduledEventCallback(C, Install ? &DoServerScheduledEvent : nullptr);
  E->SetServerProcedureCallback(C, Install ? &DoServerProcedure : nullptr);
}

// A function-local static: the object is built, and the callbacks are installed, on the first
// call, and it is destroyed at process exit. Until something calls this function, the engine runs
// without these callbacks.
TQORVELEngineEvents& EngineEvents() {
  static TQORVELEngineEvents Events;
  return Events;
}

// The handlers behind permanent callbacks are simply emptied, since their callbacks test them. The
// hooks have to go through their setters, which also withdraw the callback from the engine.
// Declared custom functions in FFunctions are not touched.
void TQORVELEngineEvents::Clear() {
  BeforeInsertTrigger = AfterInsertTrigger = BeforeUpdateTrigger = AfterUpdateTrigger = BeforeDeleteTrigger =
      AfterDeleteTrigger = nullptr;
  OnInsertError = OnUpdateError = OnDeleteError = nullptr;
  StartTransactionTrigger = nullptr;
  CommitTrigger = RollbackTrigger = nullptr;
  SQLTrigger = nullptr;
  OnServerStart = OnServerStop = nullptr;
  OnServerLogEvent = nullptr;
  OnServerLogCount = nullptr;
  OnServerLogRecord = nullptr;
  OnServerConnect = nullptr;
  OnServerReconnect = nullptr;
  OnServerLogin = nullptr;
  OnServerLogout = nullptr;
  OnServerDisconnect = nullptr;
  OnServerScheduledEvent = nullptr;
  OnServerProcedure = nullptr;
  SetOnTextIndexFilter(nullptr);
  SetOnTextIndexTokenFilter(nullptr);
  SetOnCustomFunction(nullptr);
  SetOnCryptoInit(nullptr);
  SetOnEncryptBlock(nullptr);
  SetOnDecryptBlock(nullptr);
  SetOnCryptoReset(nullptr);
  SetOnCompress(nullptr);
  SetOnDecompress(nullptr);
}

// The engine is told of the filter only while a handler is assigned, so passing nullptr withdraws
// the callback together with its client data. The handler is stored first, so it is in place by
// the time the callback is installed.
void TQORVELEngineEvents::SetOnTextIndexFilter(TTextIndexFilterEvent Value) {
  FOnTextIndexFilter = std::move(Value);
  if (FOnTextIndexFilter)
    DataEngine()->SetTextIndexFilterCallback(this, &DoTextIndexFilter);
  else
    DataEngine()->SetTextIndexFilterCallback(nullptr, nullptr);
}

// Follows the same install and withdraw rule as the text filter, for single tokens.
void TQORVELEngineEvents::SetOnTextIndexTokenFilter(TTextIndexTokenFilterEvent Value) {
  FOnTextIndexTokenFilter = std::move(Value);
  if (FOnTextIndexTokenFilter)
    DataEngine()->SetTextIndexTokenFilterCallback(this, &DoTextIndexTokenFilter);
  else
    DataEngine()->SetTextIndexTokenFilterCallback(nullptr, nullptr);
}

// Controls only the calls. The declarations of the functions are supplied separately by
// DoGetFunctions, through a callback that stays installed even when no handler is assigned here.
void TQORVELEngineEvents::SetOnCustomFunction(TCustomFunctionEvent Value) {
  FOnCustomFunction = std::move(Value);
  if (FOnCustomFunction)
    DataEngine()->SetCustomFunctionCallback(this, &DoCustomFunction);
  else
    DataEngine()->SetCustomFunctionCallback(nullptr, nullptr);
}

// Each hook is installed with the events as client data while its handler
// is assigned; cleared, the engine's default (Blowfish, zlib) applies again.
void TQORVELEngineEvents::SetOnCryptoInit(TCryptoInitEvent Value) {
  FOnCryptoInit = std::move(Value);
  if (!FOnCryptoInit) return DataEngine()->SetCryptoInitCallback(nullptr, nullptr);
  // The lambda captures nothing, as it must to convert to a plain function pointer; the object
  // reaches it through the client data.
  DataEngine()->SetCryptoInitCallback(this, [](void* C, const void* Key, int32_t KeyLen, void*& OutData,
                                               int32_t& OutDataBytes) {
    // Called without testing the handler, unlike in the Do functions, since this lambda is
    // installed only when the handler is set. OutData and OutDataBytes are references, so what the
    // handler stores there goes straight to the engine.
    Events(C).FOnCryptoInit(*EngineInstance(), Key, KeyLen, OutData, OutDataBytes);
    return true;
  });
}

// Data and Block are handed on as raw pointers without a length, so the handler has to know the
// block size itself.
void TQORVELEngineEvents::SetOnEncryptBlock(TCryptoBlockEvent Value) {
  FOnEncryptBlock = std::move(Value);
  if (!FOnEncryptBlock) return DataEngine()->SetEncryptBlockCallback(nullptr, nullptr);
  DataEngine()->SetEncryptBlockCallback(this, [](void* C, void* Data, void* Block) {
    Events(C).FOnEncryptBlock(*EngineInstance(), Data, Block);
    return true;
  });
}

// Set independently of the encrypting hook: assigning only one of the two leaves the other
// direction with the engine's default, and data written by one would then be read by a different
// method.
void TQORVELEngineEvents::SetOnDecryptBlock(TCryptoBlockEvent Value) {
  FOnDecryptBlock = std::move(Value);
  if (!FOnDecryptBlock) return DataEngine()->SetDecryptBlockCallback(nullptr, nullptr);
  DataEngine()->SetDecryptBlockCallback(this, [](void* C, void* Data, void* Block) {
    Events(C).FOnDecryptBlock(*EngineInstance(), Data, Block);
    return true;
  });
}

// Passes the handler the Data pointer that the engine supplies for the reset; nothing is freed on
// this side.
void TQORVELEngineEvents::SetOnCryptoReset(TCryptoResetEvent Value) {
  FOnCryptoReset = std::move(Value);
  if (!FOnCryptoReset) return DataEngine()->SetCryptoResetCallback(nullptr, nullptr);
  DataEngine()->SetCryptoResetCallback(this, [](void* C, void* Data) {
    Events(C).FOnCryptoReset(*EngineInstance(), Data);
    return true;
  });
}

// The result travels through the references Out and OutBytes. The callback reports true whatever
// the handler did, so a handler signals failure by throwing.
void TQORVELEngineEvents::SetOnCompress(TCompressEvent Value) {
  FOnCompress = std::move(Value);
  if (!FOnCompress) return DataEngine()->SetCompressCallback(nullptr, nullptr);
  DataEngine()->SetCompressCallback(this, [](void* C, const void* In, int32_t InBytes, uint8_t Level, void*& Out,
                                             int32_t& OutBytes) {
    Events(C).FOnCompress(*EngineInstance(), In, InBytes, Level, Out, OutBytes);
    return true;
  });
}

// The counterpart of the compress hook, without a level. Both should be assigned together, since
// the engine's default would otherwise meet data in the handler's format.
void TQORVELEngineEvents::SetOnDecompress(TDecompressEvent Value) {
  FOnDecompress = std::move(Value);
  if (!FOnDecompress) return DataEngine()->SetDecompressCallback(nullptr, nullptr);
  DataEngine()->SetDecompressCallback(this, [](void* C, const void* In, int32_t InBytes, void*& Out,
                                               int32_t& OutBytes) {
    Events(C).FOnDecompress(*EngineInstance(), In, InBytes, Out, OutBytes);
    return true;
  });
}

// One record object is kept with the cursor and reused. That is more than a saving: its edit mode
// has to survive from a before trigger to the error callback or the after trigger of the same
// write.
TQORVELRecord& TQORVELEngineEvents::RecordObjectOf(TDataCursor& Cursor) {
  if (auto* R = dynamic_cast<TQORVELRecord*>(Cursor.CallbackRecordObject())) return *R;
  auto R = std::make_unique<TQORVELRecord>();
  TQORVELRecord& Ref = *R;
  // The cursor takes over ownership here. The reference taken beforehand stays valid, because
  // moving the unique_ptr does not move the object it points to.
  Cursor.SetCallbackRecordObject(std::move(R));
  return Ref;
}

// Gives handlers a component session for an engine session, creating it on first need. The engine
// session owns the wrapper, so callers get a plain pointer that they must not delete. Null in
// gives null out.
TQORVELSession* TQORVELEngineEvents::SessionObjectOf(TDataSession* DataSession) {
  if (DataSession == nullptr) return nullptr;
  if (auto* S = dynamic_cast<TQORVELSession*>(DataSession->FCallbackSessionObject.get())) return S;
  // The wrapper must not take over the password question of the component
  // that owns the engine session.
  void* const PasswordClientData = DataSession->FPasswordClientData;
  const pPasswordCallback PasswordCallback = DataSession->FPasswordCallback;
  auto S = std::make_unique<TQORVELSession>(nullptr);
  S->SetHandle(DataSession);
  // SetHandle comes between saving and restoring on purpose: attaching the wrapper replaces the
  // password callback, and this puts the owner's callback and client data back.
  DataSession->SetPasswordCallback(PasswordClientData, PasswordCallback);
  TQORVELSession* Ref = S.get();
  DataSession->FCallbackSessionObject = std::move(S);
  return Ref;
}

// Works like SessionObjectOf, with the wrapper stored in the engine database. Building it also
// creates the session wrapper if there is none yet. A null directory gives null, which handlers
// then receive as their database.
TQORVELDatabase* TQORVELEngineEvents::DatabaseObjectOf(TDataSession* DataSession, TDataDirectory* DataDirectory) {
  if (DataDirectory == nullptr) return nullptr;
  if (auto* D = dynamic_cast<TQORVELDatabase*>(DataDirectory->CallbackDatabaseObject())) return D;
  // Owned by the session wrapper as well as kept with the engine database:
  // the engine session resets its databases (freeing their wrappers, which
  // leave their owner) before it frees its own wrapper.
  auto D = std::make_unique<TQORVELDatabase>(SessionObjectOf(DataSession));
  D->SetHandle(DataDirectory);
  TQORVELDatabase* Ref = D.get();
  DataDirectory->SetCallbackDatabaseObject(std::move(D));
  return Ref;
}

// Each of these texts has a length byte beside a field of fixed capacity, and a handler could set
// the length beyond the field. A length equal to the capacity passes and one more throws, with the
// field, the claimed length and the capacity in the message.
void TQORVELEngineEvents::CheckLogRecord(const TLogRecord& LogRecord) {
  const auto Check = [](const char* Name, uint8_t Length, size_t Capacity) {
    if (Length > Capacity)
      throw EDatabaseError(std::string("The server log record's ") + Name + " claims " + std::to_string(Length) +
                           " characters; its field holds " + std::to_string(Capacity));
  };
  Check("text", LogRecord.Text.Len, LogRecord.Text.Capacity);
  Check("client address", LogRecord.ClientAddress.Len, LogRecord.ClientAddress.Capacity);
  Check("client user", LogRecord.ClientUser.Len, LogRecord.ClientUser.Capacity);
  Check("request name", LogRecord.ClientRequestName.Len, LogRecord.ClientRequestName.Capacity);
}

// -- Record triggers and write errors ------------------------------------------------------

bool TQORVELEngineEvents::DoTrigger(void* ClientData, uint8_t TriggerType, TDataSession* DataSession,
                                    TDataDirectory* DataDirectory, TDataCursor* DataCursor, int32_t RecordNumber,
                                    uint8_t* RecordBuffer, uint8_t* OldRecordBuffer) {
  // A write passes here before and after it is carried out. The before stage opens the record for
  // changes and leaves it open on success; the after stage closes it. If the write fails in
  // between, DoError continues with the same open record.
  TQORVELEngineEvents& Ev = Events(ClientData);
  if (!Ev.BeforeInsertTrigger && !Ev.AfterInsertTrigger && !Ev.BeforeUpdateTrigger && !Ev.AfterUpdateTrigger &&
      !Ev.BeforeDeleteTrigger && !Ev.AfterDeleteTrigger)
    return true;
  // The record object is kept with the cursor, so without one there is nothing to show a handler.
  if (DataCursor == nullptr) return true;
  TQORVELSession* Session = SessionObjectOf(DataSession);
  TQORVELDatabase* Database = DatabaseObjectOf(DataSession, DataDirectory);
  TQORVELRecord& Record = RecordObjectOf(*DataCursor);
  const std::string TableName = DataCursor->GetProperTableName();
  // Captures by reference, which is fine because it is used only during this call.
  const auto Context = [&](const std::string& Message) {
    TErrorContext C;
    C.TableName = TableName;
    C.Message = Message;
    return C;
  };
  // The old image's BLOB values are copied so that handlers can read them.
  if ((TriggerType == TriggerBeforeUpdate && (Ev.BeforeUpdateTrigger || Ev.AfterUpdateTrigger)) ||
      (TriggerType == TriggerBeforeDelete && (Ev.BeforeDeleteTrigger || Ev.AfterDeleteTrigger))) {
    // Done in the before stage even if only the after handler is assigned, since that handler
    // reads the old image as well. Tables without BLOB fields, and calls without an old buffer,
    // skip the copying.
    if (OldRecordBuffer != nullptr && CursorHasBlobs(*DataCursor)) DataCursor->CreateBlobCopies(OldRecordBuffer, true);
  }
  const TTriggerEvent& Handler = TriggerHandler(Ev, TriggerType);
  const bool Before =
      TriggerType == TriggerBeforeInsert || TriggerType == TriggerBeforeUpdate || TriggerType == TriggerBeforeDelete;
  if (Before) {
    if (!Handler) return true;
    // A retried write keeps the record object in edit mode with the error
    // handler's changes.
    if (!Record.Updating()) {
      // A write that starts fresh binds the record object to the current buffers and then allows
      // changes, so that the handler's assignments reach the record about to be written.
      Record.Initialize(DataCursor, RecordNumber, RecordBuffer, OldRecordBuffer, true);
      Record.StartUpdateableTrigger();
    }
    try {
      CallHandler([&] { Handler(*EngineInstance(), Session, Database, TableName, Record); },
                  QORVEL_TRIGGERERROR, Context);
    } catch (...) {
      // The exception stops this write, so the record must not stay open. Otherwise the next write
      // on the cursor would take it for a retry, skip Initialize and show its handler the old
      // record.
      Record.EndUpdateableTrigger();
      throw;
    }
    // Returns with the record still in edit mode; the after stage or DoError ends it.
    return true;
  }
  // Ends the edit mode of the before stage even when no after handler is assigned, so the next
  // write begins with a fresh Initialize.
  Record.EndUpdateableTrigger();
  if (!Handler) return true;
  // Bound again to the buffers of the finished write, but without StartUpdateableTrigger: an after
  // handler looks at the record and is not given it for changes.
  Record.Initialize(DataCursor, RecordNumber, RecordBuffer, OldRecordBuffer, true);
  CallHandler([&] { Handler(*EngineInstance(), Session, Database, TableName, Record); },
              QORVEL_TRIGGERERROR, Context);
  return true;
}

bool TQORVELEngineEvents::DoError(void* ClientData, uint8_t ErrorType, TDataSession* DataSession,
                                  TDataDirectory* DataDirectory, TDataCursor* DataCursor, int32_t RecordNumber,
                                  uint8_t* RecordBuffer, const std::exception& E, uint8_t& Response) {
  // Lets the application decide what happens to a failed insert, update or delete: it sees the
  // record, may change it and answers through Action.
  TQORVELEngineEvents& Ev = Events(ClientData);
  // Set before anything else, so that the early returns below leave the write failing as if no
  // handler existed.
  Response = ErrorResponseFail;
  if ((!Ev.OnInsertError && !Ev.OnUpdateError && !Ev.OnDeleteError) || DataCursor == nullptr) return true;
  // A pointer instead of a copy of the handler; an error type other than the three gives null and
  // keeps the failure response.
  const TErrorEvent* Handler = ErrorType == ErrorTypeInsert   ? &Ev.OnInsertError
                               : ErrorType == ErrorTypeUpdate ? &Ev.OnUpdateError
                               : ErrorType == ErrorTypeDelete ? &Ev.OnDeleteError
                                                              : nullptr;
  if (Handler == nullptr || !*Handler) return true;
  TQORVELSession* Session = SessionObjectOf(DataSession);
  TQORVELDatabase* Database = DatabaseObjectOf(DataSession, DataDirectory);
  TQORVELRecord& Record = RecordObjectOf(*DataCursor);
  // If a before trigger has already opened the record, it is left alone, so the changes made there
  // remain visible to this handler. Otherwise it is opened here, with the one available buffer
  // serving as both new and old image.
  if (!Record.Updating()) {
    Record.Initialize(DataCursor, RecordNumber, RecordBuffer, RecordBuffer, true);
    Record.StartUpdateableTrigger();
  }
  // The answer that applies when the handler does not set one.
  TDataAction Action = TDataAction::daFail;
  try {
    (*Handler)(*EngineInstance(), Session, Database, DataCursor->GetProperTableName(), Record, E, Action);
  } catch (...) {
    // Exceptions are not wrapped by CallHandler here; they leave unchanged once edit mode has
    // ended.
    Record.EndUpdateableTrigger();
    throw;
  }
  // A plain cast, so the numbering of TDataAction has to agree with the engine's response bytes.
  Response = uint8_t(Action);
  // On a retry the record stays open. The before stage of DoTrigger then finds it updating and
  // skips Initialize, which would otherwise discard the corrections made by this handler.
  if (Action != TDataAction::daRetry) Record.EndUpdateableTrigger();
  return true;
}

// -- Transaction and SQL triggers ------------------------------------------------------------

bool TQORVELEngineEvents::DoTransactionTrigger(void* ClientData, uint8_t TriggerType, TDataSession* DataSession,
                                               TDataDirectory* DataDirectory,
                                               const std::vector<std::string>* Tables) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  // Leaves before the wrappers are created when no transaction handler is assigned.
  if (!Ev.StartTransactionTrigger && !Ev.CommitTrigger && !Ev.RollbackTrigger) return true;
  // The database name is looked up only if a handler fails and CallHandler asks for the context.
  const auto Context = [&](const std::string& Message) {
    TErrorContext C;
    C.DatabaseName = DatabaseNameOf(DataDirectory);
    C.Message = Message;
    return C;
  };
  TQORVELEngineInstance& Sender = *EngineInstance();
  TQORVELSession* Session = SessionObjectOf(DataSession);
  TQORVELDatabase* Database = DatabaseObjectOf(DataSession, DataDirectory);
  switch (TriggerType) {
    case TransactionTriggerStart:
      // Tested again one by one, since the check above passes as soon as one of the three is
      // assigned. Only the start handler receives the table list, as the pointer the engine
      // supplied.
      if (Ev.StartTransactionTrigger)
        CallHandler([&] { Ev.StartTransactionTrigger(Sender, Session, Database, Tables); },
                    TransactionTriggerError, Context);
      break;
    case TransactionTriggerCommit:
      if (Ev.CommitTrigger)
        CallHandler([&] { Ev.CommitTrigger(Sender, Session, Database); }, TransactionTriggerError, Context);
      break;
    case TransactionTriggerRollback:
      if (Ev.RollbackTrigger)
        CallHandler([&] { Ev.RollbackTrigger(Sender, Session, Database); }, TransactionTriggerError, Context);
      break;
    default: break;
  }
  return true;
}

// Reports a statement with its kind, text, execution time and affected rows. With no handler it
// returns before session and database wrappers are created.
bool TQORVELEngineEvents::DoSQLTrigger(void* ClientData, TDataSession* DataSession, TDataDirectory* DataDirectory,
                                       uint8_t StatementType, const std::string& SQL, double ExecutionTime,
                                       int32_t RowsAffected) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  if (!Ev.SQLTrigger) return true;
  const auto Context = [&](const std::string& Message) {
    TErrorContext C;
    C.DatabaseName = DatabaseNameOf(DataDirectory);
    C.Message = Message;
    return C;
  };
  TQORVELSession* Session = SessionObjectOf(DataSession);
  TQORVELDatabase* Database = DatabaseObjectOf(DataSession, DataDirectory);
  // The engine's byte is turned into the enum inside the guarded call, and a kind outside the
  // known range reaches the handler as stUnknown.
  CallHandler([&] {
    Ev.SQLTrigger(*EngineInstance(), Session, Database, SQLStatementTypeOf(StatementType), SQL,
                  ExecutionTime, RowsAffected);
  }, SQLTriggerError, Context);
  return true;
}

// -- Custom function declarations and the server's notices -------------------------------------

bool TQORVELEngineEvents::DoGetFunctions(void* ClientData, uint16_t& FunctionCount,
                                         TFunctionDefinitions& Definitions) {
  // Copies the declared functions into the engine's list and returns their number as the count, so
  // both come from one call and agree.
  FunctionCount = Events(ClientData).FFunctions.GetNativeBuffer(Definitions);
  return true;
}

// The server notices share this form: find the object, test the handler, call it. They do not go
// through CallHandler, so an exception from a handler leaves without a trigger error code.
void TQORVELEngineEvents::DoServerStart(void* ClientData) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  if (Ev.OnServerStart) Ev.OnServerStart(*EngineInstance());
}

void TQORVELEngineEvents::DoServerStop(void* ClientData) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  if (Ev.OnServerStop) Ev.OnServerStop(*EngineInstance());
}

void TQORVELEngineEvents::DoServerLogEvent(void* ClientData, const TDataLogRecord& LogRecord) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  if (Ev.OnServerLogEvent) Ev.OnServerLogEvent(*EngineInstance(), LogRecord);
}

// With no handler, or one that does not set Count, the answer is 0.
int32_t TQORVELEngineEvents::DoServerLogCount(void* ClientData) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  int32_t Count = 0;
  if (Ev.OnServerLogCount) Ev.OnServerLogCount(*EngineInstance(), Count);
  return Count;
}

// Without a handler the engine's record stays as it was passed in.
void TQORVELEngineEvents::DoServerLogRecord(void* ClientData, int32_t Number, TDataLogRecord& LogRecord) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  if (!Ev.OnServerLogRecord) return;
  // The handler fills a copy, so that a record it leaves with a text that
  // overruns its field never reaches the server's reply.
  TLogRecord Filled = LogRecord;
  Ev.OnServerLogRecord(*EngineInstance(), Number, Filled);
  // Must stand before the assignment: if a length is too large, the throw leaves the engine's
  // record untouched.
  CheckLogRecord(Filled);
  LogRecord = Filled;
}

// The handler may attach an object of its own to the connection. It goes back to the engine as the
// return value, null when nothing was set; the later connection notices take such an object as a
// parameter.
TObject* TQORVELEngineEvents::DoServerConnect(void* ClientData, bool IsEncrypted, const std::string& ConnectAddress) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  TObject* UserData = nullptr;
  if (Ev.OnServerConnect) Ev.OnServerConnect(*EngineInstance(), IsEncrypted, ConnectAddress, UserData);
  return UserData;
}

void TQORVELEngineEvents::DoServerReconnect(void* ClientData, bool IsEncrypted, const std::string& ConnectAddress,
                                            TObject* UserData) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  if (Ev.OnServerReconnect) Ev.OnServerReconnect(*EngineInstance(), IsEncrypted, ConnectAddress, UserData);
}

void TQORVELEngineEvents::DoServerLogin(void* ClientData, const std::string& UserName, TObject* UserData) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  if (Ev.OnServerLogin) Ev.OnServerLogin(*EngineInstance(), UserName, UserData);
}

// UserData is a reference here, unlike in the other notices, so the handler can replace the object
// or set it to null, for example after freeing it.
void TQORVELEngineEvents::DoServerLogout(void* ClientData, TObject*& UserData) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  if (Ev.OnServerLogout) Ev.OnServerLogout(*EngineInstance(), UserData);
}

void TQORVELEngineEvents::DoServerDisconnect(void* ClientData, TObject* UserData,
                                             const std::string& LastConnectAddress) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  if (Ev.OnServerDisconnect) Ev.OnServerDisconnect(*EngineInstance(), UserData, LastConnectAddress);
}

// Completed is the caller's variable and is not set here, so without a handler it keeps the value
// it came with.
void TQORVELEngineEvents::DoServerScheduledEvent(void* ClientData, const std::string& EventName, bool& Completed) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  if (Ev.OnServerScheduledEvent) Ev.OnServerScheduledEvent(*EngineInstance(), EventName, Completed);
}

// Runs a server procedure in the application. The incoming parameters are unpacked into the
// session wrapper's RemoteParams, the handler reads and changes that same collection, and its
// contents are packed again as the outgoing parameters.
void TQORVELEngineEvents::DoServerProcedure(void* ClientData, TDataSession* DataSession,
                                            const std::string& ProcedureName, uint16_t InParamCount,
                                            const TFieldDefinition* const* InParamDefinitions,
                                            const uint8_t* InRecordBuffer, uint16_t& OutParamCount,
                                            TParamDefinitionList& OutParamDefinitions,
                                            std::unique_ptr<uint8_t[]>& OutRecordBuffer, int32_t& OutBlobCount,
                                            TParamBlobList& OutBlobBuffers) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  // The outputs are emptied first, so an early return or an exception from the handler leaves no
  // results of an earlier call in them.
  OutParamCount = 0;
  OutParamDefinitions.clear();
  OutRecordBuffer.reset();
  OutBlobCount = 0;
  OutBlobBuffers.clear();
  if (!Ev.OnServerProcedure || DataSession == nullptr) return;
  // The dereference is sound because SessionObjectOf returns null only for a null session, which
  // the line above has ruled out.
  TQORVELSession& Session = *SessionObjectOf(DataSession);
  size_t RecordSize = 0;
  for (uint16_t I = 0; I < InParamCount; ++I) {
    const TFieldDefinition* D = InParamDefinitions[I];
    // Finds the end of the furthest slot, counting its leading null byte. Slots at offset 0 with 4
    // bytes and at offset 5 with 11 bytes end at 5 and 17, so the size is 17. Taking the maximum
    // makes the order of the definitions irrelevant.
    if (D != nullptr) RecordSize = std::max(RecordSize, size_t(D->Offset) + 1 + size_t(D->DataSize));
  }
  Session.RemoteParams().PutNativeBuffer(InParamCount, InParamDefinitions, InRecordBuffer, RecordSize);
  Ev.OnServerProcedure(*EngineInstance(), Session, ProcedureName);
  TNativeParamBuffer Out;
  const uint16_t Count = Session.RemoteParams().GetNativeBuffer(Out);
  // The engine's list owns its definitions one by one, so each is copied to the heap; the
  // originals go away with Out.
  for (const TFieldDefinition& D : Out.Definitions) OutParamDefinitions.push_back(std::make_unique<TFieldDefinition>(D));
  if (!Out.RecordBuffer.empty()) {
    // Not zeroed, since the copy below fills the whole size. With no record data the output stays
    // null.
    OutRecordBuffer.reset(new uint8_t[Out.RecordBuffer.size()]);
    std::memcpy(OutRecordBuffer.get(), Out.RecordBuffer.data(), Out.RecordBuffer.size());
  }
  // The record buffer's BLOB slots point into these buffers, which move
  // without their bytes moving.
  OutBlobCount = int32_t(Out.BlobBuffers.size());
  for (auto& B : Out.BlobBuffers) OutBlobBuffers.push_back(std::move(B));
  // Set last, so the count remains 0 if the copying above throws.
  OutParamCount = Count;
}

// -- Hooks -------------------------------------------------------------------------------------

bool TQORVELEngineEvents::DoTextIndexFilter(void* ClientData, const std::string& TableName,
                                            const std::string& FieldName, std::string& TextToIndex) {
  // The handler edits TextToIndex in place; without one the text is indexed as it came.
  TQORVELEngineEvents& Ev = Events(ClientData);
  if (Ev.FOnTextIndexFilter) Ev.FOnTextIndexFilter(*EngineInstance(), TableName, FieldName, TextToIndex);
  return true;
}

bool TQORVELEngineEvents::DoTextIndexTokenFilter(void* ClientData, const std::string& TableName,
                                                 const std::string& FieldName, const std::string& TextIndexToken,
                                                 bool& Include) {
  // Include arrives with the engine's decision and changes only if the handler sets it.
  TQORVELEngineEvents& Ev = Events(ClientData);
  if (Ev.FOnTextIndexTokenFilter)
    Ev.FOnTextIndexTokenFilter(*EngineInstance(), TableName, FieldName, TextIndexToken, Include);
  return true;
}

// Runs one custom function call: the arguments are unpacked into a temporary parameter list, the
// handler produces a Variant, and CustomFunctionResult turns that into a buffer of the type the
// engine expects.
bool TQORVELEngineEvents::DoCustomFunction(void* ClientData, const std::string& FunctionName, uint16_t InParamCount,
                                           const TFieldDefinition* const* InParamDefinitions,
                                           const uint8_t* InRecordBuffer, uint8_t ResultDataType,
                                           uint8_t ResultSubType, int32_t& ResultSize, void*& ResultBuffer) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  ResultSize = 0;
  ResultBuffer = nullptr;
  if (!Ev.FOnCustomFunction) return true;
  TQORVELParams Params;
  // The record buffer ends with the furthest slot (each slot is preceded by
  // its null byte).
  size_t RecordSize = 0;
  for (uint16_t I = 0; I < InParamCount; ++I) {
    const TFieldDefinition* D = InParamDefinitions[I];
    if (D != nullptr) RecordSize = std::max(RecordSize, size_t(D->Offset) + 1 + size_t(D->DataSize));
  }
  Params.PutNativeBuffer(InParamCount, InParamDefinitions, InRecordBuffer, RecordSize);
  // Starts as null, so a handler that does not know the function or sets nothing yields a null
  // result.
  Variant Result = Variant::Null();
  Ev.FOnCustomFunction(*EngineInstance(), FunctionName, Params, Result);
  CustomFunctionResult(FunctionName, Result, ResultDataType, ResultSubType, ResultSize, ResultBuffer);
  return true;
}

// A null buffer with size 0 stands for a null result; otherwise the engine memory allocated here
// is handed out through ResultBuffer. Texts for BLOBs and overlong strings are copied directly,
// while other values are written in their native form and converted to the declared type.
void TQORVELEngineEvents::CustomFunctionResult(const std::string& FunctionName, const Variant& Result,
                                               uint8_t ResultDataType, uint8_t ResultSubType, int32_t& ResultSize,
                                               void*& ResultBuffer) {
  ResultSize = 0;
  ResultBuffer = nullptr;
  if (Result.IsEmptyOrNull()) return;
  const bool IsText = Result.Type() == TVarType::varString;
  if (ResultDataType == QORVEL_BLOB || (ResultDataType == QORVEL_STRING && IsText &&
                                        Result.AsString().size() > MaxCustomFunctionText)) {
    // Reached without text only for a BLOB result, where a number or date has no BLOB form here
    // and so gives null.
    if (!IsText) return;
    const std::string Text = Result.AsString();
    // A memo and a long string carry their terminating zero.
    const bool Terminated = ResultDataType == QORVEL_STRING || ResultSubType == QORVEL_MEMO;
    // For the text abc, a memo or a long string takes 4 bytes and a BLOB of another subtype 3.
    const size_t Size = Text.size() + (Terminated ? 1 : 0);
    void* B = EngineAllocMem(Size);
    // Copies the characters only. The extra byte for the terminator is not written here, so it
    // depends on the allocation being zeroed.
    std::memcpy(B, Text.data(), Text.size());
    ResultBuffer = B;
    ResultSize = int32_t(Size);
    return;
  }
  // Every other value is converted in a fixed buffer: a text longer than it
  // is refused rather than cut or written past its end.
  if (IsText && Result.AsString().size() > MaxCustomFunctionText)
    throw EDatabaseError("The custom function '" + FunctionName + "' returned a text of " +
                         std::to_string(Result.AsString().size()) + " characters; at most " +
                         std::to_string(MaxCustomFunctionText) + " fit its result");
  // The trailing parentheses zero the buffer, which is what terminates a text copied into it.
  // Overlong texts for types other than strings and BLOBs have been refused just above, so what
  // follows fits.
  std::unique_ptr<uint8_t[]> Buffer(new uint8_t[NativeResultRoom]());
  uint8_t SourceType = 0;
  uint16_t SourceSize = 0;
  switch (Result.Type()) {
    case TVarType::varSmallint:
    case TVarType::varByte: {
      // A byte is widened to 16 bits, which holds its range of 0 to 255, so both types can share
      // one source form.
      const int16_t V = int16_t(Result.AsInt64());
      std::memcpy(Buffer.get(), &V, sizeof(V));
      SourceType = QORVEL_SMALLINT;
      SourceSize = 2;
      break;
    }
    case TVarType::varInteger: {
      const int32_t V = int32_t(Result.AsInt64());
      std::memcpy(Buffer.get(), &V, sizeof(V));
      SourceType = QORVEL_INTEGER;
      SourceSize = 4;
      break;
    }
    case TVarType::varDouble: {
      const double V = Result.AsDouble();
      std::memcpy(Buffer.get(), &V, sizeof(V));
      SourceType = QORVEL_FLOAT;
      SourceSize = 8;
      break;
    }
    case TVarType::varCurrency: {
      // Converted with 4 decimals, the precision of a currency value.
      const TBcd V = CurrToTBCD(Result.AsCurrency(), 4);
      static_assert(sizeof(TBcd) <= NativeResultRoom);
      std::memcpy(Buffer.get(), &V, sizeof(V));
      SourceType = QORVEL_BCD;
      SourceSize = uint16_t(sizeof(TBcd));
      break;
    }
    case TVarType::varDate: {
      // Dates count days and time stamps count milliseconds from an earlier origin. Day 0 becomes
      // 693594 days, or 59926521600000 milliseconds; day 0.5 lies 43200000 further on.
      const double V = (Result.AsDouble() + TimeStampDateDelta) * double(MSecsPerDay);
      std::memcpy(Buffer.get(), &V, sizeof(V));
      SourceType = QORVEL_TIMESTAMP;
      SourceSize = 8;
      break;
    }
    case TVarType::varBoolean: {
      // Logical values take two bytes in the engine's form, hence the uint16_t and the size of 2.
      const uint16_t V = VerifyWordBool(Result.AsBoolean() ? 1 : 0);
      std::memcpy(Buffer.get(), &V, sizeof(V));
      SourceType = QORVEL_BOOLEAN;
      SourceSize = 2;
      break;
    }
    case TVarType::varInt64: {
      const int64_t V = Result.AsInt64();
      std::memcpy(Buffer.get(), &V, sizeof(V));
      SourceType = QORVEL_LARGEINT;
      SourceSize = 8;
      break;
    }
    case TVarType::varString: {
      const std::string Text = Result.AsString();
      std::memcpy(Buffer.get(), Text.data(), Text.size());
      SourceType = QORVEL_STRING;
      // Counts the terminating zero, so an empty text has size 1 and still differs from a null
      // result.
      SourceSize = uint16_t(Text.size() + 1);
      break;
    }
    // Variant types without a case above give a null result.
    default: return;
  }
  const int32_t DestSize = GetDefaultDataSize(ResultDataType, ResultSubType);
  // The conversion works in place, so the target type must have a known size and fit the same
  // buffer as the source.
  if (DestSize <= 0 || size_t(DestSize) > NativeResultRoom) return;
  bool Converted = false;
  try {
    Converted = ConvertExpression(SourceType, SourceSize, 4, ResultDataType, uint16_t(DestSize), 4, Buffer.get());
  } catch (const EConvertError&) {
    // A value that cannot be converted, such as a text without digits for an integer result,
    // becomes null instead of an error.
    Converted = false;
  }
  if (!Converted) return;
  int32_t Size = DestSize;
  // A string is handed out at its actual length plus the zero, so abc gives 4 rather than the
  // default size. The bound of NativeResultRoom - 1 keeps the size within the buffer even if no
  // zero is found.
  if (ResultDataType == QORVEL_STRING)
    Size = int32_t(::strnlen(reinterpret_cast<const char*>(Buffer.get()), NativeResultRoom - 1) + 1);
  // Memory from the engine's allocator, because the local buffer is freed on return. It needs no
  // zeroing, since the copy fills it completely.
  void* Out = EngineGetMem(size_t(Size));
  std::memcpy(Out, Buffer.get(), size_t(Size));
  ResultBuffer = Out;
  ResultSize = Size;
}

}  // namespace qorvel
