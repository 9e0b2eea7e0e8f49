// The statement handle: its life, the local road of prepare and execute,
// parameters, callbacks, and the masking of table passwords in the text it
// passes on.
#include "sql/querystatement.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"
#include "sql/dataquery.h"
#include "storage/datadirectory.h"
#include "storage/statementread.h"

namespace qorvel {

// FDataDirectory must be set before the body runs, because IsRemote looks up the session through
// it. Without an owner the statement is local. It is registered with the directory only once its
// parts exist.
TQueryStatement::TQueryStatement(TDataDirectory* Owner) : FDataDirectory(Owner) {
  if (IsRemote())
    RemoteCreate();
  else
    CreateLocalParts();
  if (FDataDirectory) FDataDirectory->AddQueryStatement(this);
}

TQueryStatement::~TQueryStatement() {
  // The directory drops the statement from its list before the parts are freed, so the list does
  // not hold a half-dismantled statement.
  if (FDataDirectory) FDataDirectory->RemoveQueryStatement(this);
  Reset();
}

// The parts belong together and are made afresh for each local preparation. FreeLocalParts must
// come first when old ones exist, since its order of release protects the parameter list.
void TQueryStatement::CreateLocalParts() {
  FDataQuery = std::make_unique<TDataQuery>(this);
  FConstantParameters.clear();
  FExpressionParser = std::make_unique<TExpressionParser>(this);
  FExpressionVerifier = std::make_unique<TExpressionVerifier>(this);
  FPlan.clear();
}

void TQueryStatement::FreeLocalParts() {
  // The query's trees own the parameter nodes: the list goes first.
  FConstantParameters.clear();
  FDataQuery.reset();
  FExpressionParser.reset();
  FExpressionVerifier.reset();
  FPlan.clear();
}

void TQueryStatement::Reset() {
  if (IsRemote())
    RemoteReset();
  else
    FreeLocalParts();
}

// The helpers below accept a missing directory or session and then fall back to local, neutral
// answers. A statement without an owner can therefore ask them freely.
TDataSession* TQueryStatement::DataSession() const { return FDataDirectory ? FDataDirectory->FDataSession : nullptr; }
bool TQueryStatement::IsRemote() const { return DataSession() && DataSession()->FIsRemote; }
int32_t TQueryStatement::ProgressPercent() const { return DataSession() ? DataSession()->GetProgressPercent() : 20; }
int64_t TQueryStatement::RemoteEngineVersion() const { return DataSession() ? DataSession()->FRemoteEngineVersion : 0; }
std::string TQueryStatement::ProperDataDirectoryName() const {
  return FDataDirectory ? FDataDirectory->GetProperDataDirectoryName() : std::string();
}

// ---------------------------------------------------------------------------

void TQueryStatement::PrepareStatement(const char* SQLText, int32_t SQLLineOffset, int32_t SQLColumnOffset) {
  const std::string Text = SQLText ? std::string(SQLText) : std::string();
  if (Text.size() > MaxStatementLength)
    DataEngine()->RaiseError(QORVEL_SQLPARSE,
                             TErrorContext{.DatabaseName = ProperDataDirectoryName(),
                                           .Message = "SQL statement longer than " +
                                                      std::to_string(MaxStatementLength) + " characters",
                                           .Line = SQLLineOffset,
                                           .Column = SQLColumnOffset});
  // The masked text is made before anything can fail in parsing. The plan header and the SQL
  // trigger use it in place of the real text, which goes only to the preparation itself.
  FMaskedSQLText = MaskStatementSecrets(Text);
  try {
    if (IsRemote())
      RemotePrepareStatement(Text.c_str(), SQLLineOffset, SQLColumnOffset);
    else
      LocalPrepareStatement(Text.c_str(), SQLLineOffset, SQLColumnOffset);
  } catch (const EQORVELEngineError& E) {
    // A message may quote the text around a password: it is shown masked.
    if (FMaskedSQLText == Text) throw;
    const std::string Masked = MaskSecretsIn(E.ErrorMessage, Text);
    if (Masked == E.ErrorMessage) throw;
    DataEngine()->RaiseError(E.ErrorCode, TErrorContext{.DatabaseName = E.ErrorDatabaseName,
                                                        .TableName = E.ErrorTableName,
                                                        .Message = Masked,
                                                        .Line = E.ErrorLine,
                                                        .Column = E.ErrorColumn});
  }
}

void TQueryStatement::LocalPrepareStatement(const char* SQLText, int32_t SQLLineOffset, int32_t SQLColumnOffset) {
  // A statement is prepared once: preparing again starts from a fresh query.
  FreeLocalParts();
  CreateLocalParts();
  TExpressionParser& P = *FExpressionParser;
  // The error fields must be filled before the first token is read, because the lexer can already
  // fail there, for instance on an unclosed quote.
  P.FErrorCode = QORVEL_SQLPARSE;
  P.FErrorDBName = ProperDataDirectoryName();
  P.FErrorTableName.clear();
  P.FErrorContext = "SQL statement";
  P.FObjectContext = FDataQuery.get();
  P.SetExpression(SQLText, SQLLineOffset, SQLColumnOffset);
  // Loads the first token; ParseQuery starts from the parser's current token.
  P.NextToken();
  TExpressionVerifier& V = *FExpressionVerifier;
  V.FErrorCode = QORVEL_SQLPARSE;
  V.FErrorDBName = ProperDataDirectoryName();
  V.FErrorTableName.clear();
  V.FErrorContext = "SQL statement";
  FConstantParameters.clear();
  FDataQuery->ParseQuery(nullptr);
  FStatementType = FDataQuery->QueryType();
  if (FStatementType == qtSelect) {
    // INTO asks for a result table of its own, never a live one.
    FDataQuery->SetWantLiveResult(FWantLiveResult && FDataQuery->ResultTableName().empty());
    FDataQuery->SetMaxNumOfRows(FMaxNumOfRows);
  } else {
    // The caller's live and row-limit wishes apply to SELECT only. Other statements get fixed
    // values, so a limit left on the handle does not reach them.
    FDataQuery->SetWantLiveResult(true);
    FDataQuery->SetMaxNumOfRows(-1);
  }
  FDataQuery->PrepareQuery();
  FIsLiveResult = FDataQuery->IsLiveResult();
  FInplaceResult = FDataQuery->InPlaceResult();
  FSelectAllColumns = FDataQuery->SelectAllColumns();
  // Parsing collects the parameters in FConstantParameters, so the count is taken only after
  // parsing and preparation are done.
  FParametersCount = static_cast<int32_t>(FConstantParameters.size());
  FTableName.clear();
  // The two range tests depend on the order of the statement type values: insert to delete, and
  // create table to drop index, must stay contiguous. Changes name the master source table;
  // definitions name the open result cursor or, without one, the table name from the statement.
  if (FStatementType >= qtInsert && FStatementType <= qtDelete) {
    if (TSourceTable* T = FDataQuery->MasterSourceTable()) FTableName = T->FTableName;
  } else if (FStatementType >= qtCreateTable && FStatementType <= qtDropIndex) {
    if (TDataCursor* C = FDataQuery->ResultTable())
      FTableName = C->TableName();
    else
      FTableName = FDataQuery->ResultTableName();
  }
}

void TQueryStatement::ExecuteStatement(TDataCursor*& ResultSet, uint16_t ParamCount,
                                       const TFieldDefinition* const* ParamDefinitions, const uint8_t* RecordBuffer,
                                       bool GenPlan, std::string& PlanText, bool SendProgress, bool SendDataLost,
                                       bool SendLog) {
  // The progress, data-lost and log switches matter only on the remote road. A local statement
  // does not receive them.
  if (IsRemote())
    RemoteExecuteStatement(ResultSet, ParamCount, ParamDefinitions, RecordBuffer, GenPlan, PlanText, SendProgress,
                           SendDataLost, SendLog);
  else
    LocalExecuteStatement(ResultSet, ParamCount, ParamDefinitions, RecordBuffer, GenPlan, PlanText);
}

void TQueryStatement::LocalExecuteStatement(TDataCursor*& ResultSet, uint16_t ParamCount,
                                            const TFieldDefinition* const* ParamDefinitions,
                                            const uint8_t* RecordBuffer, bool GenPlan, std::string& PlanText) {
  // Both tests are needed: the query object exists from construction on, before anything is
  // prepared, while the statement type is set only once a text has been parsed.
  if (!FDataQuery || FStatementType == 0) ExecuteError("The statement has not been prepared");
  FGeneratePlan = GenPlan;
  FPlan.clear();
  // Parameters are set before the query runs, because ExecuteSelectStatement verifies its
  // expressions against their new types. With a count of 0 the values of the previous execution
  // stay in place.
  if (ParamCount != 0) SetStatementParameters(ParamCount, ParamDefinitions, RecordBuffer);
  {
    // Under strict change detection the statement looks for other
    // processes' commits once per table and holds the read lock until its
    // result is built or its change done, rather than at every record.
    TStatementReadHold Hold(DataSession());
    FDataQuery->ExecuteQuery(ResultSet);
    // The result is built or the change written: a failed release is the
    // database's next operation's to report, not this statement's.
    try {
      Hold.Release();
    } catch (...) {
      FDataDirectory->KeepFailure(std::current_exception());
    }
  }
  FExecutionTime = FDataQuery->ExecutionTime();
  FRowsAffected = FDataQuery->RowsAffected();
  // Called after the read hold has ended and with the masked text, so the trigger neither runs
  // under the lock nor sees the table passwords.
  DataEngine()->SQLTrigger(DataSession(), FDataDirectory, FStatementType, FMaskedSQLText, FExecutionTime,
                           FRowsAffected);
  PlanText.clear();
  if (FGeneratePlan)
    for (const std::string& Line : FPlan) PlanText += Line + "\r\n";
}

// Each parameter lies at its definition's offset: one byte that is 0 for null, then the data. Only
// as many are set as both sides have, so surplus input is ignored and parameters beyond the given
// count keep their former values.
void TQueryStatement::SetStatementParameters(uint16_t ParamCount, const TFieldDefinition* const* ParamDefinitions,
                                             const uint8_t* RecordBuffer) {
  const size_t Count = std::min<size_t>(ParamCount, FConstantParameters.size());
  for (size_t I = 0; I < Count; ++I) {
    const TFieldDefinition& D = *ParamDefinitions[I];
    TExpToken* T = FConstantParameters[I];
    T->FDataType = D.DataType;
    T->FSubType = D.SubType;
    const uint8_t* At = RecordBuffer + D.Offset;
    T->FIsNull = At[0] == 0;
    if (D.DataType != QORVEL_BLOB) {
      T->SetDataSize(D.DataSize);
      T->FDataDecimals = D.DataDecimals;
      if (D.DataSize > 0) std::memcpy(T->Value(), At + 1, D.DataSize);
    } else {
      // A blob field holds a 4-byte length at offset 1 and a pointer to the bytes at offset 5.
      // Both are copied out with memcpy because they need not be aligned there. A negative length
      // is taken as 0.
      int32_t Length = 0;
      std::memcpy(&Length, At + 1, 4);
      const uint8_t* Bytes = nullptr;
      std::memcpy(&Bytes, At + 5, sizeof(Bytes));
      if (Length < 0) Length = 0;
      // A memo gets one byte more for its closing zero: 5 characters give a data size of 6 and a
      // zero at index 5. The size must be set before the value is written, so that the buffer has
      // room for it.
      T->SetDataSize(D.SubType == QORVEL_MEMO ? Length + 1 : Length);
      if (D.SubType == QORVEL_MEMO) T->Value()[Length] = 0;
      if (Length > 0 && Bytes) std::memcpy(T->Value(), Bytes, static_cast<size_t>(Length));
      T->FDataDecimals = 0;
    }
    ShareParameterValue(T);
  }
}

void TQueryStatement::SaveResultToTable(const std::string& NewDataDirectoryName, const std::string& NewTableName,
                                        bool SendProgress) {
  if (IsRemote()) {
    RemoteSaveResultToTable(NewDataDirectoryName, NewTableName, SendProgress);
    return;
  }
  if (FDataQuery) FDataQuery->SaveResultToTable(NewDataDirectoryName, NewTableName, false);
}

void TQueryStatement::ExecuteError(const std::string& ErrorMessage) {
  DataEngine()->RaiseError(QORVEL_SQLEXEC,
                           TErrorContext{.DatabaseName = ProperDataDirectoryName(), .Message = ErrorMessage});
}

// The value is kept for the next preparation, which builds a new query, and is also passed to the
// present one.
void TQueryStatement::SetMaxNumOfRows(int32_t Value) {
  FMaxNumOfRows = Value;
  if (FDataQuery) FDataQuery->SetMaxNumOfRows(Value);
}

TDataCursor* TQueryStatement::GetResultTable() const {
  if (IsRemote()) return FRemoteResultTable;
  return FDataQuery ? FDataQuery->ResultTable() : nullptr;
}

int32_t TQueryStatement::GetLocaleID() const {
  // The locale belongs to the rows of a SELECT. Other statements, and a SELECT without a result
  // table, answer 0.
  if (FStatementType != qtSelect) return 0;
  TDataCursor* Result = GetResultTable();
  return Result ? Result->GetLocaleID() : 0;
}

// ---------------------------------------------------------------------------
// Sub-queries of IN (SELECT ...)

TObject* TQueryStatement::NewSubQuery(TObject* Context) {
  // A context that is not a query gives a null Parent. The sub-query is then attached to the
  // statement's main query at depth 1, while below a parent of depth 1 it gets depth 2.
  // ParseSubQuery checks the depth against the limit, not this method.
  auto* Parent = dynamic_cast<TDataQuery*>(Context);
  auto* Query = new TDataQuery(this);
  Query->SetWantLiveResult(true);
  Query->SetSubSelectType(stSubSelect);
  Query->SetSubQueryDepth((Parent ? Parent->SubQueryDepth() : 0) + 1);
  if (Parent)
    Parent->AddSubQuery(Query);
  else
    FDataQuery->AddSubQuery(Query);
  return Query;
}

void TQueryStatement::ParseSubQuery(TExpressionParser& Parser, TObject* SubQuery, TObject* CallingQuery) {
  auto* Query = static_cast<TDataQuery*>(SubQuery);
  if (Query->SubQueryDepth() > MaxSubQueryDepth) Parser.InvalidExpressionError(false);
  // The sub-query is parsed with the statement's own parser and verifier, and parsing may change
  // their error contexts. Both are put back on success and on failure, so that later messages
  // about the outer query name the right part.
  const std::string SavedContext = Parser.FErrorContext;
  const std::string SavedVerifierContext = FExpressionVerifier->FErrorContext;
  try {
    Query->ParseQuery(dynamic_cast<TDataQuery*>(CallingQuery));
  } catch (...) {
    Parser.FErrorContext = SavedContext;
    FExpressionVerifier->FErrorContext = SavedVerifierContext;
    throw;
  }
  Parser.FErrorContext = SavedContext;
  FExpressionVerifier->FErrorContext = SavedVerifierContext;
}

std::string TQueryStatement::SubQueryStatementText(TObject* SubQuery) {
  return static_cast<TDataQuery*>(SubQuery)->StatementText();
}

// ---------------------------------------------------------------------------
// Callbacks

void TQueryStatement::SetAbortProgressCallback(void* ClientData, pAbortProgressCallback Callback) {
  FAbortProgressClientData = ClientData;
  FAbortProgressCallback = Callback;
}
void TQueryStatement::SetProgressCallback(void* ClientData, pProgressCallback Callback) {
  FProgressClientData = ClientData;
  FProgressCallback = Callback;
}
void TQueryStatement::SetSteppedProgressCallback(void* ClientData, pStatementSteppedProgressCallback Callback) {
  FSteppedProgressClientData = ClientData;
  FSteppedProgressCallback = Callback;
}
void TQueryStatement::SetDataLostCallback(void* ClientData, pDataLostCallback Callback) {
  FDataLostClientData = ClientData;
  FDataLostCallback = Callback;
}
void TQueryStatement::SetLogCallback(void* ClientData, pStatementLogCallback Callback) {
  FLogClientData = ClientData;
  FLogCallback = Callback;
}

// Replaces the client data of the callbacks that are set and leaves the others alone, so one call
// moves every active callback to a new owner.
void TQueryStatement::CheckCallbacks(void* NewClientData) {
  if (FAbortProgressCallback) FAbortProgressClientData = NewClientData;
  if (FProgressCallback) FProgressClientData = NewClientData;
  if (FSteppedProgressCallback) FSteppedProgressClientData = NewClientData;
  if (FDataLostCallback) FDataLostClientData = NewClientData;
  if (FLogCallback) FLogClientData = NewClientData;
}

// Without a callback Abort keeps the value the caller gave it, so the caller must initialise it.
// The same goes for Continue and StopAsking in DoDataLost.
void TQueryStatement::DoAbortProgress(uint16_t PercentDone, bool& Abort) {
  if (FAbortProgressCallback) FAbortProgressCallback(FAbortProgressClientData, PercentDone, Abort);
}
void TQueryStatement::DoProgress(uint16_t PercentDone) {
  if (FProgressCallback) FProgressCallback(FProgressClientData, PercentDone);
}
void TQueryStatement::DoSteppedProgress(const std::string& Step, uint16_t PercentDone) {
  if (FSteppedProgressCallback) FSteppedProgressCallback(FSteppedProgressClientData, Step, PercentDone);
}
void TQueryStatement::DoDataLost(uint8_t Cause, const std::string& ContextInfo, bool& Continue, bool& StopAsking) {
  if (FDataLostCallback) FDataLostCallback(FDataLostClientData, Cause, ContextInfo, Continue, StopAsking);
}
void TQueryStatement::DoLog(const std::string& LogMessage) {
  if (FLogCallback) FLogCallback(FLogClientData, LogMessage);
}

// ---------------------------------------------------------------------------

namespace {

// The range is half open: a five-byte token 'abc' that begins at 10 ends at 15, the first byte
// after the closing quote.
struct TSecret {
  size_t Begin, End;  // the string token, quotes included
};

// Whether the text holds Word, in any case, at At.
bool WordAt(std::string_view Text, size_t At, std::string_view Word) {
  // The length test must come first: it keeps substr within the text and rejects a word cut off by
  // the end.
  return At + Word.size() <= Text.size() && SameExpressionText(Text.substr(At, Word.size()), Word);
}

bool IdentifierByte(char C) {
  const auto B = static_cast<unsigned char>(C);
  // Setting bit 0x20 folds upper case into lower, so 'P' (0x50) is compared as 'p' (0x70). Bytes
  // from 0x80 count as part of an identifier, so a word next to a UTF-8 letter is not taken as
  // standing alone.
  return B == '_' || (B >= '0' && B <= '9') || ((B | 0x20) >= 'a' && (B | 0x20) <= 'z') || B >= 0x80;
}

// Whether the text names a secret at At: ENCRYPTED (a table password) or
// PASSWORD, as a word of its own.
size_t SecretWordAt(std::string_view Text, size_t At) {
  // Returns the length of the word found, or 0 for none. MyPassword fails here because of the 'y'
  // before the word, and PASSWORD2 fails below because of the digit after it.
  if (At > 0 && IdentifierByte(Text[At - 1])) return 0;
  for (std::string_view Word : {std::string_view("ENCRYPTED"), std::string_view("PASSWORD")})
    if (WordAt(Text, At, Word) && (At + Word.size() == Text.size() || !IdentifierByte(Text[At + Word.size()])))
      return Word.size();
  return 0;
}

// The rest of a text the lexer cannot read, byte by byte: every quoted
// text after a secret's word, up to its closing quote or the end.
void FindSecretsInBytes(std::string_view Text, size_t From, std::vector<TSecret>& Found) {
  // Stays set until the next quoted text, however much lies between. This is broader than the
  // two-token reach in FindSecrets, since there are no reliable tokens to count here.
  bool Armed = false;
  for (size_t I = From; I < Text.size(); ++I) {
    if (const size_t Length = SecretWordAt(Text, I)) {
      Armed = true;
      I += Length - 1;
      continue;
    }
    const char Quote = Text[I];
    if (Quote != '\'' && Quote != '"') continue;
    size_t End = I + 1;
    // A doubled quote belongs to the text and is stepped over as a pair: in 'it''s' the scan
    // passes both middle quotes and stops at the last. Without a closing quote End reaches the end
    // of the text, and the min below keeps it there.
    while (End < Text.size() && !(Text[End] == Quote && (End + 1 == Text.size() || Text[End + 1] != Quote)))
      End += Text[End] == Quote ? 2 : 1;
    End = std::min(End + 1, Text.size());
    if (Armed) Found.push_back({I, End});
    Armed = false;
    // Continues after the closing quote, once the loop has added its one. Quoted text that was not
    // armed is skipped as well, so a word inside it does not arm the scan.
    I = End - 1;
  }
}

// The strings of the text that follow ENCRYPTED (WITH), table passwords,
// and PASSWORD. The statement's own lexer finds them, a fresh one so that no
// parse state is disturbed; only texts that hold one of the words are
// scanned. An unreadable rest (an unclosed quote) right after the word may
// be the password itself: all of it counts; a text the lexer fails on
// before is scanned on from there byte by byte, so that what such a text
// names reaches no log either.
std::vector<TSecret> FindSecrets(const std::string& SQLText) {
  std::vector<TSecret> Found;
  bool HasWord = false;
  for (size_t I = 0; I < SQLText.size() && !HasWord; ++I) HasWord = SecretWordAt(SQLText, I) != 0;
  if (!HasWord) return Found;
  // A lexer of its own, without a statement behind it. The error code is set so that a failure
  // arrives as the engine error caught below.
  TExpressionParser P(nullptr);
  P.FErrorCode = QORVEL_SQLPARSE;
  P.SetExpression(SQLText, 1, 1);
  int Armed = 0;  // tokens left after the word in which a string is a password
  bool ByPassword = false;
  try {
    for (P.NextToken(); !P.CheckToken(tkEnd); P.NextToken()) {
      if (P.CheckTokenSymbol("ENCRYPTED") || P.CheckTokenSymbol("PASSWORD")) {
        // Two tokens allow for one joining word. In ENCRYPTED WITH 'x' the word sets 2, WITH
        // lowers it to 1 and the string is still taken. PASSWORD = 'x' goes the same way, and
        // PASSWORD 'x' is taken at once.
        Armed = 2;
        ByPassword = P.CheckTokenSymbol("PASSWORD");
      } else if (Armed > 0 && P.TokenIsString()) {
        Found.push_back({P.TokenOffset(), P.TokenOffset() + P.TokenLiteralString().size()});
        Armed = 0;
      } else if (Armed > 0) {
        // A column named Password in a list is no secret: the value
        // follows the word itself, or its '=' or WITH.
        const bool Joins = P.CheckToken('=') || P.CheckTokenSymbol("WITH");
        // After PASSWORD any token but '=' or WITH disarms at once, so in a list such as
        // (Password, City) the comma ends the search. After ENCRYPTED any token just uses up one
        // of the two steps.
        Armed = ByPassword && !Joins ? 0 : Armed - 1;
      }
    }
  } catch (const EQORVELEngineError&) {
    // For PASSWORD 'abc without a closing quote the lexer fails while still armed, so everything
    // from that token to the end is treated as the secret.
    if (Armed > 0)
      Found.push_back({P.TokenOffset(), SQLText.size()});
    else
      FindSecretsInBytes(SQLText, P.TokenOffset(), Found);
  }
  return Found;
}

}  // namespace

// Copies the text between the secrets and puts the same mask in place of each, so the length of a
// password does not show. In PASSWORD 'ab' X the secret spans 9 to 13: bytes 0 to 8 are copied,
// then the mask, then the rest from 13.
std::string MaskStatementSecrets(const std::string& SQLText) {
  const std::vector<TSecret> Secrets = FindSecrets(SQLText);
  if (Secrets.empty()) return SQLText;
  std::string Result;
  size_t Copied = 0;
  for (const TSecret& S : Secrets) {
    // A range that begins inside one already masked is skipped; otherwise the unsigned length of
    // the next copy would wrap round.
    if (S.Begin < Copied) continue;
    Result.append(SQLText, Copied, S.Begin - Copied).append(MaskedSecret);
    Copied = S.End;
  }
  Result.append(SQLText, Copied, std::string::npos);
  return Result;
}

// The secrets are found in the statement, not in the message, because a message may quote only a
// fragment that lacks the word before the password. Each literal is then sought in the message
// with its quotes.
std::string MaskSecretsIn(const std::string& Message, const std::string& SQLText) {
  std::string Result = Message;
  for (const TSecret& S : FindSecrets(SQLText)) {
    const std::string Literal = SQLText.substr(S.Begin, S.End - S.Begin);
    // An unreadable rest can be empty or a lone quote. An empty literal would match at every
    // position, and a lone quote would mask unrelated quotes in the message.
    if (Literal.size() < 2) continue;
    // The search goes on behind the inserted mask, so the mask itself is not searched and the loop
    // ends even if it should contain the literal.
    for (size_t At = Result.find(Literal); At != std::string::npos; At = Result.find(Literal, At + MaskedSecret.size()))
      Result.replace(At, Literal.size(), MaskedSecret);
  }
  return Result;
}

}  // namespace qorvel
