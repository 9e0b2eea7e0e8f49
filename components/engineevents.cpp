// The engine's callbacks turned into application events.
#include "components/engineevents.h"

#include <cstring>
#include <memory>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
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

constexpr uint16_t TransactionTriggerError = 11315;
constexpr uint16_t SQLTriggerError = 11316;
// Days from the engine's time-stamp origin to the host framework's date origin.
constexpr double TimeStampDateDelta = 693594;
constexpr size_t NativeResultRoom = MaxCustomFunctionText + 1;

TQORVELEngineEvents& Events(void* ClientData) { return *static_cast<TQORVELEngineEvents*>(ClientData); }

std::string DatabaseNameOf(TDataDirectory* Database) {
  return Database != nullptr ? std::string(Database->ProperDataDirectoryName()) : std::string();
}

// A handler's exception that is not an engine error becomes the given
// engine error carrying its message; engine errors pass unchanged.
template <typename F>
void CallHandler(F&& Handler, uint16_t ErrorCode, const std::function<TErrorContext(const std::string&)>& Context) {
  try {
    Handler();
  } catch (const EQORVELEngineError&) {
    throw;
  } catch (const EAbort&) {
    throw;
  } catch (const std::exception& E) {
    const auto* X = dynamic_cast<const Exception*>(&E);
    DataEngine()->RaiseError(ErrorCode, Context(X != nullptr ? X->Message() : std::string(E.what())));
  }
}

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

bool CursorHasBlobs(TDataCursor& Cursor) {
  for (uint16_t Pos = 1; Pos <= Cursor.GetPhysicalFieldCount(); ++Pos) {
    const TFieldDefinition* D = Cursor.GetPhysicalFieldDefinitionByPos(Pos);
    if (D != nullptr && D->DataType == QORVEL_BLOB) return true;
  }
  return false;
}

}  // namespace

TSQLStatementType SQLStatementTypeOf(uint8_t Kind) {
  return Kind >= 1 && Kind <= 22 ? TSQLStatementType(Kind) : TSQLStatementType::stUnknown;
}

TQORVELEngineEvents::TQORVELEngineEvents() {
  TDataEngine* E = DataEngine();
  E->SetTriggerCallback(this, &DoTrigger);
  E->SetErrorCallback(this, &DoError);
  E->SetTransactionTriggerCallback(this, &DoTransactionTrigger);
  E->SetSQLTriggerCallback(this, &DoSQLTrigger);
}

TQORVELEngineEvents::~TQORVELEngineEvents() {
  // The engine object may already be gone at process exit.
  if (EngineInstance()->FHandle == nullptr) return;
  Clear();
  TDataEngine* E = DataEngine();
  E->SetTriggerCallback(nullptr, nullptr);
  E->SetErrorCallback(nullptr, nullptr);
  E->SetTransactionTriggerCallback(nullptr, nullptr);
  E->SetSQLTriggerCallback(nullptr, nullptr);
}

TQORVELEngineEvents& EngineEvents() {
  static TQORVELEngineEvents Events;
  return Events;
}

void TQORVELEngineEvents::Clear() {
  BeforeInsertTrigger = AfterInsertTrigger = BeforeUpdateTrigger = AfterUpdateTrigger = BeforeDeleteTrigger =
      AfterDeleteTrigger = nullptr;
  OnInsertError = OnUpdateError = OnDeleteError = nullptr;
  StartTransactionTrigger = nullptr;
  CommitTrigger = RollbackTrigger = nullptr;
  SQLTrigger = nullptr;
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

void TQORVELEngineEvents::SetOnTextIndexFilter(TTextIndexFilterEvent Value) {
  FOnTextIndexFilter = std::move(Value);
  if (FOnTextIndexFilter)
    DataEngine()->SetTextIndexFilterCallback(this, &DoTextIndexFilter);
  else
    DataEngine()->SetTextIndexFilterCallback(nullptr, nullptr);
}

void TQORVELEngineEvents::SetOnTextIndexTokenFilter(TTextIndexTokenFilterEvent Value) {
  FOnTextIndexTokenFilter = std::move(Value);
  if (FOnTextIndexTokenFilter)
    DataEngine()->SetTextIndexTokenFilterCallback(this, &DoTextIndexTokenFilter);
  else
    DataEngine()->SetTextIndexTokenFilterCallback(nullptr, nullptr);
}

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
  DataEngine()->SetCryptoInitCallback(this, [](void* C, const void* Key, int32_t KeyLen, void*& OutData,
                                               int32_t& OutDataBytes) {
    Events(C).FOnCryptoInit(*EngineInstance(), Key, KeyLen, OutData, OutDataBytes);
    return true;
  });
}

