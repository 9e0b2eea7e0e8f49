// The grammar of the statements that define, maintain and move tables and
// of the transaction statements. The parser only records what a statement
// says; preparation checks it against the limits of table structures.
#include "engine/dataengine.h"
#include "expr/evaluator.h"
#include "expr/parser.h"
#include "expr/verifier.h"
#include "foundation/datatypes.h"
#include "foundation/textutils.h"
#include "sql/dataquery.h"
#include "sql/querystatement.h"

namespace qorvel {

namespace {

// The words after which a redefined column has no new name.
constexpr const char* RedefineEndWords[] = {
    "AT",   "DESCRIPTION", "NOT",  "NULLABLE", "DEFAULT", "MIN",   "MINIMUM", "MAX",    "MAXIMUM",
    "CHARCASE", "COMPRESS", "TEXT", "STOP",   "SPACE",   "INCLUDE", "INDEX", "BLOB",   "LOCALE",
    "ENCRYPTED", "USER",   "LAST", "NOBACKUP"};

}  // namespace

// ---- CREATE TABLE ------------------------------------------------------------------------

void TDataQuery::ParseCreateTableQuery() {
  // The order is fixed: columns, an optional primary key clause, then the table options, which
  // stand inside the same parentheses, so the closing one is read last.
  TExpressionParser& P = Parser();
  ParseIfNotExists();
  FResultTableName = ParseTableName();
  P.ErrorIfNotSkipToken('(');
  // These words open the primary key clause. The column loop has to stop at them, or PRIMARY would
  // be read as the name of another column.
  auto AtPrimaryKey = [&P] {
    return P.CheckTokenSymbol("CONSTRAINT") || P.CheckTokenSymbol("PRIMARY") || P.CheckTokenSymbol("UNIQUE") ||
           P.CheckTokenSymbol("NOCASE");
  };
  auto AtListEnd = [&P] {
    return P.CheckTokenSymbol("TEXT") || P.CheckTokenSymbol("DESCRIPTION") || P.CheckTokenSymbol("BLOB") ||
           P.CheckTokenSymbol("LOCALE") || P.CheckTokenSymbol("ENCRYPTED") || P.CheckTokenSymbol("USER") ||
           P.CheckToken(')');
  };
  // For (id INTEGER, name CHAR(20) NOT NULL, PRIMARY KEY (id)) the loop reads two columns, takes
  // the comma after each, and ends on PRIMARY.
  while (!AtPrimaryKey() && !AtListEnd()) {
    FCreateFields.push_back(std::make_unique<TCreateField>(this));
    TCreateField* Field = FCreateFields.back().get();
    ParseCreateColumnExpression(Field, true);
    // A comma straight after the type means that the column has no attributes, so the attribute
    // pass is skipped.
    if (P.SkipToken(',')) continue;
    ParseCreateColumnAttributes(Field);
    if (!P.SkipToken(',')) break;
  }
  if (AtPrimaryKey()) {
    // Column attributes may already have put indexes on this list; the table's own key clause
    // comes after them.
    FCreateIndexes.push_back(std::make_unique<TCreateIndex>(this));
    ParsePrimaryKeyClause(FCreateIndexes.back().get());
  }
  ParseCreateTableExtensions();
  P.ErrorIfNotSkipToken(')');
  ParseTerm();
}

// CONSTRAINT name, UNIQUE, NOCASE, PRIMARY KEY (columns) COMPRESS ... NOKEYSTATS.
void TDataQuery::ParsePrimaryKeyClause(TCreateIndex* Index) {
  TExpressionParser& P = Parser();
  // The position is taken before a word is consumed, so it marks the start of the clause, be that
  // CONSTRAINT, UNIQUE, NOCASE or PRIMARY.
  Index->FLine = P.CurLine();
  Index->FColumn = P.CurColumn();
  if (P.CheckTokenSymbol("CONSTRAINT")) {
    P.NextToken();
    P.NextToken();  // the constraint's name is not kept
  }
  ParseIndexAttributes(Index);
  P.ErrorIfNotSymbol("PRIMARY");
  P.NextToken();
  P.ErrorIfNotSymbol("KEY");
  P.NextToken();
  ParseIndexFields(Index);
  ParseIndexCompression(Index);
  ParseIndexStatistics(Index);
}

// Serves both names of a redefined column. The first call on a field fills the current name, a
// second call finds FExpressionTokens set and fills the new name instead. With RequireType false a
// missing type is accepted and the type members keep their values.
void TDataQuery::ParseCreateColumnExpression(TCreateField* Field, bool RequireType) {
  TExpressionParser& P = Parser();
  P.MarkExpression();
  TExpToken*& Target = Field->FExpressionTokens ? Field->FNewExpressionTokens : Field->FExpressionTokens;
  // Has to be read before the parse below: Target refers to the field's own pointer, so after the
  // assignment FExpressionTokens is set in either case.
  const bool IsNew = Field->FExpressionTokens != nullptr;
  Target = P.ParseExpression8(TParseOptions{});
  // Taken before the data type is parsed, so the literal holds the column name without its type.
  const std::string Literal = P.ExpressionAsString();
  Verifier().CheckFieldTokenType(Target);
  CheckNameLength(Target->FFieldName);
  if (IsNew)
    Field->FNewExpressionLiteral = Literal;
  else
    Field->FExpressionLiteral = Literal;
  if (!IsNew) Field->FFieldName = Target->FFieldName;
  TExpToken* Typed = Target;
  if (P.ParseDataTypeExpression(Typed, TParseOptions{}, !RequireType)) {
    Verifier().VerifyDataTypeToken(Typed);
    Field->FDataType = Typed->FDataType;
    Field->FSubType = Typed->FSubType;
    // A string's data size counts one byte more than its declared length, so a size of 21 is
    // recorded as length 20. Zero is kept as zero, since subtracting from it would wrap around in
    // the unsigned length. Byte columns have no such extra byte.
    if (Typed->FDataType == QORVEL_STRING)
      Field->FLength = static_cast<uint16_t>(Typed->FDataSize > 0 ? Typed->FDataSize - 1 : 0);
    else if (Typed->FDataType == QORVEL_BYTES || Typed->FDataType == QORVEL_VARBYTES)
      Field->FLength = static_cast<uint16_t>(Typed->FDataSize);
    else if (Typed->FDataType == QORVEL_BCD)
      Field->FDecimals = Typed->FDataDecimals;
  }
  if (IsNew) Field->FNewFieldName = Target->FFieldName;
}

// Reads the optional attributes in one fixed order, each at most once. A word out of order is left
// unread for the caller: after DEFAULT 0 NOT NULL, the parser still stands on NOT. The members
// ending in Set tell an attribute that was stated from one that was left out, which ALTER TABLE
// needs because a stated value can equal the default.
void TDataQuery::ParseCreateColumnAttributes(TCreateField* Field) {
  TExpressionParser& P = Parser();
  if (P.CheckTokenSymbol("DESCRIPTION")) {
    P.NextToken();
    Field->FDescription = P.TokenAsString();
    Field->FDescriptionSet = true;
    P.NextToken();
  }
  if (P.CheckTokenSymbol("NOT")) {
    P.NextToken();
    P.ErrorIfNotSymbol("NULL");
    P.NextToken();
    Field->FRequired = true;
    Field->FRequiredSet = true;
  } else if (P.CheckTokenSymbol("NULLABLE")) {
    P.NextToken();
    // NULLABLE stores the same value as saying nothing might, so FRequiredSet is what shows that
    // it was asked for.
    Field->FRequired = false;
    Field->FRequiredSet = true;
  }
  // A key given on the column becomes an index of its own with this column as its single field. A
  // UNIQUE index takes the column's name; for PRIMARY KEY neither the name nor FUnique is set
  // here.
  const bool Primary = P.CheckTokenSymbol("PRIMARY");
  if (Primary || P.CheckTokenSymbol("UNIQUE")) {
    auto Index = std::make_unique<TCreateIndex>(this);
    Index->FLine = P.CurLine();
    Index->FColumn = P.CurColumn();
    P.NextToken();
    if (Primary) {
      P.ErrorIfNotSymbol("KEY");
      P.NextToken();
    } else {
      Index->FUnique = true;
      Index->FIndexName = Field->FFieldName;
    }
    auto IndexField = std::make_unique<TCreateIndexField>(this);
    // The index field gets its own copy, because the column keeps its tree and the two must not
    // share tokens.
    IndexField->FExpressionTokens = CopyExpressionTokens(Field->FExpressionTokens);
    // Only the column token itself is wanted in the index, so the copy's arguments are freed and
    // the list is then emptied, leaving no entry that points to a freed token.
    for (TExpToken*& A : IndexField->FExpressionTokens->FArgumentExpTokens) FreeExpressionTokens(A);
    IndexField->FExpressionTokens->FArgumentExpTokens.clear();
    IndexField->FFieldName = Field->FFieldName;
    IndexField->FExpressionLiteral = Field->FExpressionLiteral;
    Index->FFieldsList.push_back(std::move(IndexField));
    FCreateIndexes.push_back(std::move(Index));
  }
  if (P.CheckTokenSymbol("DEFAULT")) {
    P.NextToken();
    // DEFAULT, MIN and MAX are kept as text. Nothing is evaluated at this point, so CURRENT_DATE
    // is stored as that word and not as today's date.
    Field->FDefaultValue = ParseValidityCheck(feDefault);
    Field->FDefaultValueSet = true;
  }
  if (P.CheckTokenSymbol("MIN") || P.CheckTokenSymbol("MINIMUM")) {
    P.NextToken();
    Field->FMinimumValue = ParseValidityCheck(feMinimum);
    Field->FMinimumValueSet = true;
  }
  if (P.CheckTokenSymbol("MAX") || P.CheckTokenSymbol("MAXIMUM")) {
    P.NextToken();
    Field->FMaximumValue = ParseValidityCheck(feMaximum);
    Field->FMaximumValueSet = true;
  }
  if (P.CheckTokenSymbol("CHARCASE")) {
    P.NextToken();
    // The codes are 0 for NOCHANGE, 1 for LOWER and 2 for UPPER; the Set flag below separates a
    // stated NOCHANGE from no clause.
    if (P.CheckTokenSymbol("UPPER"))
      Field->FCharCase = 2;
    else if (P.CheckTokenSymbol("LOWER"))
      Field->FCharCase = 1;
    else if (P.CheckTokenSymbol("NOCHANGE"))
      Field->FCharCase = 0;
    else
      P.ExpectedExpressionError("UPPER, LOWER, or NOCHANGE", false);
    P.NextToken();
    Field->FCharCaseSet = true;
  }
  if (P.CheckTokenSymbol("COMPRESS")) {
    P.NextToken();
    Field->FCompression = static_cast<uint8_t>(ParseInteger());
    Field->FCompressionSet = true;
  }
}

std::string TDataQuery::ParseValidityCheck(TFieldExpressionType ExpressionType) {
  TExpressionParser& P = Parser();
  // Indexed by ExpressionType, so the order of these texts must follow the values of feDefault,
  // feMinimum and feMaximum.
  static const char* const Expected[] = {"default expression", "minimum expression", "maximum expression"};
  std::string Sign;
  // The tokenizer delivers a sign apart from its number, so the sign is saved and put in front of
  // the next token's text: '-' followed by 5 gives "-5". Without a sign, the token must be one of
  // the listed words, a string or a number.
  if (P.CheckToken('-') || P.CheckToken('+')) {
    Sign = P.TokenLiteralString();
    P.NextToken();
    if (P.CheckToken(tkEnd)) P.ExpectedExpressionError(Expected[ExpressionType], false);
  } else if (!(P.CheckTokenSymbol("CURRENT_DATE") || P.CheckTokenSymbol("CURRENT_TIME") ||
               P.CheckTokenSymbol("CURRENT_TIMESTAMP") || P.CheckTokenSymbol("CURRENT_GUID") ||
               P.CheckTokenSymbol("TRUE") || P.CheckTokenSymbol("FALSE") || P.TokenIsString() ||
               P.CheckToken(tkInteger) || P.CheckToken(tkDecimal))) {
    P.ExpectedExpressionError(Expected[ExpressionType], false);
  }
  std::string Value = Sign + P.TokenAsString();
  P.NextToken();
  return Value;
}

// ---- Index clauses -------------------------------------------------------------------------

void TDataQuery::ParseIndexAttributes(TCreateIndex* Index) {
  TExpressionParser& P = Parser();
  // The flags are only ever switched on here, never off, so a value that the caller set beforehand
  // survives. UNIQUE must come before NOCASE.
  if (P.CheckTokenSymbol("UNIQUE")) {
    P.NextToken();
    Index->FUnique = true;
  }
  if (P.CheckTokenSymbol("NOCASE")) {
    P.NextToken();
    Index->FCaseInsensitive = true;
  }
}

void TDataQuery::ParseIndexFields(TCreateIndex* Index) {
  TExpressionParser& P = Parser();
  P.ErrorIfNotSkipToken('(');
  // At least one column is read, as the list is parsed before the comma is tested; an empty pair
  // of parentheses is meant for the text index alone.
  do {
    Index->FFieldsList.push_back(std::make_unique<TCreateIndexField>(this));
    ParseCreateIndexFieldExpression(Index->FFieldsList.back().get());
  } while (P.SkipToken(','));
  P.ErrorIfNotSkipToken(')');
}

void TDataQuery::ParseCreateIndexFieldExpression(TCreateIndexField* Field) {
  TExpressionParser& P = Parser();
  P.MarkExpression();
  Field->FExpressionTokens = P.ParseExpression8(TParseOptions{});
  // Ascending is what a field gets without a word, so ASC is consumed without recording anything.
  if (P.CheckTokenSymbol("ASC") || P.CheckTokenSymbol("ASCENDING")) {
    P.NextToken();
  } else if (P.CheckTokenSymbol("DESC") || P.CheckTokenSymbol("DESCENDING")) {
    P.NextToken();
    Field->FDescending = true;
  }
  // Taken after the direction word, so unlike a column's literal this text covers the direction as
  // well as the name.
  Field->FExpressionLiteral = P.ExpressionAsString();
  Verifier().CheckFieldTokenType(Field->FExpressionTokens);
  CheckNameLength(Field->FExpressionTokens->FFieldName);
  Field->FFieldName = Field->FExpressionTokens->FFieldName;
}

void TDataQuery::ParseIndexCompression(TCreateIndex* Index) {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("COMPRESS")) return;
  P.NextToken();
  // The levels are 0 for NONE, 1 for DUPBYTE, 2 for TRAILBYTE and 3 for FULL. Without a COMPRESS
  // clause the index keeps the level it was created with.
  if (P.CheckTokenSymbol("FULL"))
    Index->FCompressionLevel = 3;
  else if (P.CheckTokenSymbol("DUPBYTE"))
    Index->FCompressionLevel = 1;
  else if (P.CheckTokenSymbol("TRAILBYTE"))
    Index->FCompressionLevel = 2;
  else if (P.CheckTokenSymbol("NONE"))
    Index->FCompressionLevel = 0;
  else
    P.ExpectedExpressionError("FULL, DUPBYTE, TRAILBYTE, or NONE", false);
  P.NextToken();
}

