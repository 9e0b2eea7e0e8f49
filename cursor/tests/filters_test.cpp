// Filters over one fixture table of a few thousand records: the index a
// condition is answered from, the key ranges and counts of each operator
// (ascending and descending indexes, NULL constants, prefixes, locale
// collation), each checked against a brute-force evaluation of the same
// condition over every record; and the key helpers that step keys.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cursor/tests/cursorfixture.h"
#include "cursor/filters/filter.h"
#include "cursor/tests/cursorpeer.h"
#include "engine/engineerror.h"
#include "expr/evaluator.h"
#include "expr/exptoken.h"
#include "expr/filterprep.h"
#include "expr/parser.h"
#include "expr/verifier.h"
#include "foundation/keys.h"
#include "foundation/listutils.h"
#include "foundation/localecompare.h"
#include "foundation/syscalls.h"

namespace qorvel {
namespace {

constexpr int32_t English = 0x0409;

const char* const Words[] = {"AB", "ABC", "ABZZ", "AC", "ab", "Ab", "\xE9", "e", "E", "f", "", "Zed", "A", "B"};

std::vector<TRow> FixtureRows(int Count) {
  std::vector<TRow> Rows;
  for (int I = 0; I < Count; ++I) {
    TRow R;
    R.IntNull = I % 37 == 5;
    R.Int = (I * 7919) % 500 - 100;
    R.TextNull = I % 41 == 3;
    R.Text = Words[size_t(I) % (sizeof(Words) / sizeof(Words[0]))];
    if (I % 3 == 0) R.Text += char('a' + I % 26);
    Rows.push_back(R);
  }
  return Rows;
}

struct TCondition {
  TExpOperator Op;
  std::optional<int32_t> Int{};      // the integer constant (none: NULL), for the ID column
  std::optional<std::string> Text{}; // the text constant (none: NULL), for the Name column
  int32_t Partial = 0;
  std::optional<int32_t> Int2{};     // BETWEEN's upper bound
};

class CursorFilterTest : public TCursorTest {
protected:
  void Make(int32_t LocaleID) {
    CreateTable(Db, "f",
                {MakeIndex("ByID", {{1}}, false), MakeIndex("ByIDDesc", {{1, true}}, false),
                 MakeIndex("ByName", {{2}}, false), MakeIndex("ByNameDesc", {{2, true}}, false),
                 MakeIndex("ByNameCI", {{2}}, false, true), MakeIndex("ByIDName", {{1}, {2}}, false)},
                nullptr, LocaleID);
    Rows = FixtureRows(3000);
    Fill(Db, "f", Rows, 16, 8);
    Locale = LocaleID;
  }

  int32_t CompareText(const std::string& A, const std::string& B) const {
    return CompareLocaleText(uint32_t(Locale), A.data(), A.size(), B.data(), B.size(), false);
  }

  // What the index range of the condition holds, record by record: NULLs
  // are the lowest values; a non-string range of <, <=, >, >= leaves them
  // out, a string range of < and <= keeps them; <> keeps them.
  int32_t BruteCount(const TCondition& C, bool IntColumn) const {
    int32_t Count = 0;
    for (const TRow& R : Rows) {
      bool In = false;
      if (IntColumn) {
        if (!C.Int) {
          In = C.Op == eoEQ || C.Op == eoGE || C.Op == eoLE ? R.IntNull : C.Op == eoNE ? !R.IntNull : false;
        } else if (C.Op == eoNE) {
          In = R.IntNull || R.Int != *C.Int;
        } else if (R.IntNull) {
          In = false;
        } else {
          const int32_t V = R.Int, K = *C.Int;
          switch (C.Op) {
            case eoEQ: In = V == K; break;
            case eoGT: In = V > K; break;
            case eoLT: In = V < K; break;
            case eoGE: In = V >= K; break;
            case eoLE: In = V <= K; break;
            case eoBETWEEN: In = V >= K && V <= *C.Int2; break;
            default: ADD_FAILURE();
          }
        }
      } else {
        const std::string V = R.Text.substr(0, 10);
        if (!C.Text) {
          switch (C.Op) {
            case eoEQ:
            case eoLE: In = R.TextNull; break;
            case eoNE:
            case eoGT: In = !R.TextNull; break;
            case eoGE: In = true; break;
            default: In = false;
          }
        } else if (C.Partial != 0) {
          const bool Match = !R.TextNull && V.size() >= size_t(C.Partial) &&
                             CompareText(V.substr(0, size_t(C.Partial)), C.Text->substr(0, size_t(C.Partial))) == 0;
          In = C.Op == eoEQ ? Match : !Match;
        } else if (R.TextNull) {
          In = C.Op == eoLT || C.Op == eoLE || C.Op == eoNE;
        } else {
          const int32_t Cmp = CompareText(V, *C.Text);
          switch (C.Op) {
            case eoEQ: In = Cmp == 0; break;
            case eoNE: In = Cmp != 0; break;
            case eoGT: In = Cmp > 0; break;
            case eoLT: In = Cmp < 0; break;
            case eoGE: In = Cmp >= 0; break;
            case eoLE: In = Cmp <= 0; break;
            default: ADD_FAILURE();
          }
        }
      }
      Count += In ? 1 : 0;
    }
    return Count;
  }

  static std::unique_ptr<TExpToken> Constant(const TCondition& C, bool IntColumn, bool Second = false) {
    auto T = std::make_unique<TExpToken>();
    T->FTokenOperator = eoCONST;
    if (IntColumn) {
      const std::optional<int32_t>& V = Second ? C.Int2 : C.Int;
      T->FIsNull = !V;
      if (V) std::memcpy(T->Value(), &*V, 4);
    } else {
      T->FIsNull = !C.Text;
      if (C.Text) std::memcpy(T->Value(), C.Text->c_str(), C.Text->size() + 1);
    }
    return T;
  }

  int32_t Count(TDataCursor& Cursor, const TCondition& C, bool IntColumn) {
    TExpToken Column;
    Column.FTokenOperator = eoFIELD;
    Column.FFieldNumber = IntColumn ? 1 : 2;
    auto K = Constant(C, IntColumn);
    auto K2 = Constant(C, IntColumn, true);
    return Cursor.GetOptimizationCount(C.Op, &Column, K.get(), C.Partial, K2.get());
  }

  std::vector<TRow> Rows;
  int32_t Locale = 0;
};

TEST_F(CursorFilterTest, TheSmallestMatchingIndexAnswersACondition) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  // Positions: 1 ByID, 2 ByIDDesc, 3 ByName, 4 ByNameDesc, 5 ByNameCI, 6 ByIDName.
  struct TCase {
    uint16_t Field;
    bool CaseInsensitive, Any;
    int Expected;
  } Cases[] = {
      {1, false, false, 1},  // ByID and ByIDDesc have one size: the lower position; ByIDName is larger
      {1, true, false, 1},   // a numeric column takes either kind
      {2, false, false, 3},  // case-sensitive text: not ByNameCI
      {2, true, false, 5},   // case-insensitive text: only ByNameCI
      {2, true, true, 3},    // any index: the lowest position of the smallest
  };
  for (const TCase& K : Cases) {
    C->InternalSetIndexPos(0);
    EXPECT_TRUE(C->ChangeToIndexForFields(K.Field, K.CaseInsensitive, K.Any)) << K.Field;
    EXPECT_EQ(int(TDataCursorTestPeer::IndexPos(*C)), K.Expected) << K.Field << K.CaseInsensitive << K.Any;
  }
  C->InternalSetIndexPos(6);
  EXPECT_FALSE(C->ChangeToIndexForFields(9, false, true));
  EXPECT_EQ(int(TDataCursorTestPeer::IndexPos(*C)), 6);
  delete C;
}

const TCondition IntConditions[] = {
    {eoEQ, 7},        {eoEQ, 1000},     {eoEQ, std::nullopt}, {eoNE, 7},  {eoNE, std::nullopt},
    {eoGT, 5},        {eoGT, -101},     {eoGT, 399},          {eoLT, 5},  {eoLT, -100},
    {eoGE, 5},        {eoLE, 5},        {eoGE, std::nullopt}, {eoLE, std::nullopt},
    {eoGT, std::nullopt}, {eoLT, std::nullopt}, {eoBETWEEN, -20, std::nullopt, 0, 30},
};

TEST_F(CursorFilterTest, IntegerRangesCountAsTheRecordsSay) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  for (const char* Index : {"ByID", "ByIDDesc", "ByIDName"}) {
    C->SetIndexName(Index);
    for (const TCondition& K : IntConditions) {
      EXPECT_EQ(Count(*C, K, true), BruteCount(K, true))
          << Index << " op " << int(K.Op) << " " << (K.Int ? std::to_string(*K.Int) : "NULL");
    }
  }
  delete C;
}

const TCondition TextConditions[] = {
    {eoEQ, {}, "AB"},   {eoEQ, {}, "ab"},       {eoEQ, {}, "ABQ"},  {eoNE, {}, "AB"},
    {eoGT, {}, "AB"},   {eoGT, {}, "A"},        {eoLT, {}, "AB"},   {eoGE, {}, "AB"},
    {eoLE, {}, "AC"},   {eoGT, {}, "e"},        {eoLT, {}, "\xE9"}, {eoGE, {}, ""},
    {eoEQ, {}, std::nullopt}, {eoNE, {}, std::nullopt}, {eoGT, {}, std::nullopt},
    {eoGE, {}, std::nullopt}, {eoLE, {}, std::nullopt}, {eoLT, {}, std::nullopt},
};

TEST_F(CursorFilterTest, TextRangesCountAsTheRecordsSay) {
  for (int32_t LocaleID : {0, English}) {
    SCOPED_TRACE(LocaleID);
    if (LocaleID != 0) {
      TearDown();
      SetUp();
    }
    Make(LocaleID);
    TDataCursor* C = NewCursor(Db, "f");
    for (const char* Index : {"ByName", "ByNameDesc"}) {
      C->SetIndexName(Index);
      for (const TCondition& K : TextConditions) {
        EXPECT_EQ(Count(*C, K, false), BruteCount(K, false))
            << Index << " op " << int(K.Op) << " '" << (K.Text ? *K.Text : "NULL") << "'";
      }
    }
    delete C;
  }
}

TEST_F(CursorFilterTest, PrefixRangesCoverEveryTextStartingSo) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  C->SetIndexName("ByName");
  // = 'AB' with partial length 2 covers AB, ABC, ABZZ (and their suffixed
  // forms) but not AC; <> is the slots in use less those.
  const TCondition Eq{eoEQ, {}, "ABQ", 2}, Ne{eoNE, {}, "ABQ", 2}, One{eoEQ, {}, "Z", 1};
  EXPECT_EQ(Count(*C, Eq, false), BruteCount(Eq, false));
  EXPECT_GT(BruteCount(Eq, false), 0);
  EXPECT_EQ(Count(*C, Ne, false), BruteCount(Ne, false));
  EXPECT_EQ(Count(*C, One, false), BruteCount(One, false));
  delete C;
}

