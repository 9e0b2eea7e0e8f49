// Result columns: finding the table and the column a name stands for, and
// the unique names of the result columns ("a", "a_1", "Count Of *",
// "Sum Of Expr", "Expression" ...). Correlation names compare as file names,
// column and result names case-insensitively.
#include <algorithm>

#include "cursor/datacursor.h"
#include "expr/filterprep.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"
#include <set>

#include "foundation/ansicase.h"
#include "foundation/platform.h"
#include "sql/dataquery.h"

namespace qorvel {

namespace {

// Turns the select list into typed, numbered and uniquely named result fields. VerifyResultFields
// drives the work: hidden aggregates join the end of FResultFields, stars are replaced by real
// columns, expressions get their types from the verifier, and a pass in column order then binds
// each field to a source table and settles its number and name. Aggregate calls inside larger
// expressions are rewritten only after that, because they copy the number and name of the column
// they will read. The comparison of set operation members comes last and uses the result types
// stored by the type pass. The lookup methods are searches that return null when nothing matches.
constexpr size_t MaxResultNameLength = 60;

// The fixed case table of names, so that "a" and "A" name one column.
std::string NameKey(const std::string& Name) {
  std::string Key = Name;
  for (char& C : Key) C = char(AnsiUpperChar(uint8_t(C)));
  return Key;
}

bool SameTextNoCase(const std::string& A, const std::string& B) { return NameKey(A) == NameKey(B); }

bool SameAlias(const std::string& A, const std::string& B) { return OSCompareFileNames(A, B) == 0; }

std::string LastCharacters(const std::string& Text, size_t Count) {
  // Keeps the tail, not the head: with Count 60, a text of 63 characters loses its first three.
  return Text.size() <= Count ? Text : Text.substr(Text.size() - Count);
}

// An empty FieldName stands for an expression and selects the fixed names of the second switch. A
// field without an aggregate falls to the default and keeps its own name.
std::string GeneratedName(const std::string& FieldName, TResultCalculation Calculation) {
  if (!FieldName.empty()) {
    switch (Calculation) {
      case rcSum: return "Sum Of " + FieldName;
      case rcRunSum: return "Running Sum Of " + FieldName;
      case rcMin: return "Min Of " + FieldName;
      case rcMax: return "Max Of " + FieldName;
      case rcAvg: return "Average Of " + FieldName;
      case rcStdDev: return "StdDev Of " + FieldName;
      case rcCount: return "Count Of " + FieldName;
      case rcList: return "List Of " + FieldName;
      default: return FieldName;
    }
  }
  switch (Calculation) {
    case rcSum: return "Sum Of Expr";
    case rcRunSum: return "Running Sum Of Expr";
    case rcMin: return "Min Of Expr";
    case rcMax: return "Max Of Expr";
    case rcAvg: return "Average Of Expr";
    case rcStdDev: return "StdDev Of Expr";
    case rcCount: return "Count Of Expr";
    case rcList: return "List of Expr";
    default: return "Expression";
  }
}

}  // namespace

std::string TDataQuery::AppendUniqueFieldID(const std::string& Name, int32_t ID) {
  const std::string Suffix = "_" + std::to_string(ID);
  // The suffix counts toward the limit, so a name of 59 characters with ID 1 would reach 61 and is
  // cut to its last 58 before "_1" is added. A suffix has at most 12 characters, which keeps the
  // subtraction below from going under zero.
  if (Name.size() + Suffix.size() <= MaxResultNameLength) return Name + Suffix;
  return LastCharacters(Name, MaxResultNameLength - Suffix.size()) + Suffix;
}

std::string TDataQuery::GetUniqueResultName(const std::string& FieldName, const std::string& GivenName,
                                            TResultCalculation Calculation, const TResultField* Field) const {
  std::string Base = LastCharacters(GivenName, MaxResultNameLength);
  if (Base.empty()) Base = GeneratedName(FieldName, Calculation);
  // Only the columns before Field have their names; one set of them keeps
  // the search linear in the column count.
  std::set<std::string> Taken = {NameKey("RecordID"), NameKey("RecordHash")};
  for (const auto& Other : FResultFields) {
    // Field's own old name and the names after it must not count as taken, or a column would
    // collide with itself and get a needless suffix. This is why names have to be given in column
    // order.
    if (Other.get() == Field) break;
    Taken.insert(NameKey(Other->FResultName));
  }
  // Each try starts again from Base, giving "a_1" and then "a_2", not "a_1_2". For given names a,
  // A and a_1 the results are "a", "A_1" and "a_1_1", as the third finds "A_1" taken. A column
  // called RecordID becomes "RecordID_1", because the two reserved names are in the set from the
  // start.
  std::string Candidate = Base;
  for (int32_t Counter = 1; Taken.count(NameKey(Candidate)) != 0; ++Counter)
    Candidate = AppendUniqueFieldID(Base, Counter);
  return Candidate;
}

TSourceTable* TDataQuery::FindSourceTableForField(const std::string& Alias, const std::string& FieldName,
                                                 bool AllowEmptyName, uint16_t& FieldNumber) {
  FieldNumber = 0;
  // A star, or an empty name where that is allowed, asks for a table and not for a column. The
  // first table that fits the alias is then returned with FieldNumber left at 0, even if it has no
  // cursor.
  const bool AnyColumn = FieldName == "*" || (FieldName.empty() && AllowEmptyName);
  for (const auto& Table : FSourceTables) {
    // An empty alias lets every table through, so the first table in FSourceTables that has the
    // column wins and a second one with the same column goes unnoticed here.
    if (!Alias.empty() && !SameAlias(Table->GetCorrelationName(), Alias)) continue;
    if (AnyColumn) return Table.get();
    if (Table->FDataCursor == nullptr) continue;
    if (const uint16_t Number = Table->FindField(FieldName); Number != 0) {
      FieldNumber = Number;
      return Table.get();
    }
  }
  return nullptr;
}

TSourceTable* TDataQuery::FindSourceTable(const std::string& Alias) {
  // No alias means the master table. This is what attaches a bare COUNT(*) to a table in
  // VerifyResultFields.
  if (Alias.empty()) return MasterSourceTable();
  for (const auto& Table : FSourceTables)
    if (SameAlias(Table->GetCorrelationName(), Alias)) return Table.get();
  return nullptr;
}

TResultField* TDataQuery::FindResultField(bool IncludeAggregates, const std::string& FieldName,
                                          const std::string& Alias, uint16_t& ResultNum) {
  ResultNum = 0;
  for (const auto& Field : FResultFields) {
    // Without IncludeAggregates, SUM(x) must not answer to the name x of its source column. It can
    // still be found by its result name, but only in the branch without an alias, since a result
    // name belongs to no table.
    const bool Allowed = IncludeAggregates || Field->FCalculationType == rcNone;
    if (!Alias.empty()) {
      if (Allowed && SameAlias(Field->FAliasName, Alias) && SameTextNoCase(Field->FFieldName, FieldName)) {
        ResultNum = Field->FResultNum;
        return Field.get();
      }
      continue;
    }
    if ((Allowed && SameTextNoCase(Field->FFieldName, FieldName)) || SameTextNoCase(Field->FResultName, FieldName)) {
      ResultNum = Field->FResultNum;
      return Field.get();
    }
  }
  return nullptr;
}

}  // namespace qorvel

