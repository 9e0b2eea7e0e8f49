/*
 * Plays SQL logic test scripts against a database and counts the records that pass, fail or are
 * skipped. RunLogicFile sets up a scratch database and hands the file's text to RunLogicScript,
 * which parses the whole text with ReadLogicRecords before the first statement runs. SQL goes out
 * through the TLogicDatabase interface and comes back as a TLogicOutcome, so errors travel as data
 * and not as exceptions. CheckLogicQuery turns query rows into printed text, and comparison,
 * sorting and hashing all work on that text. The hash threshold and the label digests carry over
 * from record to record within one script, so the order of records matters.
 */
#include "logictest.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/engineerror.h"
#include "foundation/md5.h"
#include "sql/querystatement.h"
#include "sql/resultrows.h"
#include "storage/datadirectory.h"

namespace qorvel {

// ---- Running SQL ------------------------------------------------------------------------

TLogicOutcome TStatementLogicDatabase::Run(const std::string& SQL) { return Execute(SQL, false); }

// Prepares, executes and drains one statement inside a single try block, so an error at any of
// these stages ends up in the outcome. Each call builds its own statement.
TLogicOutcome TStatementLogicDatabase::Execute(const std::string& SQL, bool GenPlan) {
  TLogicOutcome Out;
  try {
    // The statement owns its result cursor: the rows are read before it goes.
    auto Statement = std::make_unique<TQueryStatement>(FDb);
    Statement->PrepareStatement(SQL.c_str(), 1, 1);
    // Stays null when execution hands back no cursor, which is how a statement without rows is
    // told from a query that returned zero rows.
    TDataCursor* Result = nullptr;
    Statement->ExecuteStatement(Result, 0, nullptr, nullptr, GenPlan, Out.Plan, false, false, false);
    Out.RowsAffected = Statement->RowsAffected();
    if (Result != nullptr) {
      Out.HasResult = true;
      Out.Rows = ReadResultRows(*Result, Out.Columns);
    }
  } catch (const EQORVELEngineError& E) {
    // An error can arrive after the plan, the affected count or the columns were filled in. The
    // reset drops them, so a failed outcome carries only its error.
    Out = {};
    Out.Failed = true;
    Out.Error = ResultErrorText(E);
  } catch (const std::exception& E) {
    Out = {};
    Out.Failed = true;
    Out.Error = E.what();
  }
  return Out;
}

// ---- Reader -----------------------------------------------------------------------------

namespace {

// Splits on runs of white space; leading and trailing space gives no empty words, so a non-blank
// line yields at least one word. The casts to unsigned char are needed because isspace is
// undefined for negative char values.
std::vector<std::string> Words(std::string_view Line) {
  std::vector<std::string> W;
  size_t I = 0;
  while (I < Line.size()) {
    while (I < Line.size() && std::isspace(static_cast<unsigned char>(Line[I]))) ++I;
    const size_t Start = I;
    while (I < Line.size() && !std::isspace(static_cast<unsigned char>(Line[I]))) ++I;
    if (I > Start) W.emplace_back(Line.substr(Start, I - Start));
  }
  return W;
}

// An empty line counts as blank too, since all_of over nothing is true.
bool IsBlank(std::string_view Line) {
  return std::all_of(Line.begin(), Line.end(), [](char C) { return std::isspace(static_cast<unsigned char>(C)); });
}

// The text after the first N words of Line, trimmed.
std::string RestAfterWords(std::string_view Line, size_t N) {
  // Works on the raw line instead of joined words, so the spacing inside the rest survives: with N
  // = 2, "statement error no  table" gives "no  table".
  size_t I = 0;
  for (size_t K = 0; K < N; ++K) {
    while (I < Line.size() && std::isspace(static_cast<unsigned char>(Line[I]))) ++I;
    while (I < Line.size() && !std::isspace(static_cast<unsigned char>(Line[I]))) ++I;
  }
  while (I < Line.size() && std::isspace(static_cast<unsigned char>(Line[I]))) ++I;
  size_t End = Line.size();
  while (End > I && std::isspace(static_cast<unsigned char>(Line[End - 1]))) --End;
  return std::string(Line.substr(I, End - I));
}

bool ParseCount(const std::string& S, int32_t& Value) {
  // Nine digits at most keeps the value at or below 999999999, which fits int32_t and cannot make
  // stol throw. Signs are refused, and Value is left alone on failure.
  if (S.empty() || S.size() > 9 || !std::all_of(S.begin(), S.end(), [](char C) { return C >= '0' && C <= '9'; }))
    return false;
  Value = int32_t(std::stol(S));
  return true;
}

}  // namespace

std::vector<TLogicRecord> ReadLogicRecords(std::string_view Text) {
  std::vector<std::string> Lines;
  // The bound is <= so that text ending in a newline yields one last empty line, and empty text
  // yields a single blank line and no records.
  for (size_t At = 0; At <= Text.size();) {
    size_t End = Text.find('\n', At);
    if (End == std::string_view::npos) End = Text.size();
    std::string Line(Text.substr(At, End - At));
    // Files with CRLF line ends must still match "----" and the expected values exactly.
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    Lines.push_back(std::move(Line));
    At = End + 1;
  }
  std::vector<TLogicRecord> Records;
  size_t I = 0;
  while (I < Lines.size()) {
    // Blank and comment lines between records.
    if (IsBlank(Lines[I]) || Lines[I].find_first_not_of(" \t") == Lines[I].find('#')) {
      ++I;
      continue;
    }
    TLogicRecord R;
    // Conditions, then the command line.
    for (; I < Lines.size() && !IsBlank(Lines[I]); ++I) {
      // The loop condition has ruled out blank lines, so W[0] exists and is not empty.
      const std::vector<std::string> W = Words(Lines[I]);
      if (W[0][0] == '#') continue;
      if (W[0] != "skipif" && W[0] != "onlyif") break;
      if (W.size() < 2) {
        R.Problem = W[0] + " needs an engine name";
        continue;
      }
      const bool Ours = W[1] == LogicEngineName;
      // Conditions add up: a single one that excludes this engine sets Skip, and a later one does
      // not clear it.
      if (W[0] == "skipif" ? Ours : !Ours) R.Skip = true;
    }
    if (I >= Lines.size() || IsBlank(Lines[I])) {
      R.Line = int32_t(I);
      R.Problem = "a condition without a record";
      Records.push_back(std::move(R));
      continue;
    }
    R.Line = int32_t(I + 1);
    const std::string Command = Lines[I];
    const std::vector<std::string> W = Words(Command);
    ++I;
    auto Body = [&](bool StopAtDashes) {
      std::string SQL;
      for (; I < Lines.size() && !IsBlank(Lines[I]); ++I) {
        if (StopAtDashes && Lines[I] == "----") break;
        SQL += (SQL.empty() ? "" : "\n") + Lines[I];
      }
      return SQL;
    };
    auto Results = [&]() {
      // The block ends at the first blank line, so an expected value can't be written as an empty
      // line.
      if (I < Lines.size() && Lines[I] == "----") {
        R.HasExpected = true;
        for (++I; I < Lines.size() && !IsBlank(Lines[I]); ++I) R.Expected.push_back(Lines[I]);
      }
    };
    if (W[0] == "statement" && W.size() >= 2 && (W[1] == "ok" || W[1] == "error")) {
      R.Kind = W[1] == "ok" ? TLogicRecord::StatementOk : TLogicRecord::StatementError;
      if (W[1] == "ok" && W.size() > 2) R.Problem = "statement ok takes nothing more";
      if (W[1] == "error") R.ErrorText = RestAfterWords(Command, 2);
      R.SQL = Body(true);
      // An error text may also follow the SQL after "----".
      Results();
      if (R.HasExpected) {
        if (R.Kind != TLogicRecord::StatementError) R.Problem = "only statement error takes a ---- block";
        // Text after "error" and the lines of the block are joined by newlines into one string,
        // which must then be found as a whole in the message.
        for (const std::string& L : R.Expected) R.ErrorText += (R.ErrorText.empty() ? "" : "\n") + L;
      }
    } else if (W[0] == "query") {
      R.Kind = TLogicRecord::Query;
      if (W.size() < 2) {
        R.Problem = "query needs its column types";
      } else {
        R.Types = W[1];
        if (!std::all_of(R.Types.begin(), R.Types.end(), [](char C) { return C == 'I' || C == 'R' || C == 'T'; }))
          R.Problem = "column types are I, R and T, not '" + R.Types + "'";
      }
      // The sort word is optional, so the label is the third or the fourth word: "query IT rowsort
      // x" and "query IT x" both get the label x.
      size_t Next = 2;
      if (W.size() > Next) {
        if (W[Next] == "nosort") R.Sort = TLogicSort::None, ++Next;
        else if (W[Next] == "rowsort") R.Sort = TLogicSort::Rows, ++Next;
        else if (W[Next] == "valuesort") R.Sort = TLogicSort::Values, ++Next;
      }
      if (W.size() > Next) R.Label = W[Next++];
      if (W.size() > Next) R.Problem = "unexpected '" + W[Next] + "' after the query's label";
      R.SQL = Body(true);
      Results();
    } else if (W[0] == "hash-threshold") {
      R.Kind = TLogicRecord::HashThreshold;
      if (W.size() != 2 || !ParseCount(W[1], R.Threshold)) R.Problem = "hash-threshold needs a count";
      Body(false);
    } else if (W[0] == "halt") {
      R.Kind = TLogicRecord::Halt;
      Body(false);
    } else {
      R.Problem = "unknown record '" + W[0] + "'";
      Body(false);
    }
    // Any problem noted on the way overrides the kind that was parsed, so one malformed part makes
    // the whole record Bad.
    if (!R.Problem.empty()) R.Kind = TLogicRecord::Bad;
    else if (R.Kind != TLogicRecord::HashThreshold && R.Kind != TLogicRecord::Halt && R.SQL.empty())
      R.Kind = TLogicRecord::Bad, R.Problem = "the record has no SQL";
    Records.push_back(std::move(R));
  }
  return Records;
}

// ---- Checker ----------------------------------------------------------------------------

namespace {

std::string Fixed3(double V) {
  if (!std::isfinite(V)) return std::isnan(V) ? "NaN" : V > 0 ? "Inf" : "-Inf";
  char Buffer[64];
  std::snprintf(Buffer, sizeof(Buffer), "%.3f", V);
  std::string S = Buffer;
  // Small negatives round to a signed zero: -0.0004 prints as "-0.000", and dropping the sign
  // makes it equal to a plain zero.
  return S == "-0.000" ? "0.000" : S;
}

std::string PrintableText(const std::string& S) {
  // An empty line would end the expected block, so the empty text needs a visible spelling.
  if (S.empty()) return "(empty)";
  std::string Out = S;
  // One value a line: control characters cannot stand in it.
  for (char& C : Out)
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) C = '@';
  return Out;
}

int64_t TruncateToInt(double V) {
  if (std::isnan(V)) return 0;
  // Casting an out-of-range double to an integer is undefined, so the ends are clamped first. The
  // literal rounds to 2^63 as a double, hence >= and not >.
  if (V >= 9223372036854775807.0) return INT64_MAX;
  if (V <= -9223372036854775808.0) return INT64_MIN;
  return int64_t(V);
}

}  // namespace

