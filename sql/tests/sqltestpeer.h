// What the SQL tests see of a parsed query: its private fields, and a
// compact line of the facts a statement left in it (only what differs from
// a fresh query), so that a table of statements reads one line per case.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/engineerror.h"
#include "sql/dataquery.h"
#include "sql/querystatement.h"
#include "storage/tests/databasefixture.h"

namespace qorvel {

// Lets the SQL tests read, change and summarise the private state of a parsed query. A wrapper
// built on a query reference gives read-only views and folds the query into one line of facts;
// static accessors that take the query hand out references which the execution tests write
// through. The fixture at the end opens a database for each test, prepares text on a new statement
// and turns the outcome into a string, either those facts or the parse error. Neither wrapper nor
// accessors copy the query's fields, so the statement has to outlive both.
class TDataQueryTestPeer {
public:
  // Keeps a reference, not a copy: deleting the statement that holds the query leaves this object
  // dangling.
  explicit TDataQueryTestPeer(const TDataQuery& Q) : Q(Q) {}
  const TDataQuery& Q;

  const auto& SourceTables() const { return Q.FSourceTables; }
  const auto& ResultFields() const { return Q.FResultFields; }
  const auto& CreateFields() const { return Q.FCreateFields; }
  const auto& CreateIndexes() const { return Q.FCreateIndexes; }
  const auto& OrderByFields() const { return Q.FOrderByFields; }
  const auto& MergeQueries() const { return Q.FMergeQueries; }
  const auto& SubQueries() const { return Q.FSubQueries; }
  // Lends the raw pointer while the query keeps ownership, and yields null when the query holds no
  // text index.
  const TCreateIndex* TextIndex() const { return Q.FCreateTextIndex.get(); }
  const std::vector<std::string>& StopWords() const { return Q.FStopWords; }
  const std::string& EncryptionPassword() const { return Q.FEncryptionPassword; }
  TExpToken* Where() const { return Q.FWhereExpressionTokens; }
  bool SimpleFunctionResult() const { return Q.FSimpleFunctionResult; }

  // What the execution tests change in a prepared query.
  static auto& SourceTables(TDataQuery& Q) { return Q.FSourceTables; }
  // Shares its name with the const view above; passing a query selects this writable version,
  // calling it on a peer object selects the other.
  static auto& ResultFields(TDataQuery& Q) { return Q.FResultFields; }
  static auto& JoinExpressions(TDataQuery& Q) { return Q.FJoinExpressions; }
  static auto& GroupByFields(TDataQuery& Q) { return Q.FGroupByFields; }
  // A reference to the pointer itself, so a test can swap the whole token tree. The tree that was
  // there before is not released here.
  static TExpToken*& WhereTokens(TDataQuery& Q) { return Q.FWhereExpressionTokens; }
  static TExpToken*& ScanTokens(TDataQuery& Q) { return Q.FScanExpressionTokens; }
  static TDataCursor* ResultTable(TDataQuery& Q) { return Q.FResultTable; }
  // The query owns the new field. The returned pointer stays valid when later fields make the list
  // grow, because each field is held by its own unique_ptr.
  static TResultField* AddResultField(TDataQuery& Q) {
    Q.FResultFields.push_back(std::make_unique<TResultField>(&Q));
    return Q.FResultFields.back().get();
  }

  // Joins and WHERE optimisation.
  static TExpToken*& HavingTokens(TDataQuery& Q) { return Q.FHavingExpressionTokens; }
  static TExpToken* TempScanTokens(TDataQuery& Q) { return Q.FTempScanExpressionTokens; }
  // Unlike ResultTable above, which returns the pointer's value, this lets a test put another
  // cursor in its place.
  static TDataCursor*& ResultTableSlot(TDataQuery& Q) { return Q.FResultTable; }

