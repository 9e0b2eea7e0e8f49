// A literal looked for in many texts (a filter's LIKE '%literal%' over
// every record): prepared once, then each search takes time linear in the
// text whatever the literal and the text hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorvel {

class TLiteralSearch {
public:
  explicit TLiteralSearch(std::string_view Literal);

  // Whether Literal occurs in the Length bytes at Text (the empty literal
  // occurs in every text). The bytes are compared as they are: a NUL is a
  // byte like another.
  bool In(const char* Text, size_t Length) const;

  const std::string& Literal() const { return FLiteral; }

private:
  // The search by the failure table from Start: one step per text byte.
  bool InByTable(const char* Text, size_t Length, size_t Start) const;

  std::string FLiteral;
  // FFailure[I]: the length of the longest proper border of the literal's
  // first I + 1 bytes.
  std::vector<int32_t> FFailure;
};

}  // namespace qorvel
