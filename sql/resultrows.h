// The rows of a statement's result cursor as typed values, and an engine
// error as one line of text: what the SQL programs print and what the SQL
// logic tests compare.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qorvel {

class EQORVELEngineError;
class TDataCursor;

struct TResultValue {
  enum TKind : uint8_t { Null, Integer, Real, Text };
  TKind Kind = Null;
  int64_t Int = 0;
  double Float = 0;
  // The text of a Text value; for a Boolean (an Integer 0 or 1) its name,
  // "TRUE" or "FALSE".
  std::string Str;

  static TResultValue MakeNull() { return {}; }
  static TResultValue MakeInt(int64_t V) { return {Integer, V, 0, {}}; }
  static TResultValue MakeReal(double V) { return {Real, 0, V, {}}; }
  static TResultValue MakeText(std::string V) { return {Text, 0, 0, std::move(V)}; }
};
using TResultRow = std::vector<TResultValue>;

// Every visible row of a result cursor from its first record on, in the
// cursor's order. Integers of every width and booleans (as 0 or 1) are
// Integer; floats, money and BCD Real; strings
// and memos Text; dates, times and timestamps Text in the engine's ANSI
// form ("2026-12-27", "13:05:00.000"); bytes and binary BLOBs lower-case hex.
std::vector<TResultRow> ReadResultRows(TDataCursor& Cursor, int32_t& Columns);
std::vector<std::string> ResultColumnNames(TDataCursor& Cursor);

// "<code> <message>" of an engine error (the code's own text when the
// error carries no message).
std::string ResultErrorText(const EQORVELEngineError& E);

}  // namespace qorvel
