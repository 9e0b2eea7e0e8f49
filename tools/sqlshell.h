// What the program qorvelsql does, apart from reading its arguments: a
// script split into statements, each run on one database through the
// statement handle, its rows printed as aligned or delimited text, the rows
// a change affected and, when asked, the plan; the first error ends the run.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "sql/resultrows.h"

namespace qorvel {

class TDataDirectory;

// One statement of a script: its text without the ending ';' and where it
// begins in the script (1-based), so that errors point into the script.
struct TSqlScriptStatement {
  std::string Text;
  int32_t Line = 1;
  int32_t Column = 1;
};

// Splits at each ';' that is outside a '...' string, a "..." or [...] name,
// a -- comment and a /* */ comment. Pieces holding only blanks and comments
// are dropped. An unclosed string or comment runs to the end of the script,
// where the parser reports it.
std::vector<TSqlScriptStatement> SplitSqlScript(std::string_view Script);

// The rows as text: a header of the column names, a rule, the rows (numbers
// aligned right) and a line "(N rows)".
std::string FormatAlignedRows(const std::vector<std::string>& Names, const std::vector<TResultRow>& Rows);
// The rows as comma-separated text with a header line; a value holding a
// comma, a quote or a line break is quoted, quotes doubled; NULL is empty.
std::string FormatDelimitedRows(const std::vector<std::string>& Names, const std::vector<TResultRow>& Rows);

struct TSqlShellOptions {
  bool Delimited = false;
  bool Plan = false;
};

// Runs each statement of Script on Db in turn; returns 0, or 1 after the
// first statement that fails (its engine code and text go to Err).
int RunSqlScript(TDataDirectory* Db, std::string_view Script, const TSqlShellOptions& Options, std::ostream& Out,
                 std::ostream& Err);

}  // namespace qorvel