void TQORVELEngineEvents::SetOnEncryptBlock(TCryptoBlockEvent Value) {
  FOnEncryptBlock = std::move(Value);
  if (!FOnEncryptBlock) return DataEngine()->SetEncryptBlockCallback(nullptr, nullptr);
  DataEngine()->SetEncryptBlockCallback(this, [](void* C, void* Data, void* Block) {
    Events(C).FOnEncryptBlock(*EngineInstance(), Data, Block);
    return true;
  });
}

void TQORVELEngineEvents::SetOnDecryptBlock(TCryptoBlockEvent Value) {
  FOnDecryptBlock = std::move(Value);
  if (!FOnDecryptBlock) return DataEngine()->SetDecryptBlockCallback(nullptr, nullptr);
  DataEngine()->SetDecryptBlockCallback(this, [](void* C, void* Data, void* Block) {
    Events(C).FOnDecryptBlock(*EngineInstance(), Data, Block);
    return true;
  });
}

void TQORVELEngineEvents::SetOnCryptoReset(TCryptoResetEvent Value) {
  FOnCryptoReset = std::move(Value);
  if (!FOnCryptoReset) return DataEngine()->SetCryptoResetCallback(nullptr, nullptr);
  DataEngine()->SetCryptoResetCallback(this, [](void* C, void* Data) {
    Events(C).FOnCryptoReset(*EngineInstance(), Data);
    return true;
  });
}

void TQORVELEngineEvents::SetOnCompress(TCompressEvent Value) {
  FOnCompress = std::move(Value);
  if (!FOnCompress) return DataEngine()->SetCompressCallback(nullptr, nullptr);
  DataEngine()->SetCompressCallback(this, [](void* C, const void* In, int32_t InBytes, uint8_t Level, void*& Out,
                                             int32_t& OutBytes) {
    Events(C).FOnCompress(*EngineInstance(), In, InBytes, Level, Out, OutBytes);
    return true;
  });
}

void TQORVELEngineEvents::SetOnDecompress(TDecompressEvent Value) {
  FOnDecompress = std::move(Value);
  if (!FOnDecompress) return DataEngine()->SetDecompressCallback(nullptr, nullptr);
  DataEngine()->SetDecompressCallback(this, [](void* C, const void* In, int32_t InBytes, void*& Out,
                                               int32_t& OutBytes) {
    Events(C).FOnDecompress(*EngineInstance(), In, InBytes, Out, OutBytes);
    return true;
  });
}

TQORVELRecord& TQORVELEngineEvents::RecordObjectOf(TDataCursor& Cursor) {
  if (auto* R = dynamic_cast<TQORVELRecord*>(Cursor.CallbackRecordObject())) return *R;
  auto R = std::make_unique<TQORVELRecord>();
  TQORVELRecord& Ref = *R;
  Cursor.SetCallbackRecordObject(std::move(R));
  return Ref;
}

// -- Record triggers and write errors ------------------------------------------------------