void TDataQuery::ParseIndexStatistics(TCreateIndex* Index) {
  TExpressionParser& P = Parser();
  // The callers read this after the compression clause, so NOKEYSTATS has to follow COMPRESS when
  // both are given.
  if (!P.CheckTokenSymbol("NOKEYSTATS")) return;
  P.NextToken();
  Index->FNoKeyStats = true;
}

// ---- Table options ------------------------------------------------------------------------

void TDataQuery::ParseCreateTableExtensions() { ParseTableExtensions(false); }
void TDataQuery::ParseAlterTableExtensions() { ParseTableExtensions(true); }

// Each parser called here returns at once when its opening word is not the current token, which
// makes every option optional and the order of the calls the order of the grammar. An option
// written too early or too late is left unread and stops the statement at the caller's next check.
void TDataQuery::ParseTableExtensions(bool Alter) {
  ParseTextIndex();
  ParseDescription();
  ParseIndexPageSize();
  ParseBlobBlockSize();
  ParseLocale();
  ParseEncrypted();
  // Called twice so that a statement can give both USER MAJOR VERSION and USER MINOR VERSION, in
  // either order.
  ParseUserVersion();
  ParseUserVersion();
  ParseLastAutoInc();
  // NOBACKUP is accepted when altering a table, but not when creating one.
  if (Alter) ParseNoBackup();
}

