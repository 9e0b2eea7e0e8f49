/*
 * Turns a text of semicolon-separated SQL into printed results. The script is first cut into
 * statements, each with its starting line and column. These then run in order against one data
 * directory, each through its own query statement object. Rows read from a result cursor go
 * through one of two formatters, aligned table or comma-delimited, which share the same
 * value-to-text conversion. The first exception ends the run with status 1, and output already
 * written for earlier statements stays.
 */
#include "tools/sqlshell.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <memory>
#include <ostream>

#include "cursor/datacursor.h"
#include "engine/engineerror.h"
#include "sql/dataquery.h"
#include "sql/querystatement.h"
#include "storage/datadirectory.h"

namespace qorvel {

namespace {

bool IsSpace(char C) { return C == ' ' || C == '\t' || C == '\n' || C == '\r' || C == '\f' || C == '\v'; }

}  // namespace

std::vector<TSqlScriptStatement> SplitSqlScript(std::string_view Script) {
  std::vector<TSqlScriptStatement> Statements;
  size_t Start = std::string_view::npos;  // the piece's first non-blank character
  int32_t Line = 1, Column = 1, StartLine = 1, StartColumn = 1;
  bool HasContent = false;                // something besides blanks and comments
  // End is exclusive, so the semicolon stays out of the text. Pieces holding just blanks or
  // comments are dropped, which makes ";;" harmless.
  auto Finish = [&](size_t End) {
    if (Start != std::string_view::npos && HasContent)
      Statements.push_back({std::string(Script.substr(Start, End - Start)), StartLine, StartColumn});
    Start = std::string_view::npos;
    HasContent = false;
  };
  size_t I = 0;
  // Steps over one character, keeping the line and column.
  auto Step = [&] {
    if (Script[I] == '\n') {
      ++Line;
      Column = 1;
    } else {
      ++Column;
    }
    ++I;
  };
  while (I < Script.size()) {
    const char C = Script[I];
    if (C == ';') {
      Finish(I);
      Step();
      continue;
    }
    if (IsSpace(C)) {
      Step();
      continue;
    }
    // This runs before the comment checks, so a leading comment belongs to the statement's text
    // and its position is the one recorded.
    if (Start == std::string_view::npos) {
      Start = I;
      StartLine = Line;
      StartColumn = Column;
    }
    // The '\0' stands in at the last character, keeping the lookahead inside the script.
    const char Next = I + 1 < Script.size() ? Script[I + 1] : '\0';
    if (C == '-' && Next == '-') {
      while (I < Script.size() && Script[I] != '\n') Step();
      continue;
    }
    if (C == '/' && Next == '*') {
      Step();
      Step();
      while (I < Script.size() && !(Script[I] == '*' && I + 1 < Script.size() && Script[I + 1] == '/')) Step();
      if (I < Script.size()) {
        Step();
        Step();
      }
      continue;
    }
    HasContent = true;
    if (C == '\'' || C == '"' || C == '[') {
      // A doubled quote inside a string closes and reopens it: the same walk.
      const char Close = C == '[' ? ']' : C;
      Step();
      while (I < Script.size() && Script[I] != Close) Step();
      // An unterminated quote or bracket has already reached the end here, and the rest of the
      // script becomes part of this statement.
      if (I < Script.size()) Step();
      continue;
    }
    Step();
  }
  Finish(Script.size());
  return Statements;
}

namespace {

std::string RealText(double V) {
  if (!std::isfinite(V)) return std::isnan(V) ? "NaN" : V > 0 ? "Inf" : "-Inf";
  char Buffer[64];
  // Without a precision argument, to_chars writes the shortest text that reads back as the same
  // double, independent of locale; 0.1 gives "0.1". That always fits in 64 bytes.
  const auto Result = std::to_chars(Buffer, Buffer + sizeof(Buffer), V);
  return std::string(Buffer, Result.ptr);
}

std::string ValueText(const TResultValue& V) {
  switch (V.Kind) {
    case TResultValue::Null:
      return "NULL";
    case TResultValue::Integer:
      // Text in Str takes precedence over Int. IsNumber makes the same test, so an integer carried
      // as text is aligned left.
      return V.Str.empty() ? std::to_string(V.Int) : V.Str;
    case TResultValue::Real:
      return RealText(V.Float);
    default:
      return V.Str;
  }
}

bool IsNumber(const TResultValue& V) {
  return (V.Kind == TResultValue::Integer && V.Str.empty()) || V.Kind == TResultValue::Real;
}

// A value on one line of the aligned table.
std::string OneLine(std::string S) {
  // Each control character becomes one blank, so the length is unchanged. The unsigned cast keeps
  // bytes from 0x80 up, such as UTF-8 sequences, from comparing as negative and being blanked.
  for (char& C : S)
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F) C = ' ';
  return S;
}

// Fields with a comma, quote or line break are wrapped in quotes and inner quotes doubled: a"b
// becomes "a""b".
std::string Quoted(const std::string& S) {
  if (S.find_first_of(",\"\r\n") == std::string::npos) return S;
  std::string Out = "\"";
  for (char C : S) {
    if (C == '"') Out += '"';
    Out += C;
  }
  return Out + "\"";
}

std::string RowCount(size_t N) { return "(" + std::to_string(N) + (N == 1 ? " row)" : " rows)"); }

}  // namespace

