// One table of a statement as the parser leaves it: its name (with the
// database prefix split off), its correlation name, where it stands in the
// text and in the output order. Planning and the nested-loop reading add
// the cursor and the joins of the table.
#pragma once

#include <cstdint>
#include <string>

namespace qorvel {

class TDataQuery;

class TSourceTable {
public:
  explicit TSourceTable(TDataQuery* Query) : FDataQuery(Query) {}
  TSourceTable(const TSourceTable&) = delete;
  TSourceTable& operator=(const TSourceTable&) = delete;

  // "Memory\orders" names table orders of database Memory; the name as
  // written stays in FTableName.
  void SetTableName(const std::string& Value);
  // The correlation name, or the table name when none was given.
  const std::string& GetCorrelationName() const { return FCorrelationName.empty() ? FBareTableName : FCorrelationName; }
  // Drops the joins the table takes part in (planning builds them).
  void FreeJoins() {}

  TDataQuery* FDataQuery;
  uint16_t FOutputOrder = 0;
  std::string FTableName;
  std::string FDataDirectoryName;
  std::string FBareTableName;
  std::string FCorrelationName;
  bool FExclusive = false;
  int32_t FLine = 0, FColumn = 0;
};

}  // namespace qorvel