void TDataQuery::ParseTextIndex() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("TEXT")) return;
  P.NextToken();
  P.ErrorIfNotSymbol("INDEX");
  P.NextToken();
  // The text index is held apart from FCreateIndexes, so code that walks that list does not meet
  // it.
  FCreateTextIndex = std::make_unique<TCreateIndex>(this);
  FCreateTextIndex->FTextIndex = true;
  P.ErrorIfNotSkipToken('(');
  // An empty list is allowed here and leaves a text index without fields, which still differs from
  // a null FCreateTextIndex, where the clause was not given.
  if (!P.SkipToken(')')) {
    do {
      FCreateTextIndex->FFieldsList.push_back(std::make_unique<TCreateIndexField>(this));
      ParseCreateIndexFieldExpression(FCreateTextIndex->FFieldsList.back().get());
    } while (P.SkipToken(','));
    P.ErrorIfNotSkipToken(')');
  }
  if (P.CheckTokenSymbol("STOP")) {
    P.NextToken();
    P.ErrorIfNotSymbol("WORDS");
    P.NextToken();
    // The old list is dropped first, so the words given replace it. 'the of and' becomes three
    // entries, split at the spaces, and the flag is set whatever the split yields.
    FStopWords.clear();
    StringToList(ParseConstantTextExpression(), " ", FStopWords);
    FStopWordsSet = true;
  }
  // The character clauses follow STOP WORDS in this order. Each text is turned into a set of
  // characters, so neither order nor repetition within it matters.
  if (P.CheckTokenSymbol("SPACE")) {
    P.NextToken();
    P.ErrorIfNotSymbol("CHARS");
    P.NextToken();
    FSpaceChars = StringToCharSet(ParseConstantTextExpression());
    FSpaceCharsSet = true;
  }
  if (P.CheckTokenSymbol("INCLUDE")) {
    P.NextToken();
    P.ErrorIfNotSymbol("CHARS");
    P.NextToken();
    FIncludeChars = StringToCharSet(ParseConstantTextExpression());
    FIncludeCharsSet = true;
  }
}