std::string FormatLogicValue(const TLogicValue& Value, char Type) {
  if (Value.Kind == TLogicValue::Null) return "NULL";
  switch (Type) {
    case 'I':
      switch (Value.Kind) {
        case TLogicValue::Integer:
          return std::to_string(Value.Int);
        case TLogicValue::Real:
          return std::to_string(TruncateToInt(Value.Float));
        // Text that overflows 64 bits is clamped by strtoll; "12abc" gives 12.
        default:
          // The leading integer of a text, 0 when it has none.
          return std::to_string(std::strtoll(Value.Str.c_str(), nullptr, 10));
      }
    case 'R':
      switch (Value.Kind) {
        case TLogicValue::Integer:
          return Fixed3(double(Value.Int));
        case TLogicValue::Real:
          return Fixed3(Value.Float);
        default:
          return Fixed3(std::strtod(Value.Str.c_str(), nullptr));
      }
    default:
      switch (Value.Kind) {
        case TLogicValue::Integer:
          // An integer that carries its own text prints that text in a T column; the number is
          // used only when there is none.
          return Value.Str.empty() ? std::to_string(Value.Int) : Value.Str;
        case TLogicValue::Real:
          return Fixed3(Value.Float);
        default:
          return PrintableText(Value.Str);
      }
  }
}