TEST_F(CursorFilterTest, KeyStepsCarryAndFillByFieldDirection) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  C->SetIndexName("ByID");
  std::vector<uint8_t> Key(MaxKeySize), Copy(MaxKeySize);
  // An ascending integer byte 0xFF carries into the byte on its left.
  Key[0] = 1;
  Key[1] = 0x80;
  Key[2] = 0x00;
  Key[3] = 0xFF;
  Key[4] = 0xFF;
  C->IncKeyBuffer(Key.data(), Copy.data(), QORVEL_INTEGER, 4);
  EXPECT_EQ(Key[2], 0x01);
  EXPECT_EQ(Key[3], 0x00);
  EXPECT_EQ(Key[4], 0x00);
  C->DecKeyBuffer(Key.data(), Copy.data(), QORVEL_INTEGER, 4);
  EXPECT_EQ(Key[2], 0x00);
  EXPECT_EQ(Key[3], 0xFF);
  EXPECT_EQ(Key[4], 0xFF);
  // Tails: the record ID of a non-unique key gets 0x00 / 0xFF.
  C->SetLowBytes(Key.data(), 5);
  for (int P = 5; P < TDataCursorTestPeer::KeySize(*C); ++P) EXPECT_EQ(Key[size_t(P)], 0x00);
  C->SetHighBytes(Key.data(), 5);
  for (int P = 5; P < TDataCursorTestPeer::KeySize(*C); ++P) EXPECT_EQ(Key[size_t(P)], 0xFF);
  // Descending: the lowest key of the index is the highest value, flag 1.
  C->SetIndexName("ByIDDesc");
  C->FillAllLowBytes(Key.data());
  EXPECT_EQ(Key[0], 1);
  EXPECT_EQ(Key[1], 0xFF);
  C->FillAllHighBytes(Key.data());
  EXPECT_EQ(Key[0], 0);
  EXPECT_EQ(Key[1], 0x00);
  EXPECT_TRUE(C->GetIndexFieldDescending(2));
  EXPECT_EQ(C->GetIndexFieldDataType(4), QORVEL_INTEGER);
  EXPECT_EQ(C->GetIndexFieldDataType(5), 0);
  // The full-text index's layout.
  C->InternalSetIndexPos(TextIndexSlot);
  EXPECT_EQ(C->GetIndexFieldDataType(1), 12);
  EXPECT_EQ(C->GetIndexFieldDataType(10), QORVEL_STRING);
  EXPECT_EQ(C->GetIndexFieldDataType(65), QORVEL_INTEGER);
  EXPECT_FALSE(C->GetIndexFieldDescending(10));
  delete C;
}

// A flag byte holds 0 or 1 and compares as a plain byte whatever its
// field's type: a bound's tail fills it with 0x00 or 0xFF, never with a
// character of the collation map, and the filter ranges, the finds and
// SetRange fill every tail alike.
TEST_F(CursorFilterTest, KeyTailsFillATextFieldsFlagByteAsAPlainByte) {
  Make(English);
  TDataCursor* C = NewCursor(Db, "f");
  const uint8_t LowChar = uint8_t((*TDataCursorTestPeer::CharMap(*C))[0]),
                HighChar = uint8_t((*TDataCursorTestPeer::CharMap(*C))[255]);
  // Else the map's character and the plain byte look alike.
  ASSERT_NE(HighChar, 0xFF);
  struct TCase {
    const char* Index;
    int32_t Flag;  // where the text field's flag byte lies
    uint8_t LowFlag, HighFlag, LowText, HighText;
  };
  const TCase Cases[] = {
      {"ByIDName", 5, 0x00, 0xFF, LowChar, HighChar},
      {"ByName", 0, 0x00, 0xFF, LowChar, HighChar},
      {"ByNameDesc", 0, 0xFF, 0x00, HighChar, LowChar},
  };
  for (const TCase& K : Cases) {
    SCOPED_TRACE(K.Index);
    C->SetIndexName(K.Index);
    std::vector<uint8_t> Key(MaxKeySize, 0);
    Key[0] = 1;
    FlipIntegerBits(7, &Key[1]);
    std::vector<uint8_t> Low = Key, High = Key;
    C->SetLowBytes(Low.data(), K.Flag);
    C->SetHighBytes(High.data(), K.Flag);
    const size_t F = size_t(K.Flag);
    EXPECT_EQ(Low[F], K.LowFlag);
    EXPECT_EQ(High[F], K.HighFlag);
    EXPECT_EQ(Low[F + 1], K.LowText);
    EXPECT_EQ(High[F + 1], K.HighText);
    if (K.Flag == 0) continue;
    // A range on the leading field fills the rest of its bounds the same.
    C->SetRange(true, Key.data(), 1, Key.data(), 1);
    EXPECT_TRUE(std::equal(Low.begin(), Low.begin() + TDataCursorTestPeer::KeySize(*C),
                           TDataCursorTestPeer::BeginBuffer(*C).begin()));
    EXPECT_TRUE(std::equal(High.begin(), High.begin() + TDataCursorTestPeer::KeySize(*C),
                           TDataCursorTestPeer::EndBuffer(*C).begin()));
    C->ResetRange();
  }
  delete C;
}

TEST_F(CursorFilterTest, CollationStepsSkipCharactersThatCompareEqual) {
  Make(English);
  TDataCursor* C = NewCursor(Db, "f");
  // Accents ignored, 'e' and its accented form are one step.
  const uint8_t Next = C->GetNextChar('e');
  EXPECT_NE(CompareChar(English, char(Next), 'e'), 0);
  EXPECT_EQ(CompareChar(English, '\xE9', 'e'), 0);
  EXPECT_NE(Next, 0xE9);
  EXPECT_NE(CompareChar(English, char(C->GetPriorChar('e')), 'e'), 0);
  EXPECT_TRUE(C->EqualToFirstChar(uint8_t((*TDataCursorTestPeer::CharMap(*C))[0])));
  EXPECT_TRUE(C->EqualToLastChar(uint8_t((*TDataCursorTestPeer::CharMap(*C))[255])));
  EXPECT_EQ(C->GetCharMapPos(uint8_t((*TDataCursorTestPeer::CharMap(*C))[17])), 17);
  delete C;
}

TEST_F(CursorFilterTest, TextSearchConditionsCarryNoCount) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  EXPECT_EQ(C->GetTextSearchOptimizationCount(2, "Name", "word", 4), 0);
  delete C;
}

// -- Ratings --------------------------------------------------------------------------------------

TExpToken* FieldNode(uint16_t Number) {
  auto* T = new TExpToken;
  T->FTokenType = etFIELD;
  T->FTokenOperator = eoFIELD;
  T->FFieldNumber = Number;
  T->FDataType = Number == 1 ? QORVEL_INTEGER : QORVEL_STRING;
  return T;
}

TExpToken* IntNode(int32_t V) {
  auto* T = new TExpToken;
  T->FTokenType = etCONST;
  T->FTokenOperator = eoCONST;
  T->FDataType = QORVEL_INTEGER;
  std::memcpy(T->Value(), &V, 4);
  return T;
}

TExpToken* TextNode(const std::string& V) {
  auto* T = new TExpToken;
  T->FTokenType = etCONST;
  T->FTokenOperator = eoCONST;
  T->FDataType = QORVEL_STRING;
  std::memcpy(T->Value(), V.c_str(), V.size() + 1);
  return T;
}

TExpToken* Node(TExpTokenType Type, TExpOperator Op, TExpToken* Left, TExpToken* Right = nullptr) {
  auto* T = new TExpToken;
  T->FTokenType = Type;
  T->FTokenOperator = Op;
  T->FLeftExpToken = Left;
  T->FRightExpToken = Right;
  if (Left != nullptr) Left->FUpperExpToken = T;
  if (Right != nullptr) Right->FUpperExpToken = T;
  return T;
}

struct TTree {
  explicit TTree(TExpToken* Root) : Root(Root) {}
  ~TTree() { FreeExpressionTokens(Root); }
  TExpToken* Root;
};

class CursorOptimizeTest : public CursorFilterTest {
protected:
  // The fixture table with an index on ID only (one that keeps no key
  // statistics when asked) and none on Name.
  void MakeIDOnly(bool NoStatistics) {
    TIndexDefinition ByID = MakeIndex("ByID", {{1}}, false);
    ByID.NoKeyStatistics = NoStatistics ? 1 : 0;
    CreateTable(Db, "g", {ByID});
    Rows = FixtureRows(3000);
    Fill(Db, "g", Rows, 16, 8);
  }
  int64_t KeyCost(int64_t N, int64_t K) const { return K * N + int64_t(double(K * N) * 0.4); }
  int32_t IntCount(TExpOperator Op, int32_t V) const { return BruteCount(TCondition{Op, V}, true); }
};

TEST_F(CursorOptimizeTest, ConditionsAreRatedByIndexCountAndCost) {
  MakeIDOnly(false);
  TDataCursor* C = NewCursor(Db, "g");
  const int64_t R = TDataCursorTestPeer::DataTable(*C)->GetPhysicalRecordsUsed();
  const int64_t S = TDataCursorTestPeer::DataTable(*C)->GetRecordSize();
  ASSERT_EQ(R, 3000);
  const int64_t K = 9;  // integer key and record ID
  const int Before = TDataCursorTestPeer::IndexPos(*C);
  {
    // No column: answered as it stands.
    TTree T(Node(etBINARY, eoEQ, IntNode(1), IntNode(1)));
    EXPECT_EQ(C->GetExpressionOptimizeLevel(T.Root, true), olFull);
    EXPECT_EQ(T.Root->FOptimizeCount, R);
    EXPECT_EQ(T.Root->FOptimizeCost, S * R);
  }
  const int32_t Seven = IntCount(eoEQ, 7);
  ASSERT_GT(Seven, 0);
  {
    TTree T(Node(etBINARY, eoEQ, FieldNode(1), IntNode(7)));
    EXPECT_EQ(C->GetExpressionOptimizeLevel(T.Root, true), olFull);
    EXPECT_EQ(T.Root->FOptimizeCount, Seven);
    EXPECT_EQ(T.Root->FOptimizeCost, KeyCost(Seven, K));
    EXPECT_EQ(int(TDataCursorTestPeer::IndexPos(*C)), Before) << "the index position comes back";
  }
  {
    TTree T(Node(etBINARY, eoEQ, FieldNode(2), TextNode("AB")));
    EXPECT_EQ(C->GetExpressionOptimizeLevel(T.Root, true), olNone);
    EXPECT_EQ(T.Root->FOptimizeCount, R);
    EXPECT_EQ(T.Root->FOptimizeCost, S * R);
  }
  {
    TTree T(Node(etUNARY, eoNOT, Node(etBINARY, eoEQ, FieldNode(1), IntNode(7))));
    EXPECT_EQ(C->GetExpressionOptimizeLevel(T.Root, true), olPartial);
    EXPECT_EQ(T.Root->FOptimizeCount, Seven);
    EXPECT_EQ(T.Root->FOptimizeCost, KeyCost(Seven, K) + S * Seven);
  }
  {
    // OR of an indexed and an unindexed condition scans.
    TTree T(Node(etBINARY, eoOR, Node(etBINARY, eoEQ, FieldNode(1), IntNode(7)),
                 Node(etBINARY, eoEQ, FieldNode(2), TextNode("AB"))));
    EXPECT_EQ(C->GetExpressionOptimizeLevel(T.Root, true), olNone);
    EXPECT_EQ(T.Root->FOptimizeCost, S * R);
  }
  {
    // A wide range costs more than scanning the few records of an
    // equality: it is demoted to a scan of those.
    const int32_t Wide = IntCount(eoGT, -200);
    ASSERT_LT(int64_t(Seven) * S, KeyCost(Wide, K));
    TTree T(Node(etBINARY, eoAND, Node(etBINARY, eoEQ, FieldNode(1), IntNode(7)),
                 Node(etBINARY, eoGT, FieldNode(1), IntNode(-200))));
    EXPECT_EQ(C->GetExpressionOptimizeLevel(T.Root, true), olPartial);
    TExpToken* Range = T.Root->FRightExpToken;
    EXPECT_EQ(Range->FOptimizeLevel, olNone);
    EXPECT_EQ(Range->FOptimizeCount, Seven);
    EXPECT_EQ(Range->FOptimizeCost, Seven * S);
    EXPECT_EQ(T.Root->FOptimizeCount, Seven);
    EXPECT_EQ(T.Root->FOptimizeCost, KeyCost(Seven, K) + Seven * S);
  }
  {
    // BETWEEN takes the smaller of its two one-sided counts; IN sums.
    auto* B = new TExpToken;
    B->FTokenType = etEXTBINARY;
    B->FTokenOperator = eoBETWEEN;
    B->SetArgumentExpToken(0, FieldNode(1));
    B->SetArgumentExpToken(1, IntNode(-20));
    B->SetArgumentExpToken(2, IntNode(30));
    TTree T(B);
    EXPECT_EQ(C->GetExpressionOptimizeLevel(T.Root, true), olFull);
    EXPECT_EQ(T.Root->FOptimizeCount, std::min(IntCount(eoGE, -20), IntCount(eoLE, 30)));
    auto* I = new TExpToken;
    I->FTokenType = etEXTBINARY;
    I->FTokenOperator = eoIN;
    I->SetArgumentExpToken(0, FieldNode(1));
    I->SetArgumentExpToken(1, IntNode(7));
    I->SetArgumentExpToken(2, IntNode(8));
    TTree U(I);
    EXPECT_EQ(C->GetExpressionOptimizeLevel(U.Root, true), olFull);
    EXPECT_EQ(U.Root->FOptimizeCount, Seven + IntCount(eoEQ, 8));
  }
  delete C;
}