// An additive expression of constants, evaluated at once and read as text.
std::string TDataQuery::ParseConstantTextExpression() {
  TExpressionParser& P = Parser();
  // The tree belongs to this method until it returns, as no field holds it. Both ways out
  // therefore free it, and the handler passes the error on afterwards.
  TExpToken* Tree = P.ParseExpression5(TParseOptions{});
  std::string Text;
  try {
    Verifier().VerifyExpression(Tree, false, false);
    Verifier().CheckStringTypes(Tree, false);
    EvaluateExpressionToken(Tree, nullptr, nullptr, nullptr, 0);
    // A null result gives an empty text rather than an error.
    if (!Tree->FIsNull && Tree->Value()) Text = reinterpret_cast<const char*>(Tree->Value());
  } catch (...) {
    FreeExpressionTokens(Tree);
    throw;
  }
  FreeExpressionTokens(Tree);
  return Text;
}

void TDataQuery::ParseDescription() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("DESCRIPTION")) return;
  P.NextToken();
  FDescription = P.TokenAsString();
  // The flag is set for whatever text was given, so that an emptied description can be told from
  // one that was not mentioned.
  FDescriptionSet = true;
  P.NextToken();
}

void TDataQuery::ParseIndexPageSize() {
  TExpressionParser& P = Parser();
  // Once INDEX is seen, PAGE and SIZE must follow; there is no way back to another reading of the
  // word at this place.
  if (!P.CheckTokenSymbol("INDEX")) return;
  P.NextToken();
  P.ErrorIfNotSymbol("PAGE");
  P.NextToken();
  P.ErrorIfNotSymbol("SIZE");
  P.NextToken();
  FIndexPageSize = ParseInteger();
  FIndexPageSizeSet = true;
}

