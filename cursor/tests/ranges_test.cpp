// Find, locate and ranges over fixture tables with B-trees of two levels,
// each answer checked against a brute-force pass over the records: the
// field values decide what matches, the index's own walk decides which
// match comes first.
#include <cstring>
#include <memory>
#include <optional>

#include "cursor/tests/cursorfixture.h"
#include "cursor/tests/cursorpeer.h"
#include "foundation/localecompare.h"

namespace qorvel {
namespace {

// Records identified by their ID field: every test row has its own ID
// (the nulls apart), so a found record is known by its row.
const std::vector<TRow>& Rows() {
  static const std::vector<TRow> R = {
      {false, 5, "apple"},  {false, 3, "Banana"}, {false, 9, "apricot"}, {false, 3, "banana"},
      {true, 0, "cherry"},  {false, 7, "", true}, {false, 1, "APPLE"},   {false, 12, "date"},
      {false, 5, "Apple"},  {false, 20, "fig"},   {true, 0, "", true},   {false, -4, "\xE9" "clair"},
      {false, 15, "banana"}, {false, 8, "cherry"}, {false, 2, "Banana"}, {false, 6, "apple"}};
  return R;
}

struct TIndexCase {
  const char* Name;
  std::vector<TKeyField> Fields;
  bool Unique;
  bool CaseInsensitive;
};

const std::vector<TIndexCase>& Indexes() {
  static const std::vector<TIndexCase> I = {{"ByIDName", {{1}, {2}}, true, false},
                                            {"ByName", {{2}}, false, false},
                                            {"ByNameCI", {{2}}, false, true},
                                            {"ByID", {{1}}, false, false},
                                            {"ByIDDesc", {{1, true}}, false, false}};
  return I;
}

class CursorRangesTest : public TCursorTest, public ::testing::WithParamInterface<int32_t> {
protected:
  int32_t Locale() const { return GetParam(); }

  TDataCursor* OpenTable() {
    std::vector<TIndexDefinition> Definitions;
    for (const TIndexCase& I : Indexes())
      Definitions.push_back(MakeIndex(I.Name, I.Fields, I.Unique, I.CaseInsensitive));
    CreateTable(Db, "t", Definitions, nullptr, Locale());
    Fill(Db, "t", Rows(), 3, 3);
    return NewCursor(Db, "t");
  }

  static TRow RowOf(const uint8_t* Data) {
    TRow R;
    R.IntNull = Data[IntOffset] == 0;
    std::memcpy(&R.Int, Data + IntOffset + 1, 4);
    R.TextNull = Data[TextOffset] == 0;
    R.Text = std::string(reinterpret_cast<const char*>(Data + TextOffset + 1),
                         strnlen(reinterpret_cast<const char*>(Data + TextOffset + 1), 10));
    return R;
  }
  static TRow Current(TDataCursor& C) { return RowOf(TDataCursorTestPeer::CurrentRecord(C)->Data()); }

  // The rows in the order of the cursor's current index.
  static std::vector<TRow> InOrder(TDataCursor& C) {
    std::vector<TRow> Out;
    C.SetToBegin();
    if (TDataCursorTestPeer::BOF(C) && TDataCursorTestPeer::EOF_(C)) return Out;
    for (;;) {
      C.RefreshCurrentRecord(DirectionForward);
      Out.push_back(Current(C));
      C.SkipIndexKeys(1);
      if (TDataCursorTestPeer::EOF_(C)) break;
    }
    return Out;
  }

  static bool SameRow(const TRow& A, const TRow& B) {
    return A.IntNull == B.IntNull && (A.IntNull || A.Int == B.Int) && A.TextNull == B.TextNull &&
           (A.TextNull || A.Text == B.Text);
  }