// ---- Verification of the result columns -----------------------------------------------

namespace qorvel {

namespace {

constexpr size_t MaxResultColumns = 1024;
// 512 characters and the terminating zero. Byte columns have no terminator, so their limit below
// is one less.
constexpr uint16_t MaxColumnSize = 513;
constexpr uint16_t MaxBytesSize = 512;

// The token whose line and column an error message points at. The result can be null when a field
// has neither tree, which VerifyMergeResultFields checks for.
const TExpToken* PositionOf(const TResultField& Field) {
  return Field.FExpressionTokens != nullptr ? Field.FExpressionTokens : Field.FResultExpressionTokens;
}

}  // namespace

// Position is both input and output: the columns go in from there on, and it ends just behind the
// last one. Hidden columns are passed over, so a table may add fewer fields than its physical
// field count.
void TDataQuery::AddAllResultFields(TSourceTable* Table, size_t& Position, int32_t Line, int32_t Column) {
  TDataCursor* Cursor = Table->FDataCursor;
  for (uint16_t Pos = 1; Pos <= Cursor->GetPhysicalFieldCount(); ++Pos) {
    const TFieldDefinition* D = Cursor->GetPhysicalFieldDefinitionByPos(Pos);
    if (D->Hidden != 0) continue;
    auto Field = std::make_unique<TResultField>(this);
    const std::string Name = D->FieldName.Str();
    Field->FSourceTable = Table;
    Field->FAliasName = Table->GetCorrelationName();
    Field->FFieldName = Name;
    Field->FFieldNum = D->FieldNum;
    Field->FResultNum = uint16_t(Position + 1);
    Field->FExpressionLiteral = Name;
    Field->FDataType = D->DataType;
    Field->FSubType = D->SubType;
    Field->FDataSize = D->DataSize;
    Field->FDataDecimals = D->DataDecimals;
    // The column gets the same kind of field token as one written out by name, so the type pass in
    // VerifyResultFields treats both alike.
    auto* Token = new TExpToken();
    Token->FTokenType = etFIELD;
    Token->FTokenLiteral = Name;
    Token->FFieldName = Name;
    Token->FSourceAlias = Field->FAliasName;
    Token->FDataType = D->DataType;
    Token->FSubType = D->SubType;
    Token->SetDataSize(D->DataSize);
    Token->FDataDecimals = D->DataDecimals;
    Token->FLine = Line;
    Token->FColumn = Column;
    Token->FSourceObject = this;
    Field->FExpressionTokens = Token;
    // Taken before the move, which leaves Field empty. The name is made only after the insertion,
    // because GetUniqueResultName stops at this pointer; for a field not yet in the list it would
    // run on and count the later columns' names as taken.
    TResultField* Raw = Field.get();
    FResultFields.insert(FResultFields.begin() + std::ptrdiff_t(Position), std::move(Field));
    Raw->FResultName = GetUniqueResultName(Name, Name, rcNone, Raw);
    ++Position;
  }
}

void TDataQuery::VerifyResultFields() {
  TExpressionVerifier& V = Verifier();
  // The hidden aggregates of expressions over aggregates follow the visible
  // columns.
  for (auto& Hidden : FPendingHiddenFields) {
    // The plain pointer stays valid after the move, since only ownership passes to FResultFields
    // and the field itself stays where it is.
    FHiddenResultFields.push_back(Hidden.get());
    FResultFields.push_back(std::move(Hidden));
  }
  FPendingHiddenFields.clear();
  // Stars become the columns of their tables, in output order for "*".
  for (size_t Pos = 0; Pos < FResultFields.size();) {
    TResultField& Star = *FResultFields[Pos];
    // COUNT(*) also has the field name "*", but it is one column and must not be expanded. The
    // name pass handles it.
    if (Star.FFieldName != "*" || Star.FCalculationType != rcNone) {
      ++Pos;
      continue;
    }
    if (!Star.FAutoResultName)
      V.GeneralError(Star.FResultExpressionTokens, "Invalid use of column correlation name " + Star.FResultName);
    // Line and column are copied now because the erase below destroys the field that Star refers
    // to.
    const int32_t Line = Star.FExpressionTokens ? Star.FExpressionTokens->FLine : 0;
    const int32_t Column = Star.FExpressionTokens ? Star.FExpressionTokens->FColumn : 0;
    std::vector<TSourceTable*> Tables;
    if (!Star.FAliasName.empty()) {
      uint16_t Unused = 0;
      TSourceTable* Table = FindSourceTableForField(Star.FAliasName, "*", false, Unused);
      if (Table == nullptr) V.ExpectedTokenTypesError(Star.FExpressionTokens, TExpTokenTypeSet{etFIELD});
      Tables.push_back(Table);
    } else {
      for (const auto& Table : FSourceTables) Tables.push_back(Table.get());
      // The stable sort keeps tables with equal FOutputOrder in the order they have in
      // FSourceTables.
      std::stable_sort(Tables.begin(), Tables.end(),
                       [](const TSourceTable* A, const TSourceTable* B) { return A->FOutputOrder < B->FOutputOrder; });
    }
    FResultFields.erase(FResultFields.begin() + std::ptrdiff_t(Pos));
    // Pos moves on with each table, so the outer loop continues behind the new columns. With x, *,
    // y and tables of 2 and 3 visible columns, the star at 1 is erased, Pos goes to 3 and then to
    // 6, and y is at 6.
    for (TSourceTable* Table : Tables) AddAllResultFields(Table, Pos, Line, Column);
  }
  // Counted after the expansion, so the columns of stars and the hidden aggregates are included.
  // Index 1024 is the first column over the limit.
  if (FResultFields.size() > MaxResultColumns)
    V.GeneralError(const_cast<TExpToken*>(PositionOf(*FResultFields[MaxResultColumns])),
                   "Maximum number of columns (" + std::to_string(MaxResultColumns) + ") exceeded");

  // Types.
  V.SetFieldCallback(this, &VerifyExpressionFieldData);
  for (const auto& F : FResultFields) {
    TExpToken* Tree = F->FExpressionTokens;
    if (Tree == nullptr) continue;
    V.VerifyExpression(Tree, false, true);
    // For an aggregate, the argument describes the value each row supplies and the whole call
    // describes what the column holds. COUNT over a string thus has a string as its source type
    // but not as its result type. For other fields both are the same tree.
    const TExpToken* Source =
        Tree->FTokenType == etFUNC && F->FCalculationType != rcNone && Tree->ArgumentCount() > 0
            ? Tree->GetArgumentExpToken(0)
            : Tree;
    F->FDataType = Source->FDataType;
    F->FSubType = Source->FSubType;
    // Capped before the cast to 16 bits: a size of 70000 would otherwise wrap to 4464 instead of
    // becoming 513.
    F->FDataSize = uint16_t(std::min<int32_t>(Source->FDataSize, MaxColumnSize));
    F->FDataDecimals = Source->FDataDecimals;
    F->FResultDataType = Tree->FDataType;
    F->FResultSubType = Tree->FSubType;
    F->FResultDataSize = uint16_t(std::min<int32_t>(Tree->FDataSize, MaxColumnSize));
    F->FResultDataDecimals = Tree->FDataDecimals;
    if (F->FDataType == QORVEL_BLOB) {
      FHasBlobFields = true;
      if (F->FIsExpression) FHasBlobExpressions = true;
    } else if (F->FDataType == QORVEL_STRING) {
      // An empty string constant still makes a column of 512 characters.
      if (F->FDataSize == 1) F->FDataSize = MaxColumnSize;
      if (F->FResultDataSize == 1) F->FResultDataSize = MaxColumnSize;
    } else if (F->FDataType == QORVEL_BYTES || F->FDataType == QORVEL_VARBYTES) {
      if (Source->FDataSize > MaxBytesSize || Tree->FDataSize > MaxBytesSize)
        V.GeneralError(Tree, "Maximum field size (" + std::to_string(MaxBytesSize) + ") exceeded for " +
                                 "column expression " + F->FExpressionLiteral);
      // A size of 0 tells nothing about the width, so the column gets the full 512 bytes.
      if (F->FDataSize == 0) F->FDataSize = MaxBytesSize;
      if (F->FResultDataSize == 0) F->FResultDataSize = MaxBytesSize;
    } else if (Tree->FTokenType == etCONST && Tree->FDataType == 0) {
      V.GeneralError(Tree, "Invalid column expression");
    }
  }

  // Names.
  for (size_t Pos = 0; Pos < FResultFields.size(); ++Pos) {
    TResultField& F = *FResultFields[Pos];
    // Numbers are final only here, after hidden fields and stars have changed the list. They start
    // at 1 and equal the index plus one, which BuildMergeRecord relies on.
    F.FResultNum = uint16_t(Pos + 1);
    // An automatic name is passed as empty, so that GetUniqueResultName generates it again against
    // the final column order.
    const std::string Given = F.FAutoResultName ? std::string() : F.FResultName;
    TExpToken* At = const_cast<TExpToken*>(PositionOf(F));
    if (F.FFieldName == "*" && F.FCalculationType == rcCount) {
      // COUNT(*) borrows a column of its table so that it can be read like other fields. FCountAll
      // makes PopulateResultRecord count the row even if that column is NULL.
      F.FCountAll = true;
      TSourceTable* Table = FindSourceTable(F.FAliasName);
      if (Table == nullptr) V.ExpectedTokenTypesError(At, TExpTokenTypeSet{etFIELD});
      F.FSourceTable = Table;
      F.FAliasName = Table->GetCorrelationName();
      F.FFieldName = Table->FindFirstFieldName(F.FFieldNum);
      F.FResultName = GetUniqueResultName("*", Given, rcCount, &F);
    } else {
      uint16_t Number = 0;
      // An expression has no single column, so it asks with an empty name and receives the first
      // table that fits its alias.
      TSourceTable* Table = FindSourceTableForField(F.FAliasName, F.FIsExpression ? std::string() : F.FFieldName,
                                                    true, Number);
      if (Table == nullptr) V.ExpectedTokenTypesError(At, TExpTokenTypeSet{etFIELD});
      F.FSourceTable = Table;
      F.FAliasName = Table->GetCorrelationName();
      if (F.FIsExpression) {
        F.FResultName = GetUniqueResultName("", Given, F.FCalculationType, &F);
      } else {
        F.FFieldNum = Number;
        F.FResultName = GetUniqueResultName(F.FFieldName, Given, F.FCalculationType, &F);
      }
    }
    if (F.FCalculationType != rcNone)
      FContainsCalcFields = true;
    else if (!F.FIsExpression || ContainsFieldsOutsideAggregates(F.FExpressionTokens))
      FContainsNonCalcFields = true;
  }

  // Has to follow the name pass, because the rewritten calls copy FResultNum and FResultName of
  // their hidden columns.
  if (FHasAggregateCalcs)
    for (const auto& F : FResultFields)
      if (F->FIsAggregateExpression) VerifyAggregateResultFields(F->FExpressionTokens);

  if (FContainsCalcFields && FContainsNonCalcFields && !FGroupedResult)
    for (const auto& F : FResultFields)
      if (F->FCalculationType != rcNone)
        V.GeneralError(const_cast<TExpToken*>(PositionOf(*F)),
                       "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
  if (FSubSelectType == stSubSelect && FResultFields.size() > 1)
    V.GeneralError(const_cast<TExpToken*>(PositionOf(*FResultFields[1])),
                   "The number of columns in an IN sub-query cannot be more than 1");
  VerifyMergeResultFields();
}

// Reads the result types and visible columns of the members, so their own result fields must have
// been verified before this runs.
void TDataQuery::VerifyMergeResultFields() {
  TExpressionVerifier& V = Verifier();
  const int32_t Count = VisibleResultFieldCount();
  for (const auto& Member : FMergeQueries) {
    const int32_t Other = Member->VisibleResultFieldCount();
    if (Other != Count) {
      // Points at the first surplus column, or at the last one if there are too few. With 3
      // columns here, a member with 5 is reported at index 3 and a member with 2 at index 1.
      const size_t At = size_t(Other > Count ? Count : std::max(Other - 1, 0));
      const TExpToken* Position = At < Member->FResultFields.size() ? PositionOf(*Member->FResultFields[At]) : nullptr;
      const std::string Message =
          "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation must match";
      if (Position != nullptr) V.GeneralError(const_cast<TExpToken*>(Position), Message);
      V.GeneralError(0, 0, Message);
    }
    const bool Distinct =
        Member->FMergeType == mtUnion || Member->FMergeType == mtIntersect || Member->FMergeType == mtExcept;
    for (int32_t K = 0; K < Count; ++K) {
      const TResultField& Own = *FResultFields[size_t(K)];
      const TResultField& Theirs = *Member->FResultFields[size_t(K)];
      TExpToken* At = const_cast<TExpToken*>(PositionOf(Theirs));
      if (FHasBlobFields && Distinct && Theirs.FResultDataType == QORVEL_BLOB)
        V.GeneralError(At, "You cannot perform a UNION, INTERSECT, or EXCEPT operation without the ALL clause on "
                           "queries containing BLOB columns");
      // The verifier's type rules compare two nodes: one for each column.
      TExpToken Left, Right;
      Left.FDataType = Own.FResultDataType;
      Left.FSubType = Own.FResultSubType;
      // Both nodes carry the position of the member's column, so that a type error points into the
      // query that does not fit.
      Left.FLine = At ? At->FLine : 0;
      Left.FColumn = At ? At->FColumn : 0;
      Right.FDataType = Theirs.FResultDataType;
      Right.FSubType = Theirs.FResultSubType;
      Right.FLine = Left.FLine;
      Right.FColumn = Left.FColumn;
      V.CheckArgumentTypes(&Left, &Right, true);
      if (Own.FResultDataType == QORVEL_BLOB || Theirs.FResultDataType == QORVEL_BLOB) {
        V.CheckBlobTypes(&Left, true);
        V.CheckBlobTypes(&Right, true);
      }
    }
  }
}

// Callers use the count as a bound for indexes from 0. This works because VerifyResultFields
// appends the hidden fields behind the visible ones.
int32_t TDataQuery::VisibleResultFieldCount() const {
  int32_t Count = 0;
  for (const auto& F : FResultFields)
    if (!F->FIsHidden) ++Count;
  return Count;
}

TResultField* TDataQuery::FindResultAggregateFieldForExpression(const TExpToken* Token) {
  for (const auto& F : FResultFields)
    if (F->FExpressionTokens != nullptr && CompareExpressionTokens(F->FExpressionTokens, Token)) return F.get();
  return nullptr;
}

// Changes the tree in place, so parent nodes keep valid pointers. A call already turned into a
// field falls to the default branch, which makes a second visit harmless.
void TDataQuery::VerifyAggregateResultFields(TExpToken* Token) {
  if (Token == nullptr) return;
  switch (Token->FTokenType) {
    case etUNARY:
      VerifyAggregateResultFields(Token->FLeftExpToken);
      return;
    case etBINARY:
    case etCOMPARE:
    case etEXTBINARY:
      VerifyAggregateResultFields(Token->FLeftExpToken);
      VerifyAggregateResultFields(Token->FRightExpToken);
      for (int32_t I = 0; I < Token->ArgumentCount(); ++I) VerifyAggregateResultFields(Token->GetArgumentExpToken(I));
      return;
    case etFUNC: {
      TResultField* Hidden = nullptr;
      // Calls are matched by address, not by content, so each call node needs its own entry in
      // FAggregateCalls. A function without an entry is an ordinary one, and only its arguments
      // are searched.
      for (const auto& [Call, Field] : FAggregateCalls)
        if (Call == Token) Hidden = Field;
      if (Hidden == nullptr) {
        for (int32_t I = 0; I < Token->ArgumentCount(); ++I)
          VerifyAggregateResultFields(Token->GetArgumentExpToken(I));
        return;
      }
      // The call keeps its verified result type and reads its column.
      for (TExpToken*& Argument : Token->FArgumentExpTokens) FreeExpressionTokens(Argument);
      // The arguments have just been freed, and clearing the list leaves no pointers to them in
      // the node. From here on the node is a field that EvaluateAggregateResultFields reads from
      // the result record.
      Token->FArgumentExpTokens.clear();
      Token->FTokenType = etFIELD;
      Token->FTokenOperator = eoNOTDEFINED;
      Token->FFunctionDefinition = nullptr;
      Token->FEvalStep = nullptr;
      Token->FFieldNumber = Hidden->FResultNum;
      Token->FFieldName = Hidden->FResultName;
      Token->FDataSource = nullptr;
      Token->FSourceObject = this;
      return;
    }
    default:
      return;
  }
}

bool TDataQuery::CanReturnSingleRowResult() const {
  bool Calculated = false;
  for (const auto& F : FResultFields) {
    if (F->FCalculationType != rcNone) Calculated = true;
    // One plain column is enough to rule out a single row. Expressions do not rule it out, but at
    // least one aggregate is required.
    if (F->FCalculationType == rcNone && !F->FIsExpression) return false;
  }
  return Calculated;
}

// Compares directory and table name and ignores the correlation name, so one table under two
// aliases counts as the same.
bool TDataQuery::SameSourceTable(const TSourceTable* Table) const {
  for (const auto& Own : FSourceTables)
    if (OSCompareFileNames(Own->FDataDirectoryName, Table->FDataDirectoryName) == 0 &&
        OSCompareFileNames(Own->FBareTableName, Table->FBareTableName) == 0)
      return true;
  return false;
}

}  // namespace qorvel