void TDataQuery::ParseBlobBlockSize() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("BLOB")) return;
  P.NextToken();
  P.ErrorIfNotSymbol("BLOCK");
  P.NextToken();
  P.ErrorIfNotSymbol("SIZE");
  P.NextToken();
  // The number is recorded as it was read; no limit on the block size is applied at this stage.
  FBlobBlockSize = ParseInteger();
  FBlobBlockSizeSet = true;
}

void TDataQuery::ParseUserVersion() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("USER")) return;
  P.NextToken();
  // One call reads one of the two versions and touches that one's value and flag alone, so a
  // version that is not named stays as it was.
  const bool Major = P.CheckTokenSymbol("MAJOR");
  if (!Major && !P.CheckTokenSymbol("MINOR")) P.ExpectedExpressionError("MAJOR or MINOR", false);
  P.NextToken();
  P.ErrorIfNotSymbol("VERSION");
  P.NextToken();
  const int32_t Value = ParseInteger();
  if (Major) {
    FUserMajorVersion = static_cast<uint16_t>(Value);
    FUserMajorVersionSet = true;
  } else {
    FUserMinorVersion = static_cast<uint16_t>(Value);
    FUserMinorVersionSet = true;
  }
}

void TDataQuery::ParseLastAutoInc() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("LAST")) return;
  P.NextToken();
  P.ErrorIfNotSymbol("AUTOINC");
  P.NextToken();
  FLastAutoInc = ParseInteger();
  // This option has no Set flag of its own. It marks the structure as altered instead, so LAST
  // AUTOINC counts as a change even when no column or index is named.
  FStructureAltered = true;
}