TEST_F(CursorOptimizeTest, AnIndexWithoutStatisticsCountsNothing) {
  MakeIDOnly(true);
  TDataCursor* C = NewCursor(Db, "g");
  TTree T(Node(etBINARY, eoAND, Node(etBINARY, eoGT, FieldNode(1), IntNode(-200)),
               Node(etBINARY, eoEQ, FieldNode(2), TextNode("AB"))));
  EXPECT_EQ(C->GetExpressionOptimizeLevel(T.Root, true), olPartial);
  EXPECT_EQ(T.Root->FLeftExpToken->FOptimizeCount, 0);
  EXPECT_EQ(T.Root->FLeftExpToken->FOptimizeCost, 0);
  EXPECT_EQ(T.Root->FLeftExpToken->FOptimizeLevel, olFull);
  EXPECT_EQ(T.Root->FOptimizeCount, 0);
  delete C;
}

TEST_F(CursorOptimizeTest, RewritingPutsTheBestConditionFirst) {
  MakeIDOnly(false);
  TDataCursor* C = NewCursor(Db, "g");
  // Name = 'AB' AND (Name = 'x' AND ID = 7): the indexed equality moves to
  // the front, without costs as with them.
  for (bool UseCosts : {false, true}) {
    TExpToken* Eq = Node(etBINARY, eoEQ, FieldNode(1), IntNode(7));
    TTree T(Node(etBINARY, eoAND, Node(etBINARY, eoEQ, FieldNode(2), TextNode("AB")),
                 Node(etBINARY, eoAND, Node(etBINARY, eoEQ, FieldNode(2), TextNode("x")), Eq)));
    C->GetExpressionOptimizeLevel(T.Root, UseCosts);
    EXPECT_TRUE(TDataCursor::RewriteExpression(T.Root, UseCosts));
    EXPECT_EQ(T.Root->FLeftExpToken, Eq) << UseCosts;
    EXPECT_EQ(Eq->FUpperExpToken, T.Root);
  }
  // Equal levels stay where they are.
  TExpToken* First = Node(etBINARY, eoEQ, FieldNode(1), IntNode(7));
  TTree T(Node(etBINARY, eoAND, First, Node(etBINARY, eoEQ, FieldNode(1), IntNode(8))));
  C->GetExpressionOptimizeLevel(T.Root, false);
  EXPECT_FALSE(TDataCursor::RewriteExpression(T.Root, false));
  EXPECT_EQ(T.Root->FLeftExpToken, First);
  delete C;
}

TEST(CursorOptimizeLevels, AndAndOrTables) {
  const TOptimizeLevel L[] = {olNone, olPartial, olFull};
  const TOptimizeLevel And[3][3] = {{olNone, olPartial, olPartial},
                                    {olPartial, olPartial, olPartial},
                                    {olPartial, olPartial, olFull}};
  const TOptimizeLevel Or[3][3] = {{olNone, olNone, olNone}, {olNone, olPartial, olPartial},
                                   {olNone, olPartial, olFull}};
  for (int A = 0; A < 3; ++A)
    for (int B = 0; B < 3; ++B) {
      EXPECT_EQ(TDataCursor::EvaluateAndOptimizeLevels(L[A], L[B]), And[A][B]);
      EXPECT_EQ(TDataCursor::EvaluateOrOptimizeLevels(L[A], L[B]), Or[A][B]);
    }
}

// -- Result sets ----------------------------------------------------------------------------------

bool CompareKeysAbove(TDataCursor& C, const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) {
  return C.CompareKeys(A.data(), B.data(), TDataCursorTestPeer::KeySize(C)) < 0;
}

class CursorResultTest : public CursorFilterTest {
protected:
  // Record numbers (bits) the brute-force predicate keeps.
  template <class TPredicate>
  std::vector<int32_t> Records(TPredicate&& Keep) const {
    std::vector<int32_t> Out;
    for (size_t I = 0; I < Rows.size(); ++I)
      if (Keep(Rows[I])) Out.push_back(int32_t(I + 1));
    return Out;
  }
  static std::vector<int32_t> Bits(const TDataBitmap& B) {
    std::vector<int32_t> Out;
    int32_t N = 0;
    while (B.NextBitSet(N)) Out.push_back(N);
    return Out;
  }
  static TDataBitmap Sized(int32_t Count) {
    TDataBitmap B;
    B.SetBitCount(Count);
    return B;
  }
};

TEST_F(CursorResultTest, IndexRangesMarkTheirRecords) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  for (const char* Index : {"ByID", "ByIDDesc"}) {
    C->SetIndexName(Index);
    struct TCase {
      TExpOperator Op;
      int32_t V;
    } Cases[] = {{eoEQ, 7}, {eoGT, 350}, {eoLE, -50}, {eoEQ, 1000}};
    for (const TCase& K : Cases) {
      std::vector<uint8_t> Low(MaxKeySize), High(MaxKeySize);
      Low[0] = 1;
      FlipIntegerBits(K.V, Low.data() + 1);
      C->BuildRangeFromConstant(K.Op, QORVEL_INTEGER, 4, 0, Low.data(), High.data(), false, false);
      TDataBitmap B = Sized(3000);
      C->NavigateIndexedRecords(Low.data(), High.data(), B);
      const auto Expected = Records([&](const TRow& R) {
        if (R.IntNull) return false;
        switch (K.Op) {
          case eoEQ: return R.Int == K.V;
          case eoGT: return R.Int > K.V;
          default: return R.Int <= K.V;
        }
      });
      EXPECT_EQ(Bits(B), Expected) << Index << " " << int(K.Op) << " " << K.V;
      EXPECT_EQ(C->CountIndexedRecords(Low.data(), High.data()), int32_t(Expected.size()));
      // Reversed bounds mark nothing.
      C->NavigateIndexedRecords(High.data(), Low.data(), B);
      if (CompareKeysAbove(*C, Low, High)) {
        EXPECT_TRUE(Bits(B).empty());
      }
    }
  }
  delete C;
}

struct TScanProbe {
  int Calls = 0;
  int ThrowAt = -1;
};

bool KeepMultiplesOfThree(void* ClientData, TDataCursor*, uint16_t, const uint8_t* Record, int32_t) {
  auto* P = static_cast<TScanProbe*>(ClientData);
  if (++P->Calls == P->ThrowAt) throw std::runtime_error("callback failed");
  int32_t V;
  std::memcpy(&V, Record + IntOffset + 1, 4);
  return Record[IntOffset] != 0 && V % 3 == 0;
}

TEST_F(CursorResultTest, RecordScansEvaluateCallbacksAndStopOnTheirErrors) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  C->SetIndexName("ByName");
  const uint8_t Before = TDataCursorTestPeer::IndexPos(*C);
  const auto Expected = Records([](const TRow& R) { return !R.IntNull && R.Int % 3 == 0; });
  // Every slot, giving up and retaking the read lock every few records.
  Session->FStrictChangeDetection = true;
  const uint16_t Locks = DataEngine()->FMaxReadLockCount;
  DataEngine()->FMaxReadLockCount = 40;
  TScanProbe Probe;
  TDataBitmap B = Sized(10);
  C->ReadLockTable();
  C->NavigateNonIndexedRecords(B, nullptr, eoNOTDEFINED, &Probe, KeepMultiplesOfThree);
  EXPECT_EQ(Bits(B), Expected);
  EXPECT_EQ(Probe.Calls, 3000);
  C->ReadUnlockTable();
  EXPECT_EQ(TDataCursorTestPeer::IndexPos(*C), Before);
  // Under an upper AND only the set bits are visited.
  TDataBitmap Given = Sized(3000);
  for (int32_t N = 1; N <= 3000; N += 2) Given.SetBit(N);
  Probe = {};
  C->ReadLockTable();
  C->NavigateNonIndexedRecords(Given, nullptr, eoAND, &Probe, KeepMultiplesOfThree);
  C->ReadUnlockTable();
  EXPECT_EQ(Probe.Calls, 1500);
  std::vector<int32_t> Odd;
  for (int32_t N : Expected)
    if (N % 2 == 1) Odd.push_back(N);
  EXPECT_EQ(Bits(Given), Odd);
  // A callback that raises stops the scan with its error; the cursor keeps
  // its index and scans again.
  Probe = {};
  Probe.ThrowAt = 500;
  C->ReadLockTable();
  EXPECT_THROW(C->NavigateNonIndexedRecords(B, nullptr, eoNOTDEFINED, &Probe, KeepMultiplesOfThree),
               std::runtime_error);
  EXPECT_EQ(TDataCursorTestPeer::IndexPos(*C), Before);
  Probe = {};
  C->NavigateNonIndexedRecords(B, nullptr, eoNOTDEFINED, &Probe, KeepMultiplesOfThree);
  EXPECT_EQ(Bits(B), Expected);
  DataEngine()->FMaxReadLockCount = Locks;
  Session->FStrictChangeDetection = false;
  delete C;
}

struct TChangingProbe {
  std::string DataFile;
  int Calls = 0;
  int ChangeAt = 0;
};

// Another process's write as the scan sees it: the data file's update
// stamp (its first four bytes) moves on.
bool KeepAndChangeOnce(void* ClientData, TDataCursor*, uint16_t, const uint8_t* Record, int32_t) {
  auto* P = static_cast<TChangingProbe*>(ClientData);
  if (++P->Calls == P->ChangeAt) {
    std::FILE* F = std::fopen(P->DataFile.c_str(), "r+b");
    if (F != nullptr) {
      uint32_t Stamp = 0;
      if (std::fread(&Stamp, 4, 1, F) == 1) {
        ++Stamp;
        std::fseek(F, 0, SEEK_SET);
        std::fwrite(&Stamp, 4, 1, F);
      }
      std::fclose(F);
    }
  }
  int32_t V;
  std::memcpy(&V, Record + IntOffset + 1, 4);
  return Record[IntOffset] != 0 && V % 3 == 0;
}

TEST_F(CursorResultTest, AScanThatFindsTheTableChangedStartsOver) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  const auto Expected = Records([](const TRow& R) { return !R.IntNull && R.Int % 3 == 0; });
  Session->FStrictChangeDetection = true;
  const uint16_t Locks = DataEngine()->FMaxReadLockCount;
  DataEngine()->FMaxReadLockCount = 40;
  TChangingProbe Probe{Dir + "f" + DataEngine()->FDataExtension, 0, 500};
  TDataBitmap B = Sized(3000);
  C->ReadLockTable();
  C->NavigateNonIndexedRecords(B, nullptr, eoNOTDEFINED, &Probe, KeepAndChangeOnce);
  C->ReadUnlockTable();
  EXPECT_GT(Probe.Calls, 3000) << "the scan started over";
  EXPECT_EQ(Bits(B), Expected);
  DataEngine()->FMaxReadLockCount = Locks;
  Session->FStrictChangeDetection = false;
  delete C;
}