std::vector<std::string> LogicResultValues(const std::vector<TLogicRow>& Rows, const std::string& Types,
                                           TLogicSort Sort) {
  std::vector<std::vector<std::string>> Text;
  Text.reserve(Rows.size());
  for (const TLogicRow& Row : Rows) {
    std::vector<std::string> T;
    for (size_t C = 0; C < Row.size(); ++C) T.push_back(FormatLogicValue(Row[C], C < Types.size() ? Types[C] : 'T'));
    Text.push_back(std::move(T));
  }
  // Both sorts compare strings, not numbers, so "10" comes before "2". For the rows (2,1) and
  // (10,3), rowsort gives 10, 3, 2, 1 and keeps rows together, while valuesort gives 1, 10, 2, 3.
  if (Sort == TLogicSort::Rows) std::sort(Text.begin(), Text.end());
  std::vector<std::string> Values;
  for (auto& Row : Text)
    for (auto& V : Row) Values.push_back(std::move(V));
  if (Sort == TLogicSort::Values) std::sort(Values.begin(), Values.end());
  return Values;
}

std::string LogicValuesHash(const std::vector<std::string>& Values) {
  std::string All;
  for (const std::string& V : Values) All += V + "\n";
  std::string Hex = MD5DigestToString(MD5String(All));
  // Digests are later compared as plain strings, so their case must be uniform.
  for (char& C : Hex) C = char(std::tolower(static_cast<unsigned char>(C)));
  return Hex;
}