void TDataQuery::ParseNoBackup() {
  TExpressionParser& P = Parser();
  // Also used by OPTIMIZE TABLE, which takes the word after its optional index name.
  if (!P.CheckTokenSymbol("NOBACKUP")) return;
  P.NextToken();
  FNoBackups = true;
}

// ---- CREATE INDEX ----------------------------------------------------------------------------

void TDataQuery::ParseCreateIndexQuery() {
  TExpressionParser& P = Parser();
  FCreateIndexes.push_back(std::make_unique<TCreateIndex>(this));
  TCreateIndex* Index = FCreateIndexes.back().get();
  // UNIQUE and NOCASE may have been read before this method was called; their results arrive in
  // FUniqueIndex and FNoCaseIndex, and ParseIndexAttributes adds any that still stand ahead.
  Index->FUnique = FUniqueIndex;
  Index->FCaseInsensitive = FNoCaseIndex;
  ParseIndexAttributes(Index);
  // With either attribute, the word INDEX is still to come and is required here. Without them it
  // must already have been consumed, since the next thing read is IF NOT EXISTS or the name.
  if (Index->FUnique || Index->FCaseInsensitive) {
    P.ErrorIfNotSymbol("INDEX");
    P.NextToken();
  }
  Index->FLine = P.CurLine();
  Index->FColumn = P.CurColumn();
  ParseIfNotExists();
  Index->FIndexName = ParseName("index name");
  P.ErrorIfNotSymbol("ON");
  P.NextToken();
  FResultTableName = ParseTableName();
  ParseIndexFields(Index);
  ParseIndexCompression(Index);
  ParseIndexStatistics(Index);
  ParseTerm();
}

// ---- ALTER TABLE --------------------------------------------------------------------------------