// Runs Change at the Nth lock call made through the platform layer.
struct TLockHook {
  static inline TSysCalls Saved{};
  static inline int Calls = 0;
  static inline int ChangeAt = 0;
  static inline std::function<void()> Change;
  static int Lock(int Fd, int Cmd, struct flock* L) {
    if (++Calls == ChangeAt && Change) Change();
    return Saved.Lock(Fd, Cmd, L);
  }
};

// The scan that clears the bits of deleted records lets writers in as the
// filter scans do: it gives up and retakes the read lock every few records,
// and starts over when another process changed the table meanwhile (here
// it deleted a record the scan had passed).
TEST_F(CursorResultTest, TheDeletedRecordScanLetsWritersInAndStartsOverOnAChange) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  Session->FStrictChangeDetection = true;
  const uint16_t Locks = DataEngine()->FMaxReadLockCount;
  DataEngine()->FMaxReadLockCount = 40;
  const std::string DataFile = Dir + "f" + DataEngine()->FDataExtension;
  TDataFile& File = TDataCursorTestPeer::DataTable(*C)->DataFile();
  const long Status5 = long(File.GetHeaderSize()) + 4L * long(File.GetIOBlockSize());
  TLockHook::Saved = SysCalls;
  TLockHook::Calls = 0;
  TLockHook::ChangeAt = 20;
  TLockHook::Change = [&] {
    std::FILE* F = std::fopen(DataFile.c_str(), "r+b");
    if (F == nullptr) return;
    const uint8_t Deleted = 1;
    std::fseek(F, Status5, SEEK_SET);
    std::fwrite(&Deleted, 1, 1, F);
    uint32_t Stamp = 0;
    std::fseek(F, 0, SEEK_SET);
    if (std::fread(&Stamp, 4, 1, F) == 1) {
      ++Stamp;
      std::fseek(F, 0, SEEK_SET);
      std::fwrite(&Stamp, 4, 1, F);
    }
    std::fclose(F);
  };
  SysCalls.Lock = TLockHook::Lock;
  TDataBitmap B = Sized(3000);
  B.SetBits();
  C->ReadLockTable();
  C->NavigateNonDeletedRecords(B);
  C->ReadUnlockTable();
  SysCalls = TLockHook::Saved;
  TLockHook::Change = nullptr;
  EXPECT_GT(TLockHook::Calls, 40) << "the read lock was given up along the way";
  std::vector<int32_t> Expected;
  for (int32_t N = 1; N <= 3000; ++N)
    if (N != 5) Expected.push_back(N);
  EXPECT_EQ(Bits(B), Expected);
  DataEngine()->FMaxReadLockCount = Locks;
  Session->FStrictChangeDetection = false;
  delete C;
}

TEST_F(CursorResultTest, SelectiveFiltersGetSortedFilterKeys) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  // At most 1 % of 3000 slots: 30 records get a key list, 31 do not. The
  // lists in between grow and shrink over the entries of the last one, and
  // the bits at the ends of words and of the bitmap are found.
  const std::vector<std::vector<int32_t>> Sets = [] {
    std::vector<std::vector<int32_t>> S;
    for (int Count : {30, 12, 30}) {
      S.emplace_back();
      for (int32_t N = 1; N <= Count; ++N) S.back().push_back(N * 97);
    }
    S.push_back({1, 32, 33, 288, 289, 2999, 3000});
    S.emplace_back();
    for (int32_t N = 1; N <= 31; ++N) S.back().push_back(N * 97);
    return S;
  }();
  for (const char* Index : {"ByName", "ByIDDesc", "ByIDName"}) {
    for (const std::vector<int32_t>& Set : Sets) {
      SCOPED_TRACE(Index);
      C->SetIndexName(Index);
      TDataCursorTestPeer::FiltersInEffect(*C) = true;
      TDataCursorTestPeer::FilterBitmap(*C)->SetBitCount(3000);
      TDataCursorTestPeer::FilterBitmap(*C)->ClearBits();
      for (int32_t N : Set) TDataCursorTestPeer::FilterBitmap(*C)->SetBit(N);
      TDataCursorTestPeer::FilterRecordCount(*C) = int32_t(Set.size());
      C->RebuildFilterKeys();
      if (Set.size() <= 30) {
        ASSERT_EQ(TDataCursorTestPeer::FilterKeys(*C)->size(), Set.size());
        EXPECT_EQ(TDataCursorTestPeer::FilterKeyIndexPos(*C), TDataCursorTestPeer::IndexPos(*C));
        for (size_t I = 0; I < Set.size(); ++I) EXPECT_EQ((*TDataCursorTestPeer::FilterKeys(*C))[I]->Cursor, C);
        // Each entry holds this index's key and no more, also where it is
        // one the list of another index left.
        for (const auto& Entry : *TDataCursorTestPeer::FilterKeys(*C))
          EXPECT_EQ(Entry->KeySize, size_t(TDataCursorTestPeer::KeySize(*C)));
        for (size_t I = 1; I < Set.size(); ++I)
          EXPECT_LE(C->CompareFilterKeys(*(*TDataCursorTestPeer::FilterKeys(*C))[I - 1],
                                         *(*TDataCursorTestPeer::FilterKeys(*C))[I]),
                    0);
        // Every record of the set has its key in the list.
        for (int32_t N : Set) {
          TRecord* Record = nullptr;
          ASSERT_TRUE(TDataCursorTestPeer::DataTable(*C)->GetRecord(C, N, true, ReadAheadForward, Record));
          std::vector<uint8_t> Key(MaxKeySize);
          C->GetKeyValues(Record->Data(), Key.data());
          C->PutRecord(Record);
          int32_t Position = 0;
          EXPECT_TRUE(C->SearchFilterKeys(Key.data(), Position)) << "record " << N;
        }
      } else {
        EXPECT_TRUE(!TDataCursorTestPeer::FilterKeys(*C) || TDataCursorTestPeer::FilterKeys(*C)->empty());
      }
    }
  }
  // Physical order builds no list.
  C->InternalSetIndexPos(PhysicalIndexPos);
  TDataCursorTestPeer::FiltersInEffect(*C) = true;
  TDataCursorTestPeer::FilterRecordCount(*C) = 5;
  C->RebuildFilterKeys();
  EXPECT_TRUE(!TDataCursorTestPeer::FilterKeys(*C) || TDataCursorTestPeer::FilterKeys(*C)->empty());
  TDataCursorTestPeer::FiltersInEffect(*C) = false;
  delete C;
}

// -- Filter evaluation ------------------------------------------------------------------------------

bool VerifyFixtureField(void*, TExpToken* F) {
  if (SameExpressionText(F->FFieldName, "ID")) {
    F->FFieldNumber = 1;
    F->FDataType = QORVEL_INTEGER;
    F->SetDataSize(4);
    return true;
  }
  if (SameExpressionText(F->FFieldName, "Name")) {
    F->FFieldNumber = 2;
    F->FDataType = QORVEL_STRING;
    F->SetDataSize(11);
    return true;
  }
  return false;
}

TExpToken* ParseVerify(const std::string& Text) {
  TExpressionParser P(nullptr);
  P.FErrorCode = QORVEL_INVALIDFILTER;
  P.FErrorContext = "filter expression";
  P.SetExpression(Text, 1, 1);
  P.NextToken();
  TExpToken* T = P.ParseExpression1(TParseOptions{pmAllowExtPredicates});
  TExpressionVerifier V(nullptr);
  V.FErrorCode = QORVEL_INVALIDFILTER;
  V.FErrorContext = "filter expression";
  V.SetFieldCallback(nullptr, VerifyFixtureField);
  try {
    V.VerifyExpression(T, true, false);
  } catch (...) {
    FreeExpressionTokens(T);
    throw;
  }
  return T;
}

bool ReadFixtureField(void* Client, uint8_t* Record, TExpToken* F) {
  return static_cast<TDataCursor*>(Client)->EvaluateFilterFieldData(Record, F);
}
bool NoField(void*, uint8_t*, TExpToken*) { return true; }

class CursorEvaluationTest : public CursorResultTest {
protected:
  // The records the verified tree, evaluated record by record, keeps.
  std::vector<int32_t> BruteForce(TDataCursor& C, TExpToken* Tree) {
    std::vector<int32_t> Out;
    TDataTable* T = TDataCursorTestPeer::DataTable(C);
    for (int32_t N = 1; N <= T->GetPhysicalRecordsUsed(); ++N) {
      TRecord* R = nullptr;
      EXPECT_TRUE(T->GetRecord(nullptr, N, false, ReadAheadNone, R));
      EvaluateExpressionToken(Tree, R->Data(), &C, ReadFixtureField, uint32_t(TDataCursorTestPeer::LocaleID(C)));
      uint16_t V = 0;
      if (!Tree->FIsNull) std::memcpy(&V, Tree->Value(), 2);
      if (V != 0 && R->GetStatus() == 0) Out.push_back(N);
      T->PutRecord(R);
    }
    return Out;
  }
};

TEST_F(CursorEvaluationTest, FiltersSelectWhatARecordByRecordEvaluationSelects) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  const char* Filters[] = {
      "ID = 7", "ID > 350", "ID <= -50", "ID <> 7", "NOT (ID = 7)",
      "ID = 7 OR ID = 8", "ID > 0 AND ID < 20", "ID IN (1, 2, 3)", "ID NOT IN (1, 2)", "ID BETWEEN 10 AND 20",
      "ID NOT BETWEEN 10 AND 20", "Name = 'AB'", "Name = 'AB*'", "Name LIKE 'AB%'", "Name NOT LIKE 'AB%'",
      "Name LIKE '%b%'", "Name > 'AB'", "Name < 'AB'", "Name <= 'AC'", "ID < 5", "Name >= 'e'", "UPPER(Name) = 'AB'", "ID = 7 AND Name LIKE '%B%'",
      "ID > 100 OR Name = 'f'", "1 = 1", "1 = 2", "ID + 1 = 8", "NOT (Name LIKE 'A%') AND ID < 0",
      // Two bounds on one column are walked as one key range.
      "ID >= 10 AND ID <= 10", "ID > 20 AND ID < 10", "ID < 300 AND ID >= -50", "ID = 7 AND ID > 5",
      "Name >= 'AB' AND Name < 'AC'", "Name = 'AB*' AND Name > 'ABC'", "Name < 'B' AND Name <= 'AB'",
      // Record scans: ranges of a computed value, contains patterns.
      "ID + 0 BETWEEN 10 AND 20", "ID - 1 NOT BETWEEN -5 AND 300", "Name NOT LIKE '%B%'",
      "Name LIKE '%Zed%' OR Name LIKE '%\xE9%'", "Name LIKE '%ABZ%' AND ID + 0 BETWEEN -100 AND 0"};
  for (const char* Text : Filters) {
    SCOPED_TRACE(Text);
    TExpToken* Verified = nullptr;
    try {
      Verified = ParseVerify(Text);
    } catch (const EQORVELEngineError& E) {
      ADD_FAILURE() << E.ErrorMessage;
      continue;
    }
    TTree In(Verified);
    TExpToken* Prepared = BuildNextFilterExpression(
        In.Root, [&](TExpToken* T) { EvaluateExpressionToken(T, nullptr, C, NoField, 0); }, false, false);
    // The prepared tree is the condition as meant ('AB*' a prefix).
    const std::vector<int32_t> Expected = BruteForce(*C, Prepared);
    for (bool Costs : {false, true}) {
      auto* Copy = CopyExpressionTokens(Prepared);
      TFilter F(C, Text, Copy, true, false, Costs, nullptr, nullptr);
      F.FFilterBitmap->SetBitCount(3000);
      F.FFilterBitmap->SetBits();
      F.Update(eoNOTDEFINED);
      EXPECT_EQ(Bits(*F.FFilterBitmap), Expected) << "level " << int(F.FOptimizeLevel) << " costs " << Costs;
      // A scan binds the columns to the record layout for its own reads only.
      std::vector<const TExpToken*> Work{F.FFilterTokens};
      while (!Work.empty()) {
        const TExpToken* N = Work.back();
        Work.pop_back();
        if (N == nullptr) continue;
        EXPECT_EQ(N->FEvalFieldOwner, nullptr) << N->FFieldName;
        Work.insert(Work.end(), {N->FLeftExpToken, N->FRightExpToken});
        Work.insert(Work.end(), N->FArgumentExpTokens.begin(), N->FArgumentExpTokens.end());
      }
    }
    FreeExpressionTokens(Prepared);
  }
  delete C;
}