// Widths, counted in bytes, must be final before a line is written, so all cells are converted
// first. Columns id and name with the row 7, Al give "id | name", "---+-----" and " 7 | Al".
std::string FormatAlignedRows(const std::vector<std::string>& Names, const std::vector<TResultRow>& Rows) {
  std::vector<size_t> Width(Names.size());
  std::vector<std::vector<std::string>> Text;
  for (size_t C = 0; C < Names.size(); ++C) Width[C] = OneLine(Names[C]).size();
  for (const TResultRow& Row : Rows) {
    std::vector<std::string> T;
    // Cells beyond the named columns are ignored, as they have no width.
    for (size_t C = 0; C < Row.size() && C < Names.size(); ++C) {
      T.push_back(OneLine(ValueText(Row[C])));
      Width[C] = std::max(Width[C], T.back().size());
    }
    Text.push_back(std::move(T));
  }
  std::string Out;
  auto Line = [&](const std::vector<std::string>& Cells, const TResultRow* Row) {
    std::string L;
    for (size_t C = 0; C < Cells.size(); ++C) {
      if (C) L += " | ";
      // Width is the maximum over header and cells, so this unsigned subtraction can't wrap.
      const std::string Pad(Width[C] - Cells[C].size(), ' ');
      // Numbers are padded on the left, everything else on the right. The header passes a null Row
      // and is therefore always left-aligned.
      L += Row != nullptr && IsNumber((*Row)[C]) ? Pad + Cells[C] : Cells[C] + Pad;
    }
    while (!L.empty() && L.back() == ' ') L.pop_back();
    Out += L + "\n";
  };
  std::vector<std::string> Header;
  for (const std::string& N : Names) Header.push_back(OneLine(N));
  Line(Header, nullptr);
  std::string Rule;
  // "-+-" is as long as " | ", which keeps the rule's crossings under the column separators.
  for (size_t C = 0; C < Names.size(); ++C) Rule += (C ? "-+-" : "") + std::string(Width[C], '-');
  Out += Rule + "\n";
  for (size_t R = 0; R < Rows.size(); ++R) Line(Text[R], &Rows[R]);
  return Out + RowCount(Rows.size()) + "\n";
}

std::string FormatDelimitedRows(const std::vector<std::string>& Names, const std::vector<TResultRow>& Rows) {
  std::string Out;
  for (size_t C = 0; C < Names.size(); ++C) Out += (C ? "," : "") + Quoted(Names[C]);
  Out += "\n";
  for (const TResultRow& Row : Rows) {
    // NULL is written as an empty field here, not as the word used in the aligned table.
    for (size_t C = 0; C < Row.size(); ++C)
      Out += (C ? "," : "") + (Row[C].Kind == TResultValue::Null ? std::string() : Quoted(ValueText(Row[C])));
    Out += "\n";
  }
  return Out;
}

// Returns 0 when every statement ran, including for a script with none, and 1 on the first
// failure, leaving later statements unexecuted.
int RunSqlScript(TDataDirectory* Db, std::string_view Script, const TSqlShellOptions& Options, std::ostream& Out,
                 std::ostream& Err) {
  for (const TSqlScriptStatement& S : SplitSqlScript(Script)) {
    try {
      // The statement owns its result cursor: the rows are printed before it goes.
      auto Statement = std::make_unique<TQueryStatement>(Db);
      Statement->PrepareStatement(S.Text.c_str(), S.Line, S.Column);
      TDataCursor* Result = nullptr;
      std::string Plan;
      Statement->ExecuteStatement(Result, 0, nullptr, nullptr, Options.Plan, Plan, false, false, false);
      // A null Result means there are no rows to show; only inserts, updates and deletes then
      // report a count.
      if (Result != nullptr) {
        int32_t Columns = 0;
        const std::vector<TResultRow> Rows = ReadResultRows(*Result, Columns);
        const std::vector<std::string> Names = ResultColumnNames(*Result);
        Out << (Options.Delimited ? FormatDelimitedRows(Names, Rows) : FormatAlignedRows(Names, Rows));
      } else {
        const uint8_t Kind = Statement->StatementType();
        if (Kind == qtInsert || Kind == qtUpdate || Kind == qtDelete) {
          const int32_t N = Statement->RowsAffected();
          Out << N << (N == 1 ? " row" : " rows") << " affected\n";
        }
      }
      if (Options.Plan && !Plan.empty()) {
        std::string Text = Plan;
        // Carriage returns are removed so the plan prints with plain newlines, after the
        // statement's rows or count.
        Text.erase(std::remove(Text.begin(), Text.end(), '\r'), Text.end());
        Out << Text << (Text.back() == '\n' ? "" : "\n");
      }
    } catch (const EQORVELEngineError& E) {
      Err << "qorvelsql: error " << ResultErrorText(E);
      // The position is added only when the error carries a positive line number.
      if (E.ErrorLine > 0) Err << " (line " << E.ErrorLine << ", column " << E.ErrorColumn << ")";
      Err << "\n";
      return 1;
    } catch (const std::exception& E) {
      // A general exception has no script position, so the statement's starting line is reported
      // instead.
      Err << "qorvelsql: error: " << E.what() << " (statement at line " << S.Line << ")\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace qorvel
