// Pieces the cursor and B-tree benchmarks share: a scratch folder, a
// unique integer index, the text-index slot every table carries, and keys
// of that index.
#pragma once

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/keys.h"
#include "storage/indexfile.h"

namespace qorvel::bench {

using TIntKey = std::array<uint8_t, 5>;

// The key of an integer in a unique integer index: the not-null flag, then
// the value's byte-comparable form.
inline TIntKey MakeIntKey(int32_t V) {
  TIntKey K{};
  K[0] = 1;
  FlipIntegerBits(V, K.data() + 1);
  return K;
}

// A folder of this process's own under TMPDIR (or /tmp).
inline std::string BenchFolder(const std::string& Name) {
  const char* Base = std::getenv("TMPDIR");
  return std::string(Base && *Base ? Base : "/tmp") + "/qorvel_" + Name + "_" + std::to_string(::getpid()) + "/";
}

// "ByID": unique, on field 1, an integer.
inline TIndexDefinition UniqueIntIndex() {
  TIndexDefinition D;
  D.IndexName = "ByID";
  D.KeyUnique = 1;
  D.KeyFieldCount = 1;
  D.KeyFields[0] = 1;
  D.KeySize = 5;
  return D;
}

// The 32 index slots of a table with the automatic primary index, ByID and
// the text-index slot.
inline std::vector<TIndexDefinition> IntTableIndexes() {
  std::vector<TIndexDefinition> Definitions(32);
  Definitions[0] = TIndexFile::AutoPrimaryIndex();
  Definitions[1] = UniqueIntIndex();
  Definitions[TextIndexSlot].IndexName = "Sys Text";
  Definitions[TextIndexSlot].KeySize = 68;
  Definitions[TextIndexSlot].KeyCompressionType = 3;
  Definitions[TextIndexSlot].NoKeyStatistics = 1;
  return Definitions;
}

// Rows of an integer and a text of up to 30 characters: the integers
// 1..Count in a scrambled order, the texts from Count / 10 values (ten
// records each) sharing a long prefix, so that key comparisons run deep.
struct TIntTextRow {
  int32_t Int;
  std::string Text;
};
inline std::vector<TIntTextRow> IntTextRows(int32_t Count) {
  std::vector<TIntTextRow> Rows;
  Rows.reserve(size_t(Count));
  const int32_t Texts = Count / 10 > 0 ? Count / 10 : 1;
  for (int32_t I = 0; I < Count; ++I) {
    // 7919 is prime and does not divide Count for the sizes used here.
    const int32_t V = int32_t((int64_t(I) * 7919) % Count) + 1;
    std::string Text = "customer record name " + std::to_string((int64_t(I) * 104729) % Texts);
    Rows.push_back({V, Text.substr(0, 30)});
  }
  return Rows;
}

}  // namespace qorvel::bench