bool TQORVELEngineEvents::DoTrigger(void* ClientData, uint8_t TriggerType, TDataSession* DataSession,
                                    TDataDirectory* DataDirectory, TDataCursor* DataCursor, int32_t RecordNumber,
                                    uint8_t* RecordBuffer, uint8_t* OldRecordBuffer) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  if (!Ev.BeforeInsertTrigger && !Ev.AfterInsertTrigger && !Ev.BeforeUpdateTrigger && !Ev.AfterUpdateTrigger &&
      !Ev.BeforeDeleteTrigger && !Ev.AfterDeleteTrigger)
    return true;
  if (DataCursor == nullptr) return true;
  TQORVELRecord& Record = RecordObjectOf(*DataCursor);
  const std::string TableName = DataCursor->GetProperTableName();
  const auto Context = [&](const std::string& Message) {
    TErrorContext C;
    C.TableName = TableName;
    C.Message = Message;
    return C;
  };
  // The old image's BLOB values are copied so that handlers can read them.
  if ((TriggerType == TriggerBeforeUpdate && (Ev.BeforeUpdateTrigger || Ev.AfterUpdateTrigger)) ||
      (TriggerType == TriggerBeforeDelete && (Ev.BeforeDeleteTrigger || Ev.AfterDeleteTrigger))) {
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
      Record.Initialize(DataCursor, RecordNumber, RecordBuffer, OldRecordBuffer, true);
      Record.StartUpdateableTrigger();
    }
    try {
      CallHandler([&] { Handler(*EngineInstance(), DataSession, DataDirectory, TableName, Record); },
                  QORVEL_TRIGGERERROR, Context);
    } catch (...) {
      Record.EndUpdateableTrigger();
      throw;
    }
    return true;
  }
  Record.EndUpdateableTrigger();
  if (!Handler) return true;
  Record.Initialize(DataCursor, RecordNumber, RecordBuffer, OldRecordBuffer, true);
  CallHandler([&] { Handler(*EngineInstance(), DataSession, DataDirectory, TableName, Record); },
              QORVEL_TRIGGERERROR, Context);
  return true;
}

bool TQORVELEngineEvents::DoError(void* ClientData, uint8_t ErrorType, TDataSession* DataSession,
                                  TDataDirectory* DataDirectory, TDataCursor* DataCursor, int32_t RecordNumber,
                                  uint8_t* RecordBuffer, const std::exception& E, uint8_t& Response) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  Response = ErrorResponseFail;
  if ((!Ev.OnInsertError && !Ev.OnUpdateError && !Ev.OnDeleteError) || DataCursor == nullptr) return true;
  const TErrorEvent* Handler = ErrorType == ErrorTypeInsert   ? &Ev.OnInsertError
                               : ErrorType == ErrorTypeUpdate ? &Ev.OnUpdateError
                               : ErrorType == ErrorTypeDelete ? &Ev.OnDeleteError
                                                              : nullptr;
  if (Handler == nullptr || !*Handler) return true;
  TQORVELRecord& Record = RecordObjectOf(*DataCursor);
  if (!Record.Updating()) {
    Record.Initialize(DataCursor, RecordNumber, RecordBuffer, RecordBuffer, true);
    Record.StartUpdateableTrigger();
  }
  TDataAction Action = TDataAction::daFail;
  try {
    (*Handler)(*EngineInstance(), DataSession, DataDirectory, DataCursor->GetProperTableName(), Record, E, Action);
  } catch (...) {
    Record.EndUpdateableTrigger();
    throw;
  }
  Response = uint8_t(Action);
  if (Action != TDataAction::daRetry) Record.EndUpdateableTrigger();
  return true;
}

// -- Transaction and SQL triggers ------------------------------------------------------------

bool TQORVELEngineEvents::DoTransactionTrigger(void* ClientData, uint8_t TriggerType, TDataSession* DataSession,
                                               TDataDirectory* DataDirectory,
                                               const std::vector<std::string>* Tables) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  if (!Ev.StartTransactionTrigger && !Ev.CommitTrigger && !Ev.RollbackTrigger) return true;
  const auto Context = [&](const std::string& Message) {
    TErrorContext C;
    C.DatabaseName = DatabaseNameOf(DataDirectory);
    C.Message = Message;
    return C;
  };
  TQORVELEngineInstance& Sender = *EngineInstance();
  switch (TriggerType) {
    case TransactionTriggerStart:
      if (Ev.StartTransactionTrigger)
        CallHandler([&] { Ev.StartTransactionTrigger(Sender, DataSession, DataDirectory, Tables); },
                    TransactionTriggerError, Context);
      break;
    case TransactionTriggerCommit:
      if (Ev.CommitTrigger)
        CallHandler([&] { Ev.CommitTrigger(Sender, DataSession, DataDirectory); }, TransactionTriggerError, Context);
      break;
    case TransactionTriggerRollback:
      if (Ev.RollbackTrigger)
        CallHandler([&] { Ev.RollbackTrigger(Sender, DataSession, DataDirectory); }, TransactionTriggerError, Context);
      break;
    default: break;
  }
  return true;
}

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
  CallHandler([&] {
    Ev.SQLTrigger(*EngineInstance(), DataSession, DataDirectory, SQLStatementTypeOf(StatementType), SQL,
                  ExecutionTime, RowsAffected);
  }, SQLTriggerError, Context);
  return true;
}