namespace {

// "<count> values hashing to <md5>" split into its parts.
bool ParseHashLine(const std::string& Line, size_t& Count, std::string& Hash) {
  const std::vector<std::string> W = Words(Line);
  if (W.size() != 5 || W[1] != "values" || W[2] != "hashing" || W[3] != "to" || W[4].size() != 32) return false;
  int32_t N = 0;
  if (!ParseCount(W[0], N)) return false;
  Count = size_t(N);
  Hash = W[4];
  return true;
}

std::string Quoted(const std::string& S) { return "'" + S + "'"; }

}  // namespace

std::string CheckLogicQuery(const TLogicRecord& Record, const TLogicOutcome& Outcome, int32_t HashThreshold,
                            std::map<std::string, TLogicLabel>& Labels) {
  if (Outcome.Failed) return "query failed: " + Outcome.Error;
  if (!Outcome.HasResult) return "query returned no result";
  // Checked before formatting, so that each column has its type letter.
  if (size_t(Outcome.Columns) != Record.Types.size())
    return "query has " + std::to_string(Outcome.Columns) + " columns, its types say " +
           std::to_string(Record.Types.size());
  const std::vector<std::string> Values = LogicResultValues(Outcome.Rows, Record.Types, Record.Sort);
  const std::string Hash = LogicValuesHash(Values);
  const std::string HashText = std::to_string(Values.size()) + " values hashing to " + Hash;
  if (!Record.Label.empty()) {
    // The first query with a label stores its digest and line; later ones are compared with that
    // entry and do not replace it. This runs before the HasExpected test, so a labelled query
    // without a block is still checked.
    auto [It, Fresh] = Labels.try_emplace(Record.Label, TLogicLabel{Hash, Record.Line});
    if (!Fresh && It->second.Hash != Hash)
      return "result differs from that of label " + Quoted(Record.Label) + " at line " +
             std::to_string(It->second.Line) + " (" + HashText + ")";
  }
  if (!Record.HasExpected) return {};
  size_t WantCount = 0;
  std::string WantHash;
  if (Record.Expected.size() == 1 && ParseHashLine(Record.Expected[0], WantCount, WantHash)) {
    if (WantCount == Values.size() && WantHash == Hash) return {};
    return "expected " + Record.Expected[0] + ", got " + HashText;
  }
  // Zero turns hashing off. The limit itself is still compared value by value: with a threshold of
  // 8, 8 values are compared in full and 9 by digest.
  const bool Hashed = HashThreshold > 0 && Values.size() > size_t(HashThreshold);
  if (Hashed) {
    // Over the threshold the result is only ever written as its digest.
    std::vector<std::string> Want = Record.Expected;
    if (LogicValuesHash(Want) == Hash && Want.size() == Values.size()) return {};
    return "expected " + std::to_string(Want.size()) + " values, got " + HashText;
  }
  if (Record.Expected == Values) return {};
  // The values may also be written a row a line, separated by spaces.
  const size_t Columns = Record.Types.size();
  // With 3 columns and 6 values, two expected lines qualify, and line R = 1 is matched against
  // values 3 to 5. A single column needs no such pass, as both layouts are then the same.
  if (Columns > 1 && Record.Expected.size() * Columns == Values.size()) {
    bool Same = true;
    for (size_t R = 0; R < Record.Expected.size() && Same; ++R) {
      std::string Row;
      for (size_t C = 0; C < Columns; ++C) Row += (C ? " " : "") + Values[R * Columns + C];
      Same = Row == Record.Expected[R];
    }
    if (Same) return {};
  }
  // Reports the first difference, counting from 1. If the common part agrees, the lengths must
  // differ, and the count message below applies.
  for (size_t K = 0; K < std::min(Values.size(), Record.Expected.size()); ++K)
    if (Values[K] != Record.Expected[K])
      return "value " + std::to_string(K + 1) + ": expected " + Quoted(Record.Expected[K]) + ", got " +
             Quoted(Values[K]);
  return "expected " + std::to_string(Record.Expected.size()) + " values, got " + std::to_string(Values.size());
}