void TDataQuery::ParseAlterTableQuery() {
  TExpressionParser& P = Parser();
  ParseIfExists();
  FResultTableName = ParseTableName();
  auto AtIndexWord = [&P] {
    return P.CheckTokenSymbol("CONSTRAINT") || P.CheckTokenSymbol("PRIMARY") || P.CheckTokenSymbol("UNIQUE") ||
           P.CheckTokenSymbol("NOCASE");
  };
  // Every clause opens with its own ADD, REDEFINE or DROP, also after a comma, as in ADD a
  // INTEGER, DROP b. Several clauses add up in FCreateFields and FCreateIndexes in the order they
  // were written.
  while (P.CheckTokenSymbol("ADD") || P.CheckTokenSymbol("REDEFINE") || P.CheckTokenSymbol("DROP")) {
    const bool Add = P.CheckTokenSymbol("ADD");
    const bool Redefine = P.CheckTokenSymbol("REDEFINE");
    P.NextToken();
    if (!Add && !Redefine) {
      if (P.CheckTokenSymbol("CONSTRAINT") || P.CheckTokenSymbol("PRIMARY")) {
        auto Index = std::make_unique<TCreateIndex>(this);
        // Dropping the primary key is recorded as an index entry too, marked by FDropIndex and
        // without any fields.
        Index->FDropIndex = true;
        Index->FLine = P.CurLine();
        Index->FColumn = P.CurColumn();
        if (P.CheckTokenSymbol("CONSTRAINT")) {
          P.NextToken();
          P.NextToken();
        }
        P.ErrorIfNotSymbol("PRIMARY");
        P.NextToken();
        P.ErrorIfNotSymbol("KEY");
        P.NextToken();
        FCreateIndexes.push_back(std::move(Index));
      } else {
        if (P.CheckTokenSymbol("COLUMN")) P.NextToken();
        FCreateFields.push_back(std::make_unique<TCreateField>(this));
        TCreateField* Field = FCreateFields.back().get();
        Field->FDropField = true;
        if (P.CheckTokenSymbol("IF")) {
          P.NextToken();
          P.ErrorIfNotSymbol("EXISTS");
          P.NextToken();
          Field->FOnlyIfExists = true;
        }
        // No type is needed to drop a column, so one is tolerated but not asked for.
        ParseCreateColumnExpression(Field, false);
      }
    } else if (AtIndexWord()) {
      FCreateIndexes.push_back(std::make_unique<TCreateIndex>(this));
      TCreateIndex* Index = FCreateIndexes.back().get();
      Index->FAddIndex = Add;
      Index->FRedefineIndex = Redefine;
      // ADD and REDEFINE share the clause of CREATE TABLE; the two flags set above are what tells
      // the entries apart later.
      ParsePrimaryKeyClause(Index);
    } else {
      if (P.CheckTokenSymbol("COLUMN")) P.NextToken();
      FCreateFields.push_back(std::make_unique<TCreateField>(this));
      TCreateField* Field = FCreateFields.back().get();
      Field->FAddField = Add;
      Field->FRedefineField = Redefine;
      if (P.CheckTokenSymbol("IF")) {
        P.NextToken();
        // The condition depends on the verb: ADD takes IF NOT EXISTS, REDEFINE takes IF EXISTS.
        if (Add) {
          P.ErrorIfNotSymbol("NOT");
          P.NextToken();
          Field->FOnlyIfNotExists = true;
        } else {
          Field->FOnlyIfExists = true;
        }
        P.ErrorIfNotSymbol("EXISTS");
        P.NextToken();
      }
      if (Add) {
        ParseCreateColumnExpression(Field, true);
      } else {
        ParseCreateColumnExpression(Field, false);
        // Decides whether a second name follows. In REDEFINE Qty Amount INTEGER the parser now
        // stands on Amount, so a new name is read; in REDEFINE Qty INTEGER it stands at the end,
        // and the column keeps its name. The end words cover column attributes as well as the
        // table options that may follow the last clause.
        bool NewName = !P.CheckToken(tkEnd) && !P.CheckToken(';') && !P.CheckToken(',');
        for (const char* Word : RedefineEndWords)
          if (NewName && P.CheckTokenSymbol(Word)) NewName = false;
        if (NewName) {
          // The new name's type, when given, is the redefined column's.
          ParseCreateColumnExpression(Field, false);
        }
      }
      if (!P.CheckToken(',')) {
        // The position comes before the attributes, because ParseCreateColumnAttributes does not
        // know the word AT.
        if (P.CheckTokenSymbol("AT")) {
          P.NextToken();
          Field->FAtPos = static_cast<uint16_t>(ParseInteger());
        }
        ParseCreateColumnAttributes(Field);
      }
    }
    if (!P.CheckToken(',')) break;
    P.NextToken();
    FStructureAltered = true;
  }
  // Table options alone, such as a new description, do not set the flag here; LAST AUTOINC sets it
  // for itself.
  if (!FCreateFields.empty() || !FCreateIndexes.empty()) FStructureAltered = true;
  ParseAlterTableExtensions();
  ParseTerm();
}

// ---- Single-table statements ------------------------------------------------------------------

void TDataQuery::ParseSingleTableQuery() {
  // FQueryType must be set before this is called, as it picks what may follow the table name.
  // Types without a case of their own take the name and nothing more.
  TExpressionParser& P = Parser();
  ParseIfExists();
  FResultTableName = ParseTableName();
  switch (FQueryType) {
    case qtOptimizeTable:
      // Cleared first, so that without an ON clause no index name from before remains.
      FResultIndexName.clear();
      if (P.CheckTokenSymbol("ON")) {
        P.NextToken();
        FResultIndexName = ParseName("index name");
      }
      ParseNoBackup();
      break;
    case qtRepairTable:
      if (P.CheckTokenSymbol("FORCEINDEXREBUILD")) {
        P.NextToken();
        FForceIndexRebuild = true;
      }
      break;
    case qtRenameTable:
      P.ErrorIfNotSymbol("TO");
      P.NextToken();
      FNewResultTableName = ParseTableName();
      break;
    case qtDropIndex:
      // The index is written behind its table, as in DROP INDEX Orders.ByDate, where the name
      // after the dot is the index.
      if (P.SkipToken('.')) FResultIndexName = ParseName("index name");
      break;
    default:
      break;
  }
  ParseTerm();
}