  // Field equality as a user means it: null equals null; text by the
  // table's locale, case-folded on request, over Prefix characters when
  // Prefix is not 0.
  bool Equal(const TRow& A, const TRow& B, uint16_t Field, bool CaseInsensitive, size_t Prefix = 0) const {
    if (Field == 1) return A.IntNull == B.IntNull && (A.IntNull || A.Int == B.Int);
    if (A.TextNull != B.TextNull) return false;
    if (A.TextNull) return true;
    size_t LA = A.Text.size(), LB = B.Text.size();
    if (Prefix != 0) LA = std::min(LA, Prefix), LB = std::min(LB, Prefix);
    return CompareLocaleText(uint32_t(Locale()), A.Text.data(), LA, B.Text.data(), LB, CaseInsensitive) == 0;
  }

  std::vector<uint8_t> Record(TDataCursor& C, const TRow& Row) {
    std::vector<uint8_t> R(TDataCursorTestPeer::RecordSize(C));
    WriteRow(R.data(), Row);
    return R;
  }

  std::vector<TRow> Probes() const {
    std::vector<TRow> P = Rows();
    P.push_back({false, 4, "avocado"});
    P.push_back({false, 3, "Ban"});
    P.push_back({false, 100, "zzz"});
    P.push_back({false, -50, "a"});
    P.push_back({true, 0, "cherry"});
    P.push_back({false, 5, "APPLE"});
    return P;
  }

};

// Find by n leading fields (and p characters of the next text field),
// without soft seek: found exactly when a row matches, standing on the
// first match of the index's order; a partial miss stands on the next key.
TEST_P(CursorRangesTest, FindMatchesBruteForce) {
  TDataCursor* C = OpenTable();
  for (uint8_t Pos = 1; Pos <= Indexes().size(); ++Pos) {
    const TIndexCase& I = Indexes()[Pos - 1];
    C->SetIndexPos(Pos);
    const std::vector<TRow> Order = InOrder(*C);
    ASSERT_EQ(Order.size(), Rows().size());
    const int Count = int(I.Fields.size());
    for (const TRow& Probe : Probes()) {
      for (int N = 0; N <= Count; ++N) {
        for (uint16_t P : {uint16_t(0), uint16_t(3)}) {
          if (P != 0 && (N >= Count || I.Fields[size_t(N)].FieldNum != 2)) continue;
          // Which fields the search compares.
          int Whole = N;
          if (N == 0 && P == 0) Whole = Count;
          const bool FullUnique = I.Unique && P == 0 && (N == 0 || N == Count);
          auto Matches = [&](const TRow& R) {
            for (int F = 0; F < Whole; ++F)
              if (!Equal(R, Probe, I.Fields[size_t(F)].FieldNum, I.CaseInsensitive)) return false;
            return P == 0 || Equal(R, Probe, 2, I.CaseInsensitive, P);
          };
          std::optional<TRow> First;
          for (const TRow& R : Order)
            if (Matches(R)) {
              First = R;
              break;
            }
          C->SetToBegin();
          C->SkipIndexKeys(1);
          const int32_t Before = C->GetRecordNumber();
          const auto Buffer = Record(*C, Probe);
          std::vector<uint8_t> Out(TDataCursorTestPeer::RecordSize(*C), 0xEE);
          const bool Found = C->Find(false, Buffer.data(), N, false, P, Out.data());
          SCOPED_TRACE(std::string(I.Name) + " probe " + std::to_string(Probe.Int) + "/" + Probe.Text + " n " +
                       std::to_string(N) + " p " + std::to_string(P));
          ASSERT_EQ(Found, First.has_value());
          if (Found) {
            EXPECT_TRUE(SameRow(Current(*C), *First));
            EXPECT_TRUE(SameRow(RowOf(Out.data()), *First));
          } else if (FullUnique) {
            EXPECT_EQ(C->GetRecordNumber(), Before);
          }
        }
      }
    }
  }
  delete C;
}

// A case-sensitive prefix under a collation of several levels: the keys
// that differ from it only in case lie together ("banana" < "Banana" <
// "Band" < "bandit"), and the search takes the first exact match among
// them; a prefix no key matches exactly stands on the first of the run.
TEST_P(CursorRangesTest, CaseSensitivePrefixAmongKeysThatDifferInCase) {
  std::vector<TIndexDefinition> Definitions = {MakeIndex("ByName", {{2}}, false, false),
                                               MakeIndex("ByIDName", {{1}, {2}}, true, false)};
  CreateTable(Db, "w", Definitions, nullptr, Locale());
  Fill(Db, "w", {{false, 1, "banana"}, {false, 1, "Banana"}, {false, 1, "bandit"}, {false, 1, "Band"}}, 2, 2);
  TDataCursor* C = NewCursor(Db, "w");
  struct TCase {
    uint8_t Index;
    int32_t Fields;
    const char* Probe;
    uint16_t Partial;
    bool Found;
    const char* Stands;
  };
  const bool Levels = Locale() != 0;
  const std::vector<TCase> Cases = {
      {1, 0, "Ban", 3, true, "Banana"},
      {1, 0, "ban", 3, true, "banana"},
      {1, 0, "Band", 4, true, "Band"},
      {1, 0, "band", 4, true, "bandit"},
      {1, 0, "BAN", 3, false, Levels ? "banana" : "Banana"},
      {1, 0, "bane", 4, false, "bandit"},
      {2, 1, "Ban", 3, true, "Banana"},
      {2, 1, "BAN", 3, false, Levels ? "banana" : "Banana"},
  };
  for (const TCase& K : Cases) {
    SCOPED_TRACE(std::string(K.Probe) + " index " + std::to_string(K.Index));
    C->SetIndexPos(K.Index);
    const auto Buffer = Record(*C, {false, 1, K.Probe});
    std::vector<uint8_t> Out(TDataCursorTestPeer::RecordSize(*C));
    EXPECT_EQ(C->Find(false, Buffer.data(), K.Fields, false, K.Partial, Out.data()), K.Found);
    EXPECT_EQ(Current(*C).Text, K.Stands);
    EXPECT_EQ(C->Find(false, Buffer.data(), K.Fields, true, K.Partial, nullptr), K.Found);
    EXPECT_EQ(Current(*C).Text, K.Stands);
  }
  delete C;
}

// Nearest keys on the integer indexes, ascending and descending: soft seek
// stands on the first record at or after the value in the index's order,
// or on the last record when none is.
TEST_P(CursorRangesTest, SoftSeekStandsOnTheNearestKey) {
  TDataCursor* C = OpenTable();
  for (uint8_t Pos : {uint8_t(4), uint8_t(5)}) {
    const bool Down = Pos == 5;
    C->SetIndexPos(Pos);
    const std::vector<TRow> Order = InOrder(*C);
    for (const TRow& Probe : Probes()) {
      // At or after the probe in the order: nulls first ascending, last
      // descending.
      auto AtOrAfter = [&](const TRow& R) {
        if (R.IntNull || Probe.IntNull) return Down ? R.IntNull : (R.IntNull ? Probe.IntNull : true);
        return Down ? R.Int <= Probe.Int : R.Int >= Probe.Int;
      };
      const TRow* Expected = &Order.back();
      for (const TRow& R : Order)
        if (AtOrAfter(R)) {
          Expected = &R;
          break;
        }
      const auto Buffer = Record(*C, Probe);
      const bool Found = C->Find(false, Buffer.data(), 1, true, 0, nullptr);
      SCOPED_TRACE(std::to_string(Pos) + " probe " + std::to_string(Probe.Int));
      const bool Exists =
          std::any_of(Order.begin(), Order.end(), [&](const TRow& R) { return Equal(R, Probe, 1, false); });
      EXPECT_EQ(Found, Exists);
      EXPECT_EQ(Current(*C).IntNull, Expected->IntNull);
      if (!Expected->IntNull) {
        EXPECT_EQ(Current(*C).Int, Expected->Int);
      }
      EXPECT_FALSE(TDataCursorTestPeer::BOF(*C) || TDataCursorTestPeer::EOF_(*C));
    }
  }
  delete C;
}

// Locate through every road: a leading index (the current one or
// another), or a pass over the records when no index leads with the fields
// or a range stands on another index. The cursor keeps its index, stands
// on a matching record, and after a miss stays where it was.
TEST_P(CursorRangesTest, LocateMatchesBruteForce) {
  TDataCursor* C = OpenTable();
  struct TLocateCase {
    std::vector<uint16_t> Fields;
    bool CaseInsensitive;
    uint16_t Partial;
  };
  const std::vector<TLocateCase> Cases = {{{1}, false, 0},    {{2}, false, 0}, {{2}, true, 0}, {{1, 2}, false, 0},
                                          {{2, 1}, false, 0}, {{2, 1}, true, 0}, {{2}, true, 2}, {{2}, false, 3},
                                          {{1, 2}, true, 2}};
  for (uint8_t Order0 : {uint8_t(0), uint8_t(2), uint8_t(4), PhysicalIndexPos}) {
    C->SetIndexPos(Order0);
    const std::vector<TRow> Order = InOrder(*C);
    ASSERT_EQ(Order.size(), Rows().size());
    for (const TLocateCase& L : Cases) {
      for (const TRow& Probe : Probes()) {
        auto Matches = [&](const TRow& R) {
          for (size_t F = 0; F < L.Fields.size(); ++F) {
            const bool Last = F + 1 == L.Fields.size();
            if (!Equal(R, Probe, L.Fields[F], L.CaseInsensitive, Last && L.Fields[F] == 2 ? L.Partial : 0))
              return false;
          }
          return true;
        };
        const TRow* First = nullptr;
        for (const TRow& R : Order)
          if (Matches(R)) {
            First = &R;
            break;
          }
        C->SetToBegin();
        C->SkipIndexKeys(2);
        C->RefreshCurrentRecord(DirectionNone);
        const TRow Before = Current(*C);
        const auto Buffer = Record(*C, Probe);
        std::vector<uint8_t> Out(TDataCursorTestPeer::RecordSize(*C));
        SCOPED_TRACE("order " + std::to_string(Order0) + " fields " + std::to_string(L.Fields.size()) + " first " +
                     std::to_string(L.Fields[0]) + " ci " + std::to_string(L.CaseInsensitive) + " p " +
                     std::to_string(L.Partial) + " probe " + std::to_string(Probe.Int) + "/" + Probe.Text);
        uint8_t Leading = 0;
        const bool ByIndex = C->IndexAvailableForFields(uint16_t(L.Fields.size()), L.Fields.data(),
                                                        L.CaseInsensitive, false, Leading);
        const bool Found = C->Locate(uint16_t(L.Fields.size()), L.Fields.data(), Buffer.data(), L.CaseInsensitive,
                                     L.Partial, Out.data());
        ASSERT_EQ(Found, First != nullptr);
        EXPECT_EQ(TDataCursorTestPeer::IndexPos(*C), Order0);
        if (Found) {
          EXPECT_TRUE(Matches(Current(*C)));
          EXPECT_TRUE(SameRow(RowOf(Out.data()), Current(*C)));
          // The pass over the records, or a search in the current index,
          // finds the first match of the current order.
          if (!ByIndex || Leading == Order0) {
            EXPECT_TRUE(SameRow(Current(*C), *First));
          }
          // The position is real: the next step goes on from it.
          C->RefreshCurrentRecord(DirectionNone);
          EXPECT_TRUE(Matches(Current(*C)));
        } else if (!ByIndex || Leading != Order0) {
          // A miss of a search in the current index stands on the nearest
          // key, as a find does; the other roads come back.
          C->RefreshCurrentRecord(DirectionNone);
          EXPECT_TRUE(SameRow(Current(*C), Before));
        }
      }
    }
  }
  delete C;
}

TEST_P(CursorRangesTest, LocateUnderARangeOfAnotherIndexPassesOverTheRecordsInRange) {
  TDataCursor* C = OpenTable();
  C->SetIndexName("ByID");
  const auto Low = Record(*C, {false, 3, ""}), High = Record(*C, {false, 9, ""});
  C->SetRange(false, Low.data(), 1, High.data(), 1);
  // "banana" 15 and 3: only 3 lies in the range; "fig" 20 not at all.
  const uint16_t Name[] = {2};
  const auto Banana = Record(*C, {false, 0, "banana"});
  EXPECT_TRUE(C->Locate(1, Name, Banana.data(), false, 0, nullptr));
  EXPECT_EQ(Current(*C).Int, 3);
  EXPECT_EQ(TDataCursorTestPeer::IndexPos(*C), 4);
  const auto Fig = Record(*C, {false, 0, "fig"});
  EXPECT_FALSE(C->Locate(1, Name, Fig.data(), false, 0, nullptr));
  EXPECT_EQ(Current(*C).Int, 3);
  delete C;
}

TEST_P(CursorRangesTest, IndexAvailableForFieldsMatchesCaseOnlyForText) {
  TDataCursor* C = OpenTable();
  uint8_t Pos = 0;
  const uint16_t Name[] = {2}, Id[] = {1}, NameId[] = {2, 1};
  EXPECT_TRUE(C->IndexAvailableForFields(1, Name, false, false, Pos));
  EXPECT_EQ(Pos, 2);
  EXPECT_TRUE(C->IndexAvailableForFields(1, Name, true, false, Pos));
  EXPECT_EQ(Pos, 3);
  EXPECT_TRUE(C->IndexAvailableForFields(1, Id, true, false, Pos));
  EXPECT_EQ(Pos, 1);  // the compound index leads with the field
  EXPECT_FALSE(C->IndexAvailableForFields(2, NameId, false, false, Pos));
  // Descending flags count only when asked for.
  TIndexDefinition Up = MakeIndex("x", {{1}}, false), Down = MakeIndex("y", {{1, true}}, false);
  EXPECT_TRUE(C->CompareIndexDefinitions(Up, Down, false, false));
  EXPECT_FALSE(C->CompareIndexDefinitions(Up, Down, false, true));
  const uint16_t Unknown[] = {7};
  const auto Any = Record(*C, {false, 1, "a"});
  EXPECT_THROW(C->Locate(1, Unknown, Any.data(), false, 0, nullptr), EQORVELEngineError);
  EXPECT_FALSE(C->Locate(1, Name, nullptr, false, 0, nullptr));
  delete C;
}

// Ranges on the integer indexes: every bound kind, with the visible count,
// the records walked and their record numbers checked against the values.
TEST_P(CursorRangesTest, RangesCountAndWalkTheRecordsBetweenTheirBounds) {
  TDataCursor* C = OpenTable();
  struct TRangeCase {
    std::optional<int32_t> Low, High;  // no value: no buffer
    bool LowNull = false, HighNull = false;
  };
  const std::vector<TRangeCase> Cases = {{3, 9},  {5, 5},   {-100, 100}, {10, 11}, {9, 3},
                                         {4, 4},  {20, 50}, {-4, -4},    {3, std::nullopt},
                                         {std::nullopt, 7}, {std::nullopt, std::nullopt},
                                         {0, 7, true, false}, {0, 0, true, true}};
  for (uint8_t Pos : {uint8_t(4), uint8_t(5)}) {
    const bool Down = Pos == 5;
    C->SetIndexPos(Pos);
    const std::vector<TRow> Order = InOrder(*C);
    for (const TRangeCase& R : Cases) {
      // A bound as a key value: null, a value, or the all-zero key of a
      // missing buffer (which sorts as null).
      auto Before = [&](const TRow& A, bool BNull, int32_t B) {  // A sorts before the bound
        if (A.IntNull || BNull) return Down ? (!A.IntNull && BNull) : (A.IntNull && !BNull);
        return Down ? A.Int > B : A.Int < B;
      };
      const bool LowNull = !R.Low || R.LowNull, HighNull = !R.High || R.HighNull;
      const int32_t LowValue = R.Low.value_or(0), HighValue = R.High.value_or(0);
      std::vector<TRow> Expected;
      for (const TRow& Row : Order) {
        // A missing begin buffer is the all-zero key: nulls and, ascending,
        // everything after them.
        const bool AfterLow = !Before(Row, LowNull, LowValue);
        // A missing end buffer is the all-zero key: below every key with a
        // record ID ascending; above every value descending.
        const bool BeforeHigh =
            R.High ? !Before(TRow{HighNull, HighValue}, Row.IntNull, Row.Int) : Down && !Row.IntNull;
        if (AfterLow && BeforeHigh) Expected.push_back(Row);
      }
      const auto LowRecord = Record(*C, {LowNull, LowValue, ""}), HighRecord = Record(*C, {HighNull, HighValue, ""});
      C->SetRange(false, R.Low ? LowRecord.data() : nullptr, 1, R.High ? HighRecord.data() : nullptr, 1);
      SCOPED_TRACE("index " + std::to_string(Pos) + " range " + std::to_string(LowValue) + ".." +
                   std::to_string(HighValue) + " nulls " + std::to_string(LowNull) + std::to_string(HighNull));
      EXPECT_TRUE(TDataCursorTestPeer::RangeInEffect(*C));
      EXPECT_EQ(C->GetRecordCount(), int32_t(Expected.size()));
      const std::vector<TRow> Walked = InOrder(*C);
      ASSERT_EQ(Walked.size(), Expected.size());
      for (size_t I = 0; I < Walked.size(); ++I) EXPECT_TRUE(SameRow(Walked[I], Expected[I]));
      if (!Expected.empty()) {
        // At BOF and EOF the cursor stands on the first and last entry.
        C->SetToBegin();
        EXPECT_EQ(C->GetRecordNumber(), 1);
        C->SetToEnd();
        EXPECT_EQ(C->GetRecordNumber(), int32_t(Expected.size()));
      }
      C->ResetRange();
      EXPECT_FALSE(TDataCursorTestPeer::RangeInEffect(*C));
      EXPECT_EQ(C->GetRecordCount(), int32_t(Rows().size()));
    }
  }
  delete C;
}

// The compound unique index: full keys are used unchanged, fewer fields
// cover every record of the leading values; text ranges by prefix-free
// bounds, and keys given directly.
TEST_P(CursorRangesTest, RangesOnCompoundAndTextKeys) {
  TDataCursor* C = OpenTable();
  C->SetIndexName("ByIDName");
  const auto Three = Record(*C, {false, 3, "Banana"}), ThreeLow = Record(*C, {false, 3, "B"}),
             Five = Record(*C, {false, 5, "apple"});
  // Full keys: (3,"Banana") .. (5,"apple") takes (3,Banana) (3,banana) (5,Apple) (5,apple).
  // (Under a collation lower case sorts first: (3,banana) (3,Banana)
  // (5,apple) (5,Apple) takes two.)
  C->SetRange(false, Three.data(), 2, Five.data(), 2);
  const int32_t Full = C->GetRecordCount();
  EXPECT_EQ(Full, Locale() == 0 ? 4 : 2);
  // A full begin key below every key of its value, unchanged: (3,"B") sorts
  // first among the threes.
  C->SetRange(false, ThreeLow.data(), 2, Three.data(), 2);
  EXPECT_EQ(C->GetRecordCount(), Locale() == 0 ? 1 : 2);
  // One field of two: every record with ID 3 to 5.
  C->SetRange(false, ThreeLow.data(), 1, Five.data(), 1);
  EXPECT_EQ(C->GetRecordCount(), 4);
  // Keys given as keys.
  std::vector<uint8_t> KeyLow(MaxKeySize), KeyHigh(MaxKeySize);
  C->GetKeyValues(Three.data(), KeyLow.data());
  C->GetKeyValues(Five.data(), KeyHigh.data());
  C->SetRange(true, KeyLow.data(), 2, KeyHigh.data(), 2);
  EXPECT_EQ(C->GetRecordCount(), Full);
  // Text: "banana" in a case-insensitive index takes the three bananas.
  C->SetIndexName("ByNameCI");
  EXPECT_FALSE(TDataCursorTestPeer::RangeInEffect(*C));  // a change of index cancels the range
  const auto Banana = Record(*C, {false, 0, "BANANA"});
  C->SetRange(false, Banana.data(), 0, Banana.data(), 0);
  EXPECT_EQ(C->GetRecordCount(), 4);
  // Find inside a range stays inside it.
  const auto Apple = Record(*C, {false, 0, "apple"});
  EXPECT_FALSE(C->Find(false, Apple.data(), 1, false, 0, nullptr));
  EXPECT_TRUE(Equal(Current(*C), {false, 0, "banana"}, 2, true));
  C->ResetRange();
  EXPECT_TRUE(C->Find(false, Apple.data(), 1, false, 0, nullptr));
  delete C;
}

TEST_P(CursorRangesTest, EmptyTableAndOtherSearches) {
  std::vector<TIndexDefinition> Definitions = {MakeIndex("ByID", {{1}}, true)};
  CreateTable(Db, "e", Definitions, nullptr, Locale());
  TDataCursor* C = NewCursor(Db, "e");
  C->SetIndexPos(1);
  const auto Row = Record(*C, {false, 1, "x"});
  std::vector<uint8_t> Out(TDataCursorTestPeer::RecordSize(*C), 0xEE);
  EXPECT_FALSE(C->Find(false, Row.data(), 1, true, 0, Out.data()));
  EXPECT_TRUE(TDataCursorTestPeer::BOF(*C) && TDataCursorTestPeer::EOF_(*C));
  EXPECT_EQ(Out, std::vector<uint8_t>(TDataCursorTestPeer::RecordSize(*C), 0));
  const uint16_t Id[] = {1};
  EXPECT_FALSE(C->Locate(1, Id, Row.data(), false, 0, nullptr));
  C->SetRange(false, Row.data(), 1, Row.data(), 1);
  EXPECT_EQ(C->GetRecordCount(), 0);
  C->ResetRange();
  EXPECT_FALSE(C->Find(false, nullptr, 1, false, 0, nullptr));
  delete C;

  // Exact and comparing finds of the merges, and a record made current.
  C = OpenTable();
  C->SetIndexName("ByNameCI");
  std::vector<uint8_t> Got(TDataCursorTestPeer::RecordSize(*C));
  const auto Banana = Record(*C, {false, 0, "BANANA"});
  EXPECT_TRUE(C->ExactFind(Banana.data(), Got.data()));
  EXPECT_TRUE(Equal(RowOf(Got.data()), {false, 0, "banana"}, 2, true));
  const auto Kiwi = Record(*C, {false, 0, "kiwi"});
  EXPECT_FALSE(C->ExactFind(Kiwi.data(), Got.data()));
  C->SetIndexName("ByIDName");
  const auto Five = Record(*C, {false, 5, "zzz"});
  EXPECT_TRUE(C->CompareFind(Five.data(), 1));
  EXPECT_EQ(Current(*C).Int, 5);
  EXPECT_FALSE(C->CompareFind(Five.data(), 2));
  C->SetCurrentRecord(3);
  EXPECT_EQ(Current(*C).Int, 9);
  C->SetCurrentRecord(99);
  EXPECT_EQ(Current(*C).Int, 0);
  delete C;
}

INSTANTIATE_TEST_SUITE_P(Locales, CursorRangesTest, ::testing::Values(0, 0x0409));

}  // namespace
}  // namespace qorvel