// A unique index on the text alone under a locale: its keys carry no tail
// after the text, so a strict bound must still leave the constant's own key
// out (first, last, middle and absent constants; both directions).
TEST_F(CursorEvaluationTest, StrictBoundsOnAUniqueTextIndexLeaveTheConstantOut) {
  Rows.clear();
  for (const char* W : {"A", "AB", "ABC", "AC", "Ab", "ab", "abc", "B", "b", "e", "f", "zed", "Zed"})
    Rows.push_back({false, int32_t(Rows.size()), W});
  for (int I = 0; I < 150; ++I) Rows.push_back({false, int32_t(Rows.size()), "w" + std::to_string(1000 + I * 7)});
  Locale = English;
  // One table per direction, so that the filters answer from that index.
  const struct {
    const char* Table;
    bool Descending;
  } Tables[] = {{"u", false}, {"ud", true}};
  const char* Constants[] = {"A", "AB", "Ab", "ab", "abc", "e", "w1049", "zed", "Zed", "ABQ", "0", "zzz"};
  for (const auto& Table : Tables) {
    SCOPED_TRACE(Table.Table);
    CreateTable(Db, Table.Table, {MakeIndex("ByNameU", {{2, Table.Descending}}, true)}, nullptr, English);
    Fill(Db, Table.Table, Rows, 16, 8);
    TDataCursor* C = NewCursor(Db, Table.Table);
    C->SetIndexName("ByNameU");
    for (const char* K : Constants) {
      for (TExpOperator Op : {eoGT, eoLT, eoNE, eoGE, eoLE}) {
        const TCondition Cond{Op, {}, K};
        EXPECT_EQ(Count(*C, Cond, false), BruteCount(Cond, false)) << "op " << int(Op) << " '" << K << "'";
      }
    }
    for (const std::string Text : {"Name > 'ab'", "Name < 'Ab'", "Name <> 'AB'", "Name > 'Zed'", "Name < 'A'",
                                   "Name NOT BETWEEN 'AB' AND 'e'", "Name > 'ABQ'", "Name > 'AB' AND Name < 'b'",
                                   "Name > 'w1049' AND Name < 'w1056'"}) {
      SCOPED_TRACE(Text);
      TTree In(ParseVerify(Text));
      TExpToken* Prepared = BuildNextFilterExpression(
          In.Root, [&](TExpToken* T) { EvaluateExpressionToken(T, nullptr, C, NoField, 0); }, false, false);
      const std::vector<int32_t> Expected = BruteForce(*C, Prepared);
      TFilter F(C, Text, Prepared, true, false, true, nullptr, nullptr);
      F.FFilterBitmap->SetBitCount(int32_t(Rows.size()));
      F.FFilterBitmap->SetBits();
      F.Update(eoNOTDEFINED);
      EXPECT_EQ(Bits(*F.FFilterBitmap), Expected) << "level " << int(F.FOptimizeLevel);
    }
    delete C;
  }
}

TEST_F(CursorEvaluationTest, WrittenAndDeletedRecordsKeepTheSetCurrent) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  C->SetIndexName("ByName");
  TTree In(ParseVerify("ID = 7"));
  TExpToken* Prepared = BuildNextFilterExpression(
      In.Root, [&](TExpToken* T) { EvaluateExpressionToken(T, nullptr, C, NoField, 0); }, false, false);
  const std::vector<int32_t> Sevens = BruteForce(*C, Prepared);
  ASSERT_GE(Sevens.size(), 2u);
  auto Filter = std::make_unique<TFilter>(C, "ID = 7", Prepared, true, false, true, nullptr, nullptr);
  Filter->Activate();
  TDataCursorTestPeer::Filters(*C).push_back(Filter.get());
  TDataCursorTestPeer::FiltersInEffect(*C) = true;
  C->UpdateAllFilters();
  C->RebuildFilterBitmap();
  C->RebuildFilterKeys();
  const int32_t Count = int32_t(Sevens.size());
  EXPECT_EQ(TDataCursorTestPeer::FilterRecordCount(*C), Count);
  ASSERT_TRUE(TDataCursorTestPeer::FilterKeys(*C));
  EXPECT_EQ(int32_t(TDataCursorTestPeer::FilterKeys(*C)->size()), Count);
  auto Read = [&](int32_t N) {
    TRecord* R = nullptr;
    EXPECT_TRUE(TDataCursorTestPeer::DataTable(*C)->GetRecord(nullptr, N, false, ReadAheadNone, R));
    std::vector<uint8_t> Data(R->Data(), R->Data() + TDataCursorTestPeer::RecordSize(*C));
    TDataCursorTestPeer::DataTable(*C)->PutRecord(R);
    return Data;
  };
  auto WithID = [](std::vector<uint8_t> Data, int32_t V) {
    Data[IntOffset] = 1;
    std::memcpy(Data.data() + IntOffset + 1, &V, 4);
    return Data;
  };
  // A record that starts matching gains its bit and its key.
  int32_t Other = 1;
  while (std::find(Sevens.begin(), Sevens.end(), Other) != Sevens.end()) ++Other;
  std::vector<uint8_t> Old = Read(Other), New = WithID(Old, 7);
  C->UpdateRecordInBitmap(Other, New.data());
  C->RebuildFilterBitmap();
  C->UpdateRecordFilterKey(Other, New.data(), Old.data());
  EXPECT_TRUE(TDataCursorTestPeer::FilterBitmap(*C)->BitSet(Other));
  EXPECT_EQ(TDataCursorTestPeer::FilterRecordCount(*C), Count + 1);
  EXPECT_EQ(int32_t(TDataCursorTestPeer::FilterKeys(*C)->size()), Count + 1);
  // One that stops matching loses both.
  const int32_t Match = Sevens[0];
  Old = Read(Match);
  New = WithID(Old, 8);
  C->UpdateRecordInBitmap(Match, New.data());
  C->RebuildFilterBitmap();
  C->UpdateRecordFilterKey(Match, New.data(), Old.data());
  EXPECT_FALSE(TDataCursorTestPeer::FilterBitmap(*C)->BitSet(Match));
  EXPECT_EQ(TDataCursorTestPeer::FilterRecordCount(*C), Count);
  EXPECT_EQ(int32_t(TDataCursorTestPeer::FilterKeys(*C)->size()), Count);
  for (size_t I = 1; I < TDataCursorTestPeer::FilterKeys(*C)->size(); ++I)
    EXPECT_LE(C->CompareFilterKeys(*(*TDataCursorTestPeer::FilterKeys(*C))[I - 1],
                                   *(*TDataCursorTestPeer::FilterKeys(*C))[I]),
              0);
  // A deleted record counts one less.
  const int32_t Gone = Sevens[1];
  Old = Read(Gone);
  C->DeleteRecordInBitmap(Gone);
  EXPECT_EQ(TDataCursorTestPeer::FilterRecordCount(*C), Count - 1);
  C->RebuildFilterBitmap();
  C->DeleteRecordFilterKey(Old.data());
  EXPECT_EQ(TDataCursorTestPeer::FilterRecordCount(*C), Count - 1);
  EXPECT_EQ(int32_t(TDataCursorTestPeer::FilterKeys(*C)->size()), Count - 1);
  // Verification runs every active filter; physical order takes all.
  EXPECT_TRUE(C->VerifyRecordInSet(Other, WithID(Read(Other), 7).data()));
  EXPECT_FALSE(C->VerifyRecordInSet(Other, WithID(Read(Other), 9).data()));
  C->InternalSetIndexPos(PhysicalIndexPos);
  EXPECT_TRUE(C->VerifyRecordInSet(Other, WithID(Read(Other), 9).data()));
  TDataCursorTestPeer::Filters(*C).clear();
  TDataCursorTestPeer::FiltersInEffect(*C) = false;
  C->FreeFilterKeys();
  Filter.reset();
  delete C;
}

bool RaiseOnFirstCall(void* ClientData, TDataCursor*, uint16_t, const uint8_t*, int32_t) {
  if (++*static_cast<int*>(ClientData) == 1) throw std::runtime_error("callback failed");
  return true;
}