// -- Hooks -------------------------------------------------------------------------------------

bool TQORVELEngineEvents::DoTextIndexFilter(void* ClientData, const std::string& TableName,
                                            const std::string& FieldName, std::string& TextToIndex) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  if (Ev.FOnTextIndexFilter) Ev.FOnTextIndexFilter(*EngineInstance(), TableName, FieldName, TextToIndex);
  return true;
}

bool TQORVELEngineEvents::DoTextIndexTokenFilter(void* ClientData, const std::string& TableName,
                                                 const std::string& FieldName, const std::string& TextIndexToken,
                                                 bool& Include) {
  TQORVELEngineEvents& Ev = Events(ClientData);
  if (Ev.FOnTextIndexTokenFilter)
    Ev.FOnTextIndexTokenFilter(*EngineInstance(), TableName, FieldName, TextIndexToken, Include);
  return true;
}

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
  Variant Result = Variant::Null();
  Ev.FOnCustomFunction(*EngineInstance(), FunctionName, Params, Result);
  CustomFunctionResult(FunctionName, Result, ResultDataType, ResultSubType, ResultSize, ResultBuffer);
  return true;
}

void TQORVELEngineEvents::CustomFunctionResult(const std::string& FunctionName, const Variant& Result,
                                               uint8_t ResultDataType, uint8_t ResultSubType, int32_t& ResultSize,
                                               void*& ResultBuffer) {
  ResultSize = 0;
  ResultBuffer = nullptr;
  if (Result.IsEmptyOrNull()) return;
  const bool IsText = Result.Type() == TVarType::varString;
  if (ResultDataType == QORVEL_BLOB || (ResultDataType == QORVEL_STRING && IsText &&
                                        Result.AsString().size() > MaxCustomFunctionText)) {
    if (!IsText) return;
    const std::string Text = Result.AsString();
    // A memo and a long string carry their terminating zero.
    const bool Terminated = ResultDataType == QORVEL_STRING || ResultSubType == QORVEL_MEMO;
    const size_t Size = Text.size() + (Terminated ? 1 : 0);
    void* B = EngineAllocMem(Size);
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
  std::unique_ptr<uint8_t[]> Buffer(new uint8_t[NativeResultRoom]());
  uint8_t SourceType = 0;
  uint16_t SourceSize = 0;
  switch (Result.Type()) {
    case TVarType::varSmallint:
    case TVarType::varByte: {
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
      const TBcd V = CurrToTBCD(Result.AsCurrency(), 4);
      static_assert(sizeof(TBcd) <= NativeResultRoom);
      std::memcpy(Buffer.get(), &V, sizeof(V));
      SourceType = QORVEL_BCD;
      SourceSize = uint16_t(sizeof(TBcd));
      break;
    }
    case TVarType::varDate: {
      const double V = (Result.AsDouble() + TimeStampDateDelta) * double(MSecsPerDay);
      std::memcpy(Buffer.get(), &V, sizeof(V));
      SourceType = QORVEL_TIMESTAMP;
      SourceSize = 8;
      break;
    }
    case TVarType::varBoolean: {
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
      SourceSize = uint16_t(Text.size() + 1);
      break;
    }
    default: return;
  }
  const int32_t DestSize = GetDefaultDataSize(ResultDataType, ResultSubType);
  if (DestSize <= 0 || size_t(DestSize) > NativeResultRoom) return;
  bool Converted = false;
  try {
    Converted = ConvertExpression(SourceType, SourceSize, 4, ResultDataType, uint16_t(DestSize), 4, Buffer.get());
  } catch (const EConvertError&) {
    Converted = false;
  }
  if (!Converted) return;
  int32_t Size = DestSize;
  if (ResultDataType == QORVEL_STRING)
    Size = int32_t(::strnlen(reinterpret_cast<const char*>(Buffer.get()), NativeResultRoom - 1) + 1);
  void* Out = EngineGetMem(size_t(Size));
  std::memcpy(Out, Buffer.get(), size_t(Size));
  ResultBuffer = Out;
  ResultSize = Size;
}

}  // namespace qorvel