// ---- Runner -----------------------------------------------------------------------------

TLogicReport RunLogicScript(std::string_view Text, const std::string& FileName, TLogicDatabase& Db) {
  TLogicReport Report;
  int32_t Threshold = 0;
  std::map<std::string, TLogicLabel> Labels;
  for (const TLogicRecord& R : ReadLogicRecords(Text)) {
    auto Fail = [&](const std::string& Why) {
      ++Report.Failed;
      Report.Failures.push_back(FileName + ":" + std::to_string(R.Line) + ": " + Why);
    };
    // Tested before Skip, so a malformed record fails even when its conditions leave it out for
    // this engine.
    if (R.Kind == TLogicRecord::Bad) {
      Fail(R.Problem);
      continue;
    }
    // Skipping also covers halt and hash-threshold, so a condition can stop the script or change
    // the threshold for one engine only.
    if (R.Skip) {
      ++Report.Skipped;
      continue;
    }
    // Inside this switch, continue moves on to the next record without counting a pass, while
    // break falls through to the Passed count. Halt returns at once, and the records after it are
    // not counted at all.
    switch (R.Kind) {
      case TLogicRecord::Halt:
        Report.Halted = true;
        return Report;
      case TLogicRecord::HashThreshold:
        Threshold = R.Threshold;
        continue;
      case TLogicRecord::StatementOk: {
        const TLogicOutcome O = Db.Run(R.SQL);
        if (O.Failed) {
          Fail("statement failed: " + O.Error);
          continue;
        }
        break;
      }
      case TLogicRecord::StatementError: {
        const TLogicOutcome O = Db.Run(R.SQL);
        if (!O.Failed) {
          Fail("statement succeeded, an error was expected" +
               (R.ErrorText.empty() ? std::string() : " (" + R.ErrorText + ")"));
          continue;
        }
        // An empty ErrorText is found in any message, so a bare "statement error" accepts every
        // failure.
        if (O.Error.find(R.ErrorText) == std::string::npos) {
          Fail("error " + Quoted(O.Error) + " does not contain " + Quoted(R.ErrorText));
          continue;
        }
        break;
      }
      case TLogicRecord::Query: {
        const std::string Why = CheckLogicQuery(R, Db.Run(R.SQL), Threshold, Labels);
        if (!Why.empty()) {
          Fail(Why);
          continue;
        }
        break;
      }
      case TLogicRecord::Bad:
        break;
    }
    ++Report.Passed;
  }
  return Report;
}

TLogicReport RunLogicFile(const std::string& Path, const std::string& Root) {
  TLogicReport Report;
  auto Fail = [&](const std::string& Why) {
    ++Report.Failed;
    Report.Failures.push_back(Path + ":0: " + Why);
    return Report;
  };
  std::ifstream In(Path, std::ios::binary);
  if (!In) return Fail("cannot read the file");
  std::stringstream Text;
  Text << In.rdbuf();
  std::error_code Ignored;
  // A failure here is not reported by itself; it shows when mkdtemp cannot create its folder
  // below.
  std::filesystem::create_directories(Root, Ignored);
  std::string Template = Root + "/logicXXXXXX";
  // mkdtemp writes the unique name over the X characters in place, so Template holds the real path
  // afterwards.
  if (mkdtemp(Template.data()) == nullptr) return Fail("cannot create a scratch folder under " + Root);
  const std::string Folder = Template + "/";
  try {
    auto Session = std::make_unique<TDataSession>(DataEngine());
    auto* Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("logic", Folder, false, false, true));
    TStatementLogicDatabase Runner(Db);
    Report = RunLogicScript(Text.str(), Path, Runner);
    // The session has to go before the physical files are released. When an exception leaves the
    // block, unwinding destroys it before the handler runs, so the cleanup below finds the same
    // state either way.
    Session.reset();
  } catch (const EQORVELEngineError& E) {
    Fail("cannot open the scratch database: " + std::to_string(E.ErrorCode) + " " + E.ErrorMessage);
  }
  // The engine keeps physical files open across databases; they go before
  // the folder does.
  TDataEngine* E = DataEngine();
  {
    std::lock_guard<std::recursive_mutex> Guard(E->FPhysicalFileListSection);
    E->FreePhysicalFiles();
  }
  // The error_code overload reports through Ignored instead of throwing a filesystem error, so a
  // folder that cannot be removed does not change the report.
  std::filesystem::remove_all(Folder, Ignored);
  return Report;
}

}  // namespace qorvel