// Selective filters walked in the order of the index that answers them
// take their sorted keys from that index. The list and the walk stay the
// set's through the cursor's own appends, modifies and deletes, and when
// another filter comes and goes (which rebuilds the list from the key
// range the filter was answered by, with records changed meanwhile).
TEST_F(CursorEvaluationTest, KeyListsReadFromTheAnsweringIndexFollowTheRecords) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  // The IDs the filter selects, from every record of the table, ascending.
  auto Expected = [&](const std::string& Text) {
    TTree In(ParseVerify(Text));
    TExpToken* Prepared = BuildNextFilterExpression(
        In.Root, [&](TExpToken* T) { EvaluateExpressionToken(T, nullptr, C, NoField, 0); }, false, false);
    const std::vector<int32_t> Records = BruteForce(*C, Prepared);
    FreeExpressionTokens(Prepared);
    std::vector<int32_t> IDs;
    for (int32_t N : Records) {
      TRecord* R = nullptr;
      EXPECT_TRUE(TDataCursorTestPeer::DataTable(*C)->GetRecord(nullptr, N, false, ReadAheadNone, R));
      int32_t V = 0;
      std::memcpy(&V, R->Data() + IntOffset + 1, 4);
      TDataCursorTestPeer::DataTable(*C)->PutRecord(R);
      IDs.push_back(V);
    }
    std::sort(IDs.begin(), IDs.end());
    return IDs;
  };
  auto Check = [&](const std::string& Text, bool Descending, const char* Step) {
    SCOPED_TRACE(Step);
    std::vector<int32_t> Want = Expected(Text);
    if (Descending) std::reverse(Want.begin(), Want.end());
    EXPECT_EQ(C->GetRecordCount(), int32_t(Want.size()));
    EXPECT_EQ(Walk(*C), Want);
    if (TDataCursorTestPeer::FilterKeys(*C) && !TDataCursorTestPeer::FilterKeys(*C)->empty()) {
      EXPECT_EQ(TDataCursorTestPeer::FilterKeys(*C)->size(), Want.size());
      for (size_t I = 1; I < TDataCursorTestPeer::FilterKeys(*C)->size(); ++I)
        EXPECT_LT(C->CompareFilterKeys(*(*TDataCursorTestPeer::FilterKeys(*C))[I - 1],
                                       *(*TDataCursorTestPeer::FilterKeys(*C))[I]),
                  0);
    }
  };
  const struct {
    const char* Text;
    bool Bounded;  // an index walk answers the whole condition or a term of its AND
  } Cases[] = {{"ID = 7", true},
               {"ID >= 10 AND ID <= 12", true},
               {"ID BETWEEN 10 AND 11", true},
               {"ID = 7 AND Name LIKE '%b%'", true},
               {"Name LIKE '%b%' AND ID BETWEEN 3 AND 6", true},
               {"ID IN (7, 8)", false},
               {"ID = 7 OR ID = 9", false}};
  for (const auto& Case : Cases) {
    for (const char* Index : {"ByID", "ByIDDesc"}) {
      SCOPED_TRACE(std::string(Case.Text) + " on " + Index);
      // Descending order is answered by another index: no bound applies.
      const bool Descending = std::string(Index) == "ByIDDesc";
      C->SetIndexName(Index);
      const std::string Text = Case.Text;
      int32_t H = 0;
      C->AddFilter(nullptr, &Text, nullptr, true, nullptr, false, true, false, false, H);
      C->ActivateFilter(H);
      TFilter* F = C->FindFilter(H);
      // The count (first in Check) builds a set left pending.
      Check(Text, Descending, "activated");
      if (!Descending) {
        EXPECT_EQ(F->FHasKeyBound, Case.Bounded);
        ASSERT_TRUE(TDataCursorTestPeer::FilterKeys(*C));
        EXPECT_FALSE(TDataCursorTestPeer::FilterKeys(*C)->empty());
      }
      // The cursor's own writes: a record that starts matching, one
      // appended that matches, one that stops matching, one deleted.
      const std::vector<int32_t> Before = Expected(Text);
      if (Descending || Before.empty()) {
        C->DropFilter(H);
        continue;
      }
      std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*C), 0);
      const int32_t Match = Before.front();
      C->SetToBegin();
      ASSERT_EQ(C->GetNextRecord(B.data()), 0);
      ASSERT_EQ(C->GetCurrentRecord(B.data(), true), 0);
      const int32_t Outside = 400;
      std::memcpy(B.data() + IntOffset + 1, &Outside, 4);
      C->ModifyRecord(B.data(), true, true, false);
      Check(Text, Descending, "one stops matching");
      std::vector<uint8_t> New(TDataCursorTestPeer::RecordSize(*C), 0);
      New[IntOffset] = 1;
      std::memcpy(New.data() + IntOffset + 1, &Match, 4);
      New[TextOffset] = 1;
      std::memcpy(New.data() + TextOffset + 1, "abc", 3);
      C->AppendRecord(New.data(), true, true, false, false, false);
      Check(Text, Descending, "one appended");
      C->SetToBegin();
      ASSERT_EQ(C->GetNextRecord(B.data()), 0);
      ASSERT_EQ(C->GetCurrentRecord(B.data(), false), 0);
      C->DeleteRecord(B.data(), true);
      Check(Text, Descending, "one deleted");
      // Another filter comes and goes: the list is rebuilt each time.
      const std::string Wide = "Name <> 'zzz' OR Name IS NULL";
      int32_t W = 0;
      C->AddFilter(nullptr, &Wide, nullptr, true, nullptr, false, true, false, false, W);
      C->ActivateFilter(W);
      C->DeactivateFilter(W);
      C->DropFilter(W);
      Check(Text, Descending, "after another filter");
      C->DropFilter(H);
    }
  }
  // An activation that fails after the bounded filter's walk leaves the
  // keys that walk collected unused. A write then makes them stale: the
  // list rebuilt when the failing filter goes must show the records as
  // they are now (one moved from the range's first key to its last).
  C->SetIndexName("ByID");
  const std::string Range = "ID >= 10 AND ID <= 12";
  int32_t H = 0, Once = 0, Calls = 0;
  C->AddFilter(nullptr, &Range, nullptr, true, nullptr, false, true, false, false, H);
  C->AddFilter(&Calls, nullptr, nullptr, false, RaiseOnFirstCall, false, true, false, false, Once);
  EXPECT_THROW(C->ActivateFilter(0), std::runtime_error);
  EXPECT_TRUE(C->FindFilter(H)->FBoundKeysFresh);
  std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*C), 0);
  C->SetToBegin();
  ASSERT_EQ(C->GetNextRecord(B.data()), 0);
  ASSERT_EQ(C->GetCurrentRecord(B.data(), true), 0);
  const int32_t Top = 12;
  std::memcpy(B.data() + IntOffset + 1, &Top, 4);
  C->ModifyRecord(B.data(), true, true, false);
  EXPECT_FALSE(C->FindFilter(H)->FBoundKeysFresh);
  C->DeactivateFilter(Once);
  Check(Range, false, "after a failed activation and a write");
  C->DropFilter(0);
  delete C;
}

// A set left pending by its activation shows the same records, counts,
// record numbers and positions as one built whole, through every kind of
// operation that reads it, interleaved with partial reads. Each script
// runs on two tables filled alike: one cursor has its set completed right
// after the activation (by the count), the other not.
TEST_F(CursorEvaluationTest, PendingSetsAnswerAsSetsBuiltWhole) {
  Make(0);
  CreateTable(Db, "g",
              {MakeIndex("ByID", {{1}}, false), MakeIndex("ByIDDesc", {{1, true}}, false),
               MakeIndex("ByName", {{2}}, false), MakeIndex("ByNameDesc", {{2, true}}, false),
               MakeIndex("ByNameCI", {{2}}, false, true), MakeIndex("ByIDName", {{1}, {2}}, false)},
              nullptr, 0);
  Fill(Db, "g", Rows, 16, 8);
  struct TSide {
    TDataCursor* C;
    TDataCursor* Writer;  // another cursor on the same table
  };
  TSide Lazy{NewCursor(Db, "f"), NewCursor(Db, "f")}, Whole{NewCursor(Db, "g"), NewCursor(Db, "g")};
  const struct {
    const char* Filter;
    const char* Index;  // empty: physical order
    bool Pending;  // left pending by some script (an empty scan is complete at once)
  } Cases[] = {{"Name LIKE '%b%'", "", true},
               {"Name NOT LIKE '%b%'", "", true},
               {"ID + 1 = 8", "", true},
               {"Name LIKE '%zzz%'", "", false},
               {"Name LIKE 'A%'", "", false},
               {"ID = 7", "", false},
               {"ID = 7", "ByID", true},
               {"ID >= 10 AND ID <= 12", "ByID", true},
               {"ID > 350", "ByID", true},
               {"ID > 20 AND ID < 10", "ByID", true},
               {"Name > 'e'", "ByName", true},
               {"Name >= 'AB' AND Name < 'AC'", "ByName", false},
               {"Name = 'AB*'", "ByName", true},
               {"ID > 350", "ByName", false},
               {"ID > 350 AND Name LIKE '%b%'", "ByID", false}};
  // f first, n next, p prior, c count, r record number, l last, b bookmark
  // there and back, j a record number, k locate, m modify, a append,
  // d delete, u modify leaving the set as it was, w another cursor's
  // write, o another filter for a while,
  // e the rest to the end. A leading M stands the cursor in the middle of
  // the table before the activation.
  const char* Scripts[] = {"fnncnpr", "fnlpc", "Mnpnc", "Mpc", "fnbnc", "fnmnnc", "fannc", "fndnc",
                           "fnwnnc",  "fnonc", "fjnc",  "knnc", "fnnnnnnnnnnpppc", "fe", "Mbe",
                           "fnunnc",  "funpe"};
  auto Id = [](const std::vector<uint8_t>& B) {
    int32_t V = 0;
    std::memcpy(&V, B.data() + IntOffset + 1, 4);
    return std::to_string(B[IntOffset]) + "/" + std::to_string(V);
  };
  auto Run = [&](TSide& S, const std::string& Filter, const std::string& Index, const std::string& Script,
                 bool Complete, bool* Pending) {
    TDataCursor& C = *S.C;
    std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(C), 0);
    std::string Log;
    auto Note = [&](const std::string& What) { Log += What + " "; };
    auto Current = [&] {
      const uint16_t Rc = C.GetCurrentRecord(B.data(), false);
      Note("cur" + std::to_string(Rc) + ":" + (Rc == 0 ? Id(B) : ""));
    };
    if (Index.empty())
      C.SetIndexPos(PhysicalIndexPos);
    else
      C.SetIndexName(Index);
    C.SetToBegin();
    if (Script[0] == 'M')
      for (int I = 0; I < 1500; ++I) C.GetNextRecord(B.data());
    int32_t H = 0;
    C.AddFilter(nullptr, &Filter, nullptr, true, nullptr, false, true, false, false, H);
    C.ActivateFilter(H);
    if (Pending != nullptr) *Pending = C.GetFilterSetPending();
    if (Complete) Note("n=" + std::to_string(C.GetRecordCount()));
    for (char Op : Script) {
      switch (Op) {
        case 'M': Current(); break;
        case 'f':
          C.SetToBegin();
          [[fallthrough]];
        case 'n': {
          const uint16_t Rc = C.GetNextRecord(B.data());
          Note("n" + std::to_string(Rc) + ":" + (Rc == 0 ? Id(B) : ""));
          break;
        }
        case 'p': {
          const uint16_t Rc = C.GetPriorRecord(B.data());
          Note("p" + std::to_string(Rc) + ":" + (Rc == 0 ? Id(B) : ""));
          break;
        }
        case 'c': Note("c" + std::to_string(C.GetRecordCount())); break;
        case 'r': Note("r" + std::to_string(C.GetRecordNumber())); break;
        case 'l': {
          C.SetToEnd();
          const uint16_t Rc = C.GetPriorRecord(B.data());
          Note("l" + std::to_string(Rc) + ":" + (Rc == 0 ? Id(B) : ""));
          break;
        }
        case 'b': {
          std::vector<uint8_t> Mark(MaxKeySize + 1, 0);
          C.GetBookmark(Mark.data());
          C.GetNextRecord(B.data());
          C.GetNextRecord(B.data());
          Note(std::string("b") + (C.SetToBookmark(Mark.data(), false, false) ? "1" : "0"));
          Current();
          break;
        }
        case 'j': Note(std::string("j") + (C.SetToRecordNumber(3) ? "1" : "0")); Current(); break;
        case 'k': {
          std::vector<uint8_t> Want(TDataCursorTestPeer::RecordSize(C), 0);
          Want[IntOffset] = 1;
          const int32_t V = 11;
          std::memcpy(Want.data() + IntOffset + 1, &V, 4);
          const uint16_t Fields[] = {1};
          Note(std::string("k") + (C.Locate(1, Fields, Want.data(), false, 0, B.data()) ? "1" : "0"));
          Current();
          break;
        }
        case 'm':
          if (C.GetCurrentRecord(B.data(), true) == 0) {
            const int32_t V = 999;
            std::memcpy(B.data() + IntOffset + 1, &V, 4);
            std::memcpy(B.data() + TextOffset + 1, "zz\0", 3);
            C.ModifyRecord(B.data(), true, true, false);
          }
          Current();
          break;
        case 'u':
          if (C.GetCurrentRecord(B.data(), true) == 0) {
            const int32_t V = 998;
            std::memcpy(B.data() + IntOffset + 1, &V, 4);
            std::memcpy(B.data() + TextOffset + 1, "zy\0", 3);
            C.ModifyRecord(B.data(), true, false, false);
          }
          Current();
          break;
        case 'a': {
          std::vector<uint8_t> New(TDataCursorTestPeer::RecordSize(C), 0);
          New[IntOffset] = 1;
          const int32_t V = 11;
          std::memcpy(New.data() + IntOffset + 1, &V, 4);
          New[TextOffset] = 1;
          std::memcpy(New.data() + TextOffset + 1, "ABb", 3);
          C.AppendRecord(New.data(), true, true, false, false, false);
          Current();
          break;
        }
        case 'd':
          if (C.GetCurrentRecord(B.data(), false) == 0) C.DeleteRecord(B.data(), true);
          Current();
          break;
        case 'w': {
          // Far ahead in physical order: a record made to match.
          TDataCursor& W = *S.Writer;
          W.SetIndexPos(PhysicalIndexPos);
          W.SetToEnd();
          std::vector<uint8_t> R(TDataCursorTestPeer::RecordSize(W), 0);
          for (int I = 0; I < 5; ++I) W.GetPriorRecord(R.data());
          if (W.GetCurrentRecord(R.data(), true) != 0) {
            ADD_FAILURE() << "no record to write";
            break;
          }
          const int32_t V = 11;
          std::memcpy(R.data() + IntOffset + 1, &V, 4);
          std::memcpy(R.data() + TextOffset + 1, "ABbb\0", 5);
          W.ModifyRecord(R.data(), true, true, false);
          break;
        }
        case 'o': {
          const std::string Other = "ID <> 3";
          int32_t O = 0;
          C.AddFilter(nullptr, &Other, nullptr, true, nullptr, false, true, false, false, O);
          C.ActivateFilter(O);
          Note("o" + std::to_string(C.GetRecordCount()));
          const uint16_t Rc = C.GetNextRecord(B.data());
          Note("n" + std::to_string(Rc) + ":" + (Rc == 0 ? Id(B) : ""));
          C.DropFilter(O);
          Current();
          break;
        }
        case 'e': {
          int32_t Steps = 0;
          std::string Ids;
          while (C.GetNextRecord(B.data()) == 0) {
            ++Steps;
            Ids += Id(B) + ",";
          }
          Note("e" + std::to_string(Steps) + "[" + Ids + "]");
          break;
        }
        default: ADD_FAILURE() << Op;
      }
    }
    Note("c" + std::to_string(C.GetRecordCount()));
    C.DropFilter(H);
    return Log;
  };
  TDataSession* Session = Lazy.C->GetDataSession();
  ASSERT_NE(Session, nullptr);
  const bool WasStrict = Session->FStrictChangeDetection;
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Filter) + " on '" + Case.Index + "'");
    bool AnyPending = false;
    for (const char* Script : Scripts) {
      // Strict change detection: operations take the table read lock.
      Session->FStrictChangeDetection = Script[0] == 'f' && std::strlen(Script) % 2 == 0;
      SCOPED_TRACE(std::string("script ") + Script);
      bool Pending = false;
      std::string Built = Run(Whole, Case.Filter, Case.Index, Script, true, nullptr);
      std::string Found = Run(Lazy, Case.Filter, Case.Index, Script, false, &Pending);
      AnyPending = AnyPending || Pending;
      // The whole side logged its count first.
      ASSERT_NE(Built.find(' '), std::string::npos);
      EXPECT_EQ(Found, Built.substr(Built.find(' ') + 1));
    }
    EXPECT_EQ(AnyPending, Case.Pending);
  }
  Session->FStrictChangeDetection = WasStrict;
  for (TSide* S : {&Lazy, &Whole}) {
    delete S->Writer;
    delete S->C;
  }
}