  // Walks the query in a fixed order, so facts follow the order of the code and not that of the
  // statement. The line starts with the statement type: "DELETE FROM t WHERE a = ?" gives "K4 T[t]
  // where". A new fact must be appended only when it differs from a fresh query, or each expected
  // line in the tests would change.
  std::string Facts() const {
    std::string S = "K" + std::to_string(Q.FQueryType);
    // Both helpers put the space in front of their text, so the line never ends in a stray blank.
    auto Flag = [&S](bool On, const char* Text) {
      if (On) S += std::string(" ") + Text;
    };
    auto Item = [&S](const std::string& Text) { S += " " + Text; };
    if (!Q.FSourceTables.empty()) {
      std::string T;
      for (const auto& Table : Q.FSourceTables) {
        if (!T.empty()) T += ",";
        T += Table->FTableName;
        if (!Table->FCorrelationName.empty()) T += " " + Table->FCorrelationName;
        if (Table->FExclusive) T += "!";
        // Positions are shown only when one was recorded. An INSERT into t reads "t@1:13", while a
        // DELETE leaves line and column at 0 and reads plain "t".
        if (Table->FLine || Table->FColumn)
          T += "@" + std::to_string(Table->FLine) + ":" + std::to_string(Table->FColumn);
      }
      Item("T[" + T + "]");
    }
    if (!Q.FResultFields.empty()) {
      std::string C;
      for (const auto& F : Q.FResultFields) {
        if (!C.empty()) C += ",";
        // An expression shows its literal in braces; a plain column shows its name, with the alias
        // and a dot in front if it has one.
        C += F->FIsExpression ? "{" + F->FExpressionLiteral + "}" : (F->FAliasName.empty() ? "" : F->FAliasName + ".") + F->FFieldName;
        if (F->FCalculationType != rcNone) C += "#" + std::to_string(F->FCalculationType);
        // A result name equal to the column name adds nothing and is left out. The comparison is
        // exact, so a difference in case alone is printed.
        if (!F->FResultName.empty() && F->FResultName != F->FFieldName) C += "->" + F->FResultName;
      }
      Item("C[" + C + "]");
    }
    Flag(Q.FSelectAllColumns, "all");
    Flag(Q.FDistinctResult, "distinct");
    Flag(Q.FIdentityOnly, "identity");
    Flag(Q.FJoinedResult, "joined");
    if (!Q.FJoinExpressions.empty()) {
      std::string J;
      for (const auto& E : Q.FJoinExpressions)
        J += (J.empty() ? "" : ",") + std::to_string(E->FJoinType) + ":" + E->FTargetTable->FTableName;
      Item("J[" + J + "]");
    }
    Flag(Q.FHasWhereExpression, "where");
    if (!Q.FGroupByFields.empty()) {
      std::string G;
      // A field given by position has no name and is shown as "#" with its number, as in the ORDER
      // BY list below.
      for (const auto& F : Q.FGroupByFields) G += (G.empty() ? "" : ",") + (F->FFieldName.empty() ? "#" + std::to_string(F->FFieldNum) : F->FFieldName);
      Item("G[" + G + "]");
    }
    Flag(Q.FHavingResult, "having");
    if (!Q.FOrderByFields.empty()) {
      std::string O;
      for (const auto& F : Q.FOrderByFields)
        O += (O.empty() ? "" : ",") + (F->FFieldName.empty() ? "#" + std::to_string(F->FFieldNum) : F->FFieldName) +
             (F->FDescending ? " desc" : "");
      Item("O[" + O + "]");
    }
    Flag(Q.FAutoOrderedResult, "autoorder");
    Flag(Q.FOrderByCaseInsensitive, "nocase");
    if (!Q.FMergeQueries.empty()) {
      std::string M;
      for (const auto& Child : Q.FMergeQueries) M += (M.empty() ? "" : ",") + std::to_string(Child->FMergeType);
      Item("M[" + M + "]");
    }
    // Here -1 stands for no limit, so a limit of 0 is still printed.
    if (Q.FTopRows != -1) Item("top=" + std::to_string(Q.FTopRows));
    // Tests the "set" flag and not the value, so a locale that was stated appears even if it
    // equals the default. The other facts with such a flag work alike.
    if (Q.FLocaleIDSet) Item("locale=" + std::to_string(Q.FLocaleID));
    if (Q.FEncryptedSet) Item(std::string("enc=") + (Q.FEncrypted ? "1" : "0"));
    Flag(Q.FNoJoinOptimizations, "nojoinopt");
    Flag(Q.FJoinOptimizeCosts, "joincosts");
    if (!Q.FResultTableName.empty()) Item("into=" + Q.FResultTableName);
    if (!Q.FUpdateFields.empty()) {
      std::string U;
      for (const auto& F : Q.FUpdateFields) U += (U.empty() ? "" : ",") + F->FFieldName;
      Item("U[" + U + "]");
    }
    // Only the number of values is shown; a test that cares about their content has to look at the
    // tokens.
    if (!Q.FUpdateValues.empty()) Item("V" + std::to_string(Q.FUpdateValues.size()));
    if (!Q.FSubQueries.empty()) {
      std::string Sub;
      for (const auto& Child : Q.FSubQueries) Sub += (Sub.empty() ? "" : ",") + std::to_string(Child->FSubSelectType);
      Item("S[" + Sub + "]");
    }
    if (Q.FCommitIntervalSet) Item("interval=" + std::to_string(Q.FCommitInterval));
    Flag(Q.FCommitFlush, "flush");
    if (!Q.FCreateFields.empty()) {
      std::string F;
      for (const auto& C : Q.FCreateFields) {
        F += F.empty() ? "" : ",";
        // The sign tells the action: plus adds, tilde redefines, minus drops, and no sign means a
        // column of CREATE TABLE. "REDEFINE a b VARCHAR(30) AT 2" becomes "~a>b:1(30) at=2".
        F += C->FAddField ? "+" : C->FRedefineField ? "~" : C->FDropField ? "-" : "";
        F += C->FFieldName;
        if (!C->FNewFieldName.empty()) F += ">" + C->FNewFieldName;
        if (C->FDataType) F += ":" + std::to_string(C->FDataType);
        if (C->FLength) F += "(" + std::to_string(C->FLength) + ")";
        // Keeps three cases apart: nothing said about nulls, NOT NULL, and an explicit NULL.
        if (C->FRequiredSet) F += C->FRequired ? " notnull" : " null";
        if (C->FDefaultValueSet) F += " default=" + C->FDefaultValue;
        if (C->FCharCaseSet) F += " case=" + std::to_string(C->FCharCase);
        if (C->FAtPos) F += " at=" + std::to_string(C->FAtPos);
        if (C->FOnlyIfExists) F += " ifexists";
      }
      Item("F[" + F + "]");
    }
    if (!Q.FCreateIndexes.empty()) {
      std::string I;
      for (const auto& X : Q.FCreateIndexes) {
        I += I.empty() ? "" : ",";
        I += X->FAddIndex ? "+" : X->FRedefineIndex ? "~" : X->FDropIndex ? "-" : "";
        I += X->FIndexName;
        I += "(";
        // The blank between fields is dropped after the last one, which is found by comparing
        // addresses. The loop variable must therefore stay a reference; a copy would never match.
        // Example: "ix(a desc b)ui".
        for (const auto& F : X->FFieldsList) I += F->FFieldName + (F->FDescending ? " desc" : "") + (&F == &X->FFieldsList.back() ? "" : " ");
        I += ")";
        if (X->FUnique) I += "u";
        if (X->FCaseInsensitive) I += "i";
        if (X->FCompressionLevel) I += "c" + std::to_string(X->FCompressionLevel);
        if (X->FNoKeyStats) I += "n";
      }
      Item("I[" + I + "]");
    }
    if (Q.FIndexPageSizeSet) Item("page=" + std::to_string(Q.FIndexPageSize));
    if (Q.FBlobBlockSizeSet) Item("blob=" + std::to_string(Q.FBlobBlockSize));
    if (Q.FDescriptionSet) Item("desc=" + Q.FDescription);
    // Either flag prints both numbers, so the half that was not stated appears with whatever the
    // query holds for it.
    if (Q.FUserMajorVersionSet || Q.FUserMinorVersionSet)
      Item("version=" + std::to_string(Q.FUserMajorVersion) + "." + std::to_string(Q.FUserMinorVersion));
    if (Q.FLastAutoInc != -1) Item("lastautoinc=" + std::to_string(Q.FLastAutoInc));
    Flag(Q.FNoBackups, "nobackup");
    Flag(Q.FOnlyIfExists, "ifexists");
    Flag(Q.FOnlyIfNotExists, "ifnotexists");
    if (!Q.FNewResultTableName.empty()) Item("to=" + Q.FNewResultTableName);
    if (!Q.FResultIndexName.empty()) Item("index=" + Q.FResultIndexName);
    Flag(Q.FForceIndexRebuild, "rebuild");
    Flag(Q.FResultExclusive, "exclusive");
    if (!Q.FResultFile.empty()) Item("file=" + Q.FResultFile);
    // A comma counts as the default delimiter and is not shown, and neither is a zero character.
    if (Q.FDelimiter && Q.FDelimiter != ',') Item(std::string("delim=") + Q.FDelimiter);
    Flag(Q.FHeaders, "headers");
    // Tests the pointer, so a column list that exists but is empty would still print "cols=0".
    if (Q.FFields) Item("cols=" + std::to_string(Q.FFields->size()));
    if (Q.FDateFormat != "yyyy-mm-dd") Item("date=" + Q.FDateFormat);
    if (Q.FTransactionTables) Item("with=" + std::to_string(Q.FTransactionTables->size()));
    return S;
  }
};

// What the SQL tests set of a statement: the plan is wanted.
class TQueryStatementTestPeer {
public:
  static void WantPlan(TQueryStatement& S) { S.FGeneratePlan = true; }
};

// A scratch database and statements on it.
class SqlTest : public TDatabaseTest {
protected:
  // The base part runs first, because the lines below use the inherited Session and Dir.
  void SetUp() override {
    TDatabaseTest::SetUp();
    // Index backups of CREATE and DROP INDEX go to the session's private
    // folder (the working folder by default), which test programs running
    // side by side would share.
    Session->SetPrivateDirectory(Dir);
    Db = OpenDatabase(Session);
  }
  // Prepares Text on a new statement (owned by the database).
  // The statement is only parsed (and its right checked) unless Full.
  TQueryStatement* Prepare(const std::string& Text, int32_t Line = 1, int32_t Column = 1, bool Full = false) {
    // The caller deletes the result. For text that is expected to fail use ErrorOf, since an
    // exception here leaves before the pointer is returned.
    auto* S = new TQueryStatement(Db);
    // Has to precede PrepareStatement, which does its work in the mode set here.
    S->SetParseOnly(!Full);
    S->PrepareStatement(Text.c_str(), Line, Column);
    return S;
  }
  std::string FactsOf(const std::string& Text) {
    TQueryStatement* S = Prepare(Text);
    // The facts are a string of their own, so they survive the deletion of the statement on the
    // next line.
    std::string Facts = TDataQueryTestPeer(*S->DataQuery()).Facts();
    delete S;
    return Facts;
  }
  // The message of the parse error Text raises, with its line and column.
  std::string ErrorOf(const std::string& Text, int32_t Line = 1, int32_t Column = 1, bool Full = false) {
    // Does not go through Prepare, because the pointer is still needed for the delete after an
    // exception.
    auto* S = new TQueryStatement(Db);
    S->SetParseOnly(!Full);
    std::string Result = "no error";
    try {
      S->PrepareStatement(Text.c_str(), Line, Column);
    } catch (const EQORVELEngineError& E) {
      // Yields for example "11949 Expected FROM but instead found t in DELETE SQL statement @1:8".
      // Other exception types are not caught and fail the test.
      Result = std::to_string(E.ErrorCode) + " " + E.ErrorMessage + " @" + std::to_string(E.ErrorLine) + ":" +
               std::to_string(E.ErrorColumn);
    }
    delete S;
    return Result;
  }
  TDataDirectory* Db = nullptr;
};

}  // namespace qorvel