void TDataQuery::ParseExportImportTableQuery(bool Import) {
  TExpressionParser& P = Parser();
  ParseIfExists();
  FResultTableName = ParseTableName();
  if (P.CheckTokenSymbol("EXCLUSIVE")) {
    P.NextToken();
    FResultExclusive = true;
  }
  // The preposition is the sole difference between the two statements in this method; all the
  // clauses after the file name are shared.
  P.ErrorIfNotSymbol(Import ? "FROM" : "TO");
  P.NextToken();
  FResultFile = ParseName("file name", MaxSQLFileNameLength);
  // The clauses are read in this order, each optional: DELIMITER, WITH HEADERS, COLUMNS, then the
  // formats.
  ParseDelimiter();
  ParseHeaders();
  ParseFields();
  ParseFormats();
  ParseTerm();
}

void TDataQuery::ParseDelimiter() {
  TExpressionParser& P = Parser();
  // Set before the test, so a statement without the clause gets the comma and not the delimiter of
  // an earlier parse.
  FDelimiter = ',';
  if (!P.CheckTokenSymbol("DELIMITER")) return;
  P.NextToken();
  FDelimiter = ParseConstantCharExpression();
}

// A string constant, of which the first character counts.
char TDataQuery::ParseConstantCharExpression() {
  TExpressionParser& P = Parser();
  TExpToken* Tree = P.ParseExpression8(TParseOptions{});
  char C = 0;
  try {
    Verifier().CheckConstantTokenType(Tree);
    Verifier().CheckStringTypes(Tree, false);
    // A null constant leaves the character at zero.
    if (!Tree->FIsNull && Tree->Value()) C = static_cast<char>(Tree->Value()[0]);
  } catch (...) {
    FreeExpressionTokens(Tree);
    throw;
  }
  FreeExpressionTokens(Tree);
  return C;
}

void TDataQuery::ParseHeaders() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("WITH")) return;
  P.NextToken();
  P.ErrorIfNotSymbol("HEADERS");
  P.NextToken();
  FHeaders = true;
}

void TDataQuery::ParseFields() {
  TExpressionParser& P = Parser();
  if (!P.CheckTokenSymbol("COLUMNS")) return;
  P.NextToken();
  P.ErrorIfNotSkipToken('(');
  // The list is made when a COLUMNS clause is met, and names are added to it in the order given.
  if (!FFields) FFields = std::make_unique<std::vector<std::string>>();
  do {
    FFields->push_back(ParseName("column name"));
  } while (P.SkipToken(','));
  P.ErrorIfNotSkipToken(')');
}

void TDataQuery::ParseFormats() {
  TExpressionParser& P = Parser();
  if (P.CheckTokenSymbol("DATE")) {
    P.NextToken();
    // A format has to be a plain string token; unlike the delimiter it is not parsed as an
    // expression.
    if (!P.TokenIsString()) P.ExpectedExpressionError("date format string", false);
    FDateFormat = P.TokenAsString();
    P.NextToken();
  }
  if (P.CheckTokenSymbol("TIME")) {
    P.NextToken();
    if (!P.TokenIsString()) P.ExpectedExpressionError("time format string", false);
    FTimeFormat = P.TokenAsString();
    P.NextToken();
  }
  // DECIMAL takes the separator directly, with no further word, and keeps its first character.
  if (P.CheckTokenSymbol("DECIMAL")) {
    P.NextToken();
    FDecSeparator = ParseConstantCharExpression();
  }
}

// ---- Transactions ----------------------------------------------------------------------------------

void TDataQuery::ParseStartTransaction() {
  TExpressionParser& P = Parser();
  if (P.CheckTokenSymbol("WITH")) {
    P.NextToken();
    // An existing list is emptied and used again, so the tables named in this statement replace
    // those named before.
    if (FTransactionTables)
      FTransactionTables->clear();
    else
      FTransactionTables = std::make_unique<std::vector<std::string>>();
    do {
      FTransactionTables->push_back(ParseTableName());
    } while (P.SkipToken(','));
  }
  ParseTerm();
}

void TDataQuery::ParseRollbackTransaction() {
  TExpressionParser& P = Parser();
  if (P.CheckTokenSymbol("WORK")) P.NextToken();
  ParseTerm();
}

void TDataQuery::ParseCommitTransaction() {
  TExpressionParser& P = Parser();
  if (P.CheckTokenSymbol("WORK")) P.NextToken();
  // FLUSH comes after the optional WORK, so both COMMIT FLUSH and COMMIT WORK FLUSH are read.
  if (P.CheckTokenSymbol("FLUSH")) {
    P.NextToken();
    FCommitFlush = true;
  }
  ParseTerm();
}

}  // namespace qorvel