// Building a pending set reads records from the disk, which takes the
// table read lock on the way: a count asked for on its own and a write
// that builds the set first give it back, so that writes get in.
TEST_F(CursorEvaluationTest, BuildingAPendingSetLeavesTheTableUnlocked) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  TDataCursor* Writer = NewCursor(Db, "f");
  std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*C), 0);
  const std::string Text = "Name LIKE '%b%'";
  for (bool ByWrite : {false, true}) {
    SCOPED_TRACE(ByWrite ? "a write" : "a count");
    C->SetIndexPos(PhysicalIndexPos);
    int32_t H = 0;
    C->AddFilter(nullptr, &Text, nullptr, true, nullptr, false, true, false, false, H);
    C->ActivateFilter(H);
    ASSERT_TRUE(C->GetFilterSetPending());
    C->SetToBegin();
    ASSERT_EQ(C->GetNextRecord(B.data()), 0);
    C->FreeBuffers(false, false, false);
    if (ByWrite) {
      ASSERT_EQ(C->GetCurrentRecord(B.data(), true), 0);
      C->ModifyRecord(B.data(), true, true, false);
    } else {
      EXPECT_GT(C->GetRecordCount(), 0);
    }
    EXPECT_FALSE(C->GetFilterSetPending());
    Writer->SetToBegin();
    ASSERT_EQ(Writer->GetNextRecord(B.data()), 0);
    ASSERT_EQ(Writer->GetCurrentRecord(B.data(), true), 0);
    EXPECT_NO_THROW(Writer->ModifyRecord(B.data(), true, true, false));
    C->DropFilter(H);
  }
  delete Writer;
  delete C;
}

// Rating a filter counts the keys of its conditions' ranges; the cursor
// stays on its record whether a count walks the leaves (a few keys) or
// descends twice (many), on its own index or another.
TEST_F(CursorEvaluationTest, AddingAFilterLeavesTheCursorWhereItWas) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*C), 0), After(TDataCursorTestPeer::RecordSize(*C), 0);
  for (const char* Index : {"ByID", "ByName"}) {
    C->SetIndexName(Index);
    C->SetToBegin();
    for (int I = 0; I < 700; ++I) ASSERT_EQ(C->GetNextRecord(B.data()), 0);
    for (const std::string Text : {"ID = 7", "ID > 100", "ID >= -50 AND ID < 300", "Name > 'B'"}) {
      SCOPED_TRACE(std::string(Index) + ": " + Text);
      int32_t H = 0;
      C->AddFilter(nullptr, &Text, nullptr, true, nullptr, false, true, false, false, H);
      ASSERT_EQ(C->GetCurrentRecord(After.data(), false), 0);
      EXPECT_EQ(After, B);
      ASSERT_EQ(C->GetNextRecord(After.data()), 0);
      ASSERT_EQ(C->GetPriorRecord(After.data()), 0);
      EXPECT_EQ(After, B);
      C->DropFilter(H);
    }
  }
  delete C;
}

// -- The filter list ------------------------------------------------------------------------------

bool KeepAll(void*, TDataCursor*, uint16_t, const uint8_t*, int32_t) { return true; }

uint16_t ErrorOf(const std::function<void()>& Body, std::string* Message = nullptr) {
  try {
    Body();
  } catch (const EQORVELEngineError& E) {
    if (Message != nullptr) *Message = E.ErrorMessage;
    return E.ErrorCode;
  }
  return 0;
}

TEST_F(CursorEvaluationTest, TheListHoldsSixtyFourFiltersInOrder) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  std::vector<int32_t> Handles;
  for (int I = 0; I < 64; ++I) {
    int32_t H = 0;
    C->AddFilter(nullptr, nullptr, nullptr, false, KeepAll, I % 2 == 0, true, false, false, H);
    Handles.push_back(H);
  }
  EXPECT_EQ(Handles.front(), 1);
  EXPECT_EQ(Handles.back(), 64);
  int32_t H = 0;
  EXPECT_EQ(ErrorOf([&] { C->AddFilter(nullptr, nullptr, nullptr, false, KeepAll, false, true, false, false, H); }),
            QORVEL_INTERNALLIMIT);
  // A tree handed over is freed though the filter is refused (the leak
  // checker sees it otherwise).
  EXPECT_EQ(ErrorOf([&] {
              C->AddFilter(nullptr, nullptr, Node(etCOMPARE, eoEQ, FieldNode(1), IntNode(1)), true, nullptr, false,
                           true, false, false, H);
            }),
            QORVEL_INTERNALLIMIT);
  // Filters that build on earlier bitmaps stand behind those that do not.
  bool SeenExisting = false;
  for (TFilter* F : TDataCursorTestPeer::Filters(*C)) {
    if (F->FUseExistingBitmaps) SeenExisting = true;
    EXPECT_FALSE(SeenExisting && !F->FUseExistingBitmaps);
  }
  C->DropFilter(Handles[9]);
  C->AddFilter(nullptr, nullptr, nullptr, false, KeepAll, false, true, false, false, H);
  EXPECT_EQ(H, Handles[9]) << "the lowest free handle";
  EXPECT_EQ(ErrorOf([&] { C->FindFilter(200); }), QORVEL_NOSUCHFILTER);
  C->DropFilter(0);
  EXPECT_TRUE(TDataCursorTestPeer::Filters(*C).empty());
  delete C;
}

TEST_F(CursorEvaluationTest, BadFiltersFailWhenAdded) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  int32_t H = 0;
  std::string Message;
  const std::string Unknown = "Missing = 1", NotBoolean = "ID + 1", Aggregate = "SUM(ID) > 1",
                    Select = "ID IN (SELECT ID FROM f)";
  for (const std::string* Text : {&Unknown, &NotBoolean, &Aggregate, &Select}) {
    EXPECT_EQ(ErrorOf([&] { C->AddFilter(nullptr, Text, nullptr, true, nullptr, false, true, false, false, H); },
                      &Message),
              QORVEL_INVALIDFILTER)
        << *Text;
  }
  ErrorOf([&] { C->AddFilter(nullptr, &NotBoolean, nullptr, true, nullptr, false, true, false, false, H); },
          &Message);
  EXPECT_NE(Message.find("filter expression must be a boolean expression"), std::string::npos) << Message;
  ErrorOf([&] { C->AddFilter(nullptr, nullptr, nullptr, true, nullptr, false, true, false, false, H); }, &Message);
  EXPECT_NE(Message.find("invalid filter specified"), std::string::npos) << Message;
  EXPECT_TRUE(TDataCursorTestPeer::Filters(*C).empty());
  delete C;
}

// A failure of a filter's expression is a filter error of its table, whether
// the expression is checked or folded when the filter is added or evaluated
// on a record.
TEST_F(CursorEvaluationTest, ExpressionFailuresAreFilterErrorsOfTheTable) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*C), 0);
  const struct {
    const char* Text;
    const char* Message;
  } Cases[] = {
      {"REPEAT(Name, 4294967296) = 'x'", "REPEAT count must fit a 32-bit integer in filter expression"},
      {"1E308 * 1E308 > ID", "Floating point overflow"},
      {"ID * 1E308 * 1E308 > 1", "Floating point overflow"},
      {"LENGTH(REPEAT(Name, ID + 100000000)) > 1", "Expression result larger than 67108864 bytes"},
  };
  for (const auto& Case : Cases) {
    const std::string Text = Case.Text;
    int32_t H = 0;
    try {
      C->AddFilter(nullptr, &Text, nullptr, true, nullptr, false, true, false, false, H);
      C->ActivateFilter(H);
      C->SetToBegin();
      for (int I = 0; I < 3000 && C->GetNextRecord(B.data()) == 0; ++I) {
      }
      ADD_FAILURE() << Text;
    } catch (const EQORVELEngineError& E) {
      EXPECT_EQ(E.ErrorCode, QORVEL_INVALIDFILTER) << Text;
      EXPECT_EQ(E.ErrorTableName, "f") << Text;
      EXPECT_EQ(E.ErrorMessage.rfind(Case.Message, 0), 0u) << E.ErrorMessage;
      EXPECT_EQ(std::string(E.what()).rfind("QORVEL Engine Error # 10051 Filter error for the table 'f' - ", 0), 0u)
          << E.what();
    }
    if (H != 0) C->DropFilter(H);
  }
  delete C;
}

bool FailAt100(void* ClientData, TDataCursor*, uint16_t, const uint8_t*, int32_t) {
  if (++*static_cast<int*>(ClientData) == 100) throw std::runtime_error("callback failed");
  return true;
}

