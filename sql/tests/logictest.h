// SQL logic tests: the reader of the line-oriented test files, the checker
// that compares a query's rows with the expected values, and the runner
// that plays a file against a database through the statement handle.
//
// A file is a list of records separated by blank lines:
//   statement ok | statement error [text]      then the SQL
//   query <types> [nosort|rowsort|valuesort] [label]
//                                              then the SQL, "----", the values
//   hash-threshold N | halt
// A statement error passes when the error's "<code> <message>" contains the
// text, given after "error" or on the lines after a "----". Query values are
// written one a line, or a row a line with its values separated by spaces.
// A record may be preceded by "skipif ENGINE" / "onlyif ENGINE" lines (this
// engine is "qorvel") and by '#' comment lines. Types are I (integer), R
// (real, three decimals) and T (text); NULL reads "NULL" and the empty text
// "(empty)". A result of more than N values (hash-threshold N) is written as
// "<count> values hashing to <md5>", the digest of the values each followed
// by a newline. rowsort and valuesort sort the rows, or every value, by
// their printed text. A query without a "----" block passes when it runs; a
// label makes every query of that label give the same values.
//
// The reader and the checker know nothing of the engine: a TLogicDatabase
// runs the SQL, so that the checker's rules are testable on canned rows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sql/resultrows.h"

namespace qorvel {

class TDataDirectory;

// The name skipif and onlyif lines test against.
inline constexpr const char* LogicEngineName = "qorvel";

// ---- Values and outcomes -----------------------------------------------------------------

using TLogicValue = TResultValue;
using TLogicRow = TResultRow;

// What running one SQL text gave.
struct TLogicOutcome {
  bool Failed = false;
  // "<engine code> <message>" (or the message alone for a non-engine error).
  std::string Error;
  // A statement that returns rows: its column count and rows.
  bool HasResult = false;
  int32_t Columns = 0;
  std::vector<TLogicRow> Rows;
  int32_t RowsAffected = 0;
  std::string Plan;
};

class TLogicDatabase {
public:
  virtual ~TLogicDatabase() = default;
  virtual TLogicOutcome Run(const std::string& SQL) = 0;
};

// Runs SQL through a new statement of Db, reading any result through its
// result cursor. Errors come back in the outcome; nothing is thrown.
class TStatementLogicDatabase : public TLogicDatabase {
public:
  explicit TStatementLogicDatabase(TDataDirectory* Db) : FDb(Db) {}
  TLogicOutcome Run(const std::string& SQL) override;
  // Runs SQL and, with GenPlan, keeps the plan text in the outcome.
  TLogicOutcome Execute(const std::string& SQL, bool GenPlan);

private:
  TDataDirectory* FDb;
};

// ---- Records -----------------------------------------------------------------------------

enum class TLogicSort : uint8_t { None, Rows, Values };

struct TLogicRecord {
  enum TKind : uint8_t { StatementOk, StatementError, Query, HashThreshold, Halt, Bad };
  TKind Kind = Bad;
  int32_t Line = 0;        // of the record's command line
  std::string SQL;          // lines joined with '\n'
  std::string Types;        // a query's column types
  TLogicSort Sort = TLogicSort::None;
  std::string Label;
  std::string ErrorText;    // what a statement error's message must contain
  bool HasExpected = false; // the record has a "----" block
  std::vector<std::string> Expected;
  int32_t Threshold = 0;    // hash-threshold N
  bool Skip = false;        // a skipif/onlyif line leaves it out for this engine
  std::string Problem;      // why a Bad record cannot run
};

std::vector<TLogicRecord> ReadLogicRecords(std::string_view Text);

// ---- Checker -----------------------------------------------------------------------------

// One value as a column of type 'I', 'R' or 'T' prints it.
std::string FormatLogicValue(const TLogicValue& Value, char Type);
// The values of Rows in the order they are compared: formatted by Types,
// then sorted as Sort asks (by the formatted text).
std::vector<std::string> LogicResultValues(const std::vector<TLogicRow>& Rows, const std::string& Types,
                                           TLogicSort Sort);
// The lower-case MD5 of the values, each followed by a newline.
std::string LogicValuesHash(const std::vector<std::string>& Values);

// Compares a query's outcome with its record; labels remember the digest of
// each labelled result, which a later query of the same label must give.
// Returns the failure text, empty when the query passes.
struct TLogicLabel {
  std::string Hash;
  int32_t Line = 0;
};
std::string CheckLogicQuery(const TLogicRecord& Record, const TLogicOutcome& Outcome, int32_t HashThreshold,
                            std::map<std::string, TLogicLabel>& Labels);

// ---- Runner ------------------------------------------------------------------------------

struct TLogicReport {
  int32_t Passed = 0, Failed = 0, Skipped = 0;
  // "file:line: text", one per failing record.
  std::vector<std::string> Failures;
  bool Halted = false;
};

TLogicReport RunLogicScript(std::string_view Text, const std::string& FileName, TLogicDatabase& Db);

// Runs a file against a new database in a scratch folder under Root (the
// folder is removed afterwards). The engine must be initialised and the
// database factory installed. A file that cannot be read is one failure.
TLogicReport RunLogicFile(const std::string& Path, const std::string& Root);

}  // namespace qorvel