TEST_F(CursorEvaluationTest, ActiveFiltersShowTheirRecordsInIndexOrder) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  C->SetIndexName("ByID");
  const std::string Text = "ID > 10 AND ID < 15 AND Name LIKE '%b%'";
  TTree In(ParseVerify(Text));
  TExpToken* Prepared = BuildNextFilterExpression(
      In.Root, [&](TExpToken* T) { EvaluateExpressionToken(T, nullptr, C, NoField, 0); }, false, false);
  const std::vector<int32_t> Records = BruteForce(*C, Prepared);
  FreeExpressionTokens(Prepared);
  std::vector<int32_t> Expected;
  for (int32_t N : Records) Expected.push_back(Rows[size_t(N - 1)].Int);
  std::sort(Expected.begin(), Expected.end());
  int32_t H = 0;
  C->AddFilter(nullptr, &Text, nullptr, true, nullptr, false, true, false, false, H);
  C->ActivateFilter(H);
  EXPECT_EQ(C->GetRecordCount(), int32_t(Expected.size()));
  EXPECT_EQ(Walk(*C), Expected);
  EXPECT_EQ(C->GetFilterOptimizeLevel(), olPartial);
  // A callback that raises stops the activation with its error; the cursor
  // stays usable.
  int Calls = 0;
  int32_t Failing = 0;
  C->AddFilter(&Calls, nullptr, nullptr, false, FailAt100, false, true, false, false, Failing);
  EXPECT_THROW(C->ActivateFilter(Failing), std::runtime_error);
  C->DropFilter(Failing);
  C->ActivateFilter(H);
  EXPECT_EQ(Walk(*C), Expected);
  // Another index shows the same records in its own order.
  C->SetIndexName("ByIDDesc");
  EXPECT_EQ(C->GetRecordCount(), int32_t(Expected.size()));
  EXPECT_EQ(Walk(*C), std::vector<int32_t>(Expected.rbegin(), Expected.rend()));
  C->SetIndexName("ByID");
  C->DeactivateFilter(H);
  EXPECT_EQ(C->GetRecordCount(), 3000);
  // A constant that stands for an outer value is bound again on reset.
  int32_t Bound = 0;
  const std::string Seven = "ID = 7";
  C->AddFilter(nullptr, &Seven, nullptr, true, nullptr, false, true, false, false, Bound);
  C->ActivateFilter(Bound);
  const int32_t Sevens = C->GetRecordCount();
  TFilter* F = C->FindFilter(Bound);
  ASSERT_EQ(F->FFilterTokens->FRightExpToken->FTokenType, etCONST);
  TTree Outer(IntNode(8));
  Outer.Root->FDataType = QORVEL_INTEGER;
  F->FFilterTokens->FRightExpToken->FParamExpToken = Outer.Root;
  C->ResetFilter(Bound, nullptr, C, ReadFixtureField, 0);
  EXPECT_EQ(C->GetRecordCount(), BruteCount(TCondition{eoEQ, 8}, true));
  EXPECT_NE(C->GetRecordCount(), Sevens);
  F->FFilterTokens->FRightExpToken->FParamExpToken = nullptr;
  C->DropFilter(Bound);
  // In physical order filters stay in effect with the list empty.
  C->SetIndexPos(PhysicalIndexPos);
  C->DropFilter(0);
  EXPECT_TRUE(TDataCursorTestPeer::FiltersInEffect(*C));
  delete C;
}

// The range's sequence numbers follow the filters: activating, deactivating
// and dropping a filter recompute them, so that the range counts its own
// records again once no filter is in effect, also after a write made while
// one was (which set them to the whole table).
TEST_F(CursorEvaluationTest, FilterChangesRecomputeTheRange) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  C->SetIndexName("ByID");
  std::vector<uint8_t> Low(TDataCursorTestPeer::RecordSize(*C), 0), High(TDataCursorTestPeer::RecordSize(*C), 0),
      New(TDataCursorTestPeer::RecordSize(*C), 0);
  WriteRow(Low.data(), {false, 10, ""});
  WriteRow(High.data(), {false, 20, ""});
  C->SetRange(false, Low.data(), 1, High.data(), 1);
  const int32_t InRange = BruteCount(TCondition{eoBETWEEN, 10, {}, 0, 20}, true);
  ASSERT_EQ(C->GetRecordCount(), InRange);
  for (const bool Drop : {false, true}) {
    SCOPED_TRACE(Drop ? "dropped" : "deactivated");
    int32_t H = 0;
    C->AddFilter(nullptr, nullptr, nullptr, false, KeepAll, false, true, false, false, H);
    C->ActivateFilter(H);
    EXPECT_EQ(C->GetRecordCount(), InRange);
    WriteRow(New.data(), {false, 400, "w"});
    C->AppendRecord(New.data(), true, true, false, false, false);
    EXPECT_EQ(C->GetRecordCount(), InRange);
    if (Drop)
      C->DropFilter(H);
    else
      C->DeactivateFilter(H);
    EXPECT_EQ(C->GetRecordCount(), InRange);
    EXPECT_EQ(Walk(*C).size(), size_t(InRange));
  }
  delete C;
}

// Rating a new filter may walk other indexes; the next step from the
// record the cursor stood on still moves on to the record after it, in
// every order, with or without a filter already active.
TEST_F(CursorEvaluationTest, TheStepAfterAddingAFilterMovesOn) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  std::vector<uint8_t> Here(TDataCursorTestPeer::RecordSize(*C)), Next(TDataCursorTestPeer::RecordSize(*C)),
      Got(TDataCursorTestPeer::RecordSize(*C));
  for (const std::string Base : {"", "ID < 50"}) {
    for (const uint8_t Index : {uint8_t(0), uint8_t(1), uint8_t(3), PhysicalIndexPos}) {
      C->SetIndexPos(Index);
      int32_t BaseHandle = 0;
      if (!Base.empty()) {
        C->AddFilter(nullptr, &Base, nullptr, true, nullptr, false, true, false, false, BaseHandle);
        C->ActivateFilter(BaseHandle);
      }
      for (const int Steps : {16, 700}) {
        for (const std::string Text : {"ID = 7", "Name > 'B'", "Name = 'AB' AND ID < 0"}) {
          SCOPED_TRACE(Base + " / " + std::to_string(Index) + " / " + std::to_string(Steps) + ": " + Text);
          C->SetToBegin();
          for (int I = 0; I < Steps; ++I) ASSERT_EQ(C->GetNextRecord(Here.data()), 0);
          ASSERT_EQ(C->GetNextRecord(Next.data()), 0);
          C->SetToBegin();
          for (int I = 0; I < Steps; ++I) ASSERT_EQ(C->GetNextRecord(Got.data()), 0);
          int32_t H = 0;
          C->AddFilter(nullptr, &Text, nullptr, true, nullptr, false, true, false, false, H);
          ASSERT_EQ(C->GetNextRecord(Got.data()), 0);
          EXPECT_EQ(Got, Next);
          ASSERT_EQ(C->GetPriorRecord(Got.data()), 0);
          EXPECT_EQ(Got, Here);
          C->DropFilter(H);
        }
      }
      if (BaseHandle != 0) C->DropFilter(BaseHandle);
    }
  }
  delete C;
}

// A locate over fields that lead no index goes through a temporary filter:
// its conditions are answered from the indexes of their columns, so a miss
// reads no record (a pass over the records would read them all), and the
// filter is gone afterwards.
TEST_F(CursorEvaluationTest, AFilteredLocateIsAnsweredFromTheIndexes) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  C->SetIndexName("ByID");
  std::vector<uint8_t> Probe(TDataCursorTestPeer::RecordSize(*C), 0), Out(TDataCursorTestPeer::RecordSize(*C), 0);
  const uint16_t Fields[] = {2, 1};
  auto Reads = [&] {
    return TDataCursorTestPeer::DataTable(*C)->GetDataCacheHits() +
           TDataCursorTestPeer::DataTable(*C)->GetDataCacheMisses();
  };
  WriteRow(Probe.data(), {false, 7, "nothing"});
  const uint32_t Before = Reads();
  EXPECT_FALSE(C->Locate(2, Fields, Probe.data(), false, 0, Out.data()));
  EXPECT_LT(Reads() - Before, 50u);
  EXPECT_TRUE(TDataCursorTestPeer::Filters(*C).empty());
  // A hit stands on the first match of the current order; a case-insensitive
  // one and a prefix one find theirs too.
  const TRow* First = nullptr;
  for (const TRow& R : Rows)
    if (!R.TextNull && !R.IntNull && R.Text == "ABZZ" && (First == nullptr || R.Int < First->Int)) First = &R;
  ASSERT_NE(First, nullptr);
  WriteRow(Probe.data(), *First);
  EXPECT_TRUE(C->Locate(2, Fields, Probe.data(), false, 0, Out.data()));
  EXPECT_EQ(std::memcmp(Out.data() + IntOffset, Probe.data() + IntOffset, 5), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Out.data() + TextOffset + 1)), "ABZZ");
  WriteRow(Probe.data(), {false, First->Int, "abzz"});
  EXPECT_TRUE(C->Locate(2, Fields, Probe.data(), true, 0, Out.data()));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Out.data() + TextOffset + 1)), "ABZZ");
  // Under a range of another index: a prefix of the name, the first match
  // in the range's order.
  std::vector<uint8_t> Low(TDataCursorTestPeer::RecordSize(*C), 0), High(TDataCursorTestPeer::RecordSize(*C), 0);
  WriteRow(Low.data(), {false, 0, ""});
  WriteRow(High.data(), {false, 1000, ""});
  C->SetRange(false, Low.data(), 1, High.data(), 1);
  First = nullptr;
  for (const TRow& R : Rows)
    if (!R.TextNull && !R.IntNull && R.Int >= 0 && R.Text.compare(0, 3, "ABZ") == 0 &&
        (First == nullptr || R.Int < First->Int))
      First = &R;
  ASSERT_NE(First, nullptr);
  const uint16_t Name[] = {2};
  WriteRow(Probe.data(), {false, 0, "ABZ"});
  EXPECT_TRUE(C->Locate(1, Name, Probe.data(), false, 3, Out.data()));
  int32_t Id = 0;
  std::memcpy(&Id, Out.data() + IntOffset + 1, 4);
  EXPECT_EQ(Id, First->Int);
  EXPECT_TRUE(TDataCursorTestPeer::Filters(*C).empty());
  EXPECT_TRUE(TDataCursorTestPeer::RangeInEffect(*C));
  delete C;
}

// An IN list of many constants: rated and evaluated with every constant
// counted once, whatever the length of the list.
TEST_F(CursorEvaluationTest, LongInListsSelectTheirRecords) {
  Make(0);
  TDataCursor* C = NewCursor(Db, "f");
  // Every third value the table holds, among many it does not.
  std::string Text = "ID IN (";
  std::vector<bool> Listed(500, false);
  for (int32_t I = 0; I < 16000; ++I) {
    const bool Held = I < 500 && I % 3 == 0;
    const int32_t V = Held ? I - 100 : I * 3 + 1000;
    if (I != 0) Text += ", ";
    Text += std::to_string(V);
    if (Held) Listed[size_t(I)] = true;
  }
  Text += ")";
  int32_t Expected = 0;
  for (const TRow& R : Rows) Expected += !R.IntNull && Listed[size_t(R.Int + 100)] ? 1 : 0;
  ASSERT_GT(Expected, 0);
  int32_t H = 0;
  C->AddFilter(nullptr, &Text, nullptr, true, nullptr, false, true, false, false, H);
  TFilter* F = C->FindFilter(H);
  EXPECT_EQ(F->FOptimizeLevel, olFull);
  EXPECT_EQ(F->FFilterTokens->FOptimizeCount, Expected);
  C->ActivateFilter(H);
  EXPECT_EQ(C->GetRecordCount(), Expected);
  delete C;
}

}  // namespace
}  // namespace qorvel
