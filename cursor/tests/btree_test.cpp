// Keys, descents, page scans and positions over fixture B-trees of 1, 2 and
// 3 levels: unique, non-unique, descending, case-insensitive and locale
// keys, in index and physical order, and damaged trees.
#include <algorithm>
#include <cstring>
#include <memory>

#include "cursor/tests/cursorfixture.h"
#include "cursor/tests/cursorpeer.h"
#include "engine/comparisons.h"
#include "foundation/keys.h"

namespace qorvel {
namespace {

// Builds small B-trees through the table fixture, then drives a cursor over them and checks where
// it lands, which record it reads and which error it raises. The helpers here link the two sides:
// one writes key bytes by hand, one lets the cursor derive a key from a row, and one reads back
// the integer of the record under the cursor. Tests select an index before they build or compare
// keys, because key size, fields and direction come from the index the cursor stands on. Damage
// tests alter pages or definitions in place and put them back before the next check that needs an
// intact tree. The last test does without a table and checks the key comparator on made-up fields.
class CursorBTreeTest : public TCursorTest {
protected:
  // Writes the key by hand so that descents don't depend on the cursor's own key building. For 5
  // the bytes are 1, 0x80, 0, 0, 5 and then zeros, which fits a unique index on the one integer
  // field. The buffer has the largest key size, so a cursor reading its full key never runs past
  // it.
  std::vector<uint8_t> IntKey(int32_t V) {
    std::vector<uint8_t> K(MaxKeySize);
    K[0] = 1;
    FlipIntegerBits(V, K.data() + 1);
    return K;
  }
  // Refreshes first, because a move may leave the record buffer behind the position. The value
  // starts one byte into the field, after the null flag, and is copied out because that address
  // need not be aligned for an int32_t.
  static int32_t CurrentValue(TDataCursor& C) {
    C.RefreshCurrentRecord(DirectionNone);
    int32_t V;
    std::memcpy(&V, TDataCursorTestPeer::CurrentRecord(C)->Data() + IntOffset + 1, 4);
    return V;
  }
  // The key takes the form of the index that is active at the time of the call, so the index must
  // be selected first. The record starts as zeros, and the record ID is stamped in before the key
  // is derived because non-unique keys end with it.
  std::vector<uint8_t> KeyOf(TDataCursor& C, const TRow& Row, int32_t RecordID = 0) {
    std::vector<uint8_t> Record(TDataCursorTestPeer::RecordSize(C)), Key(MaxKeySize);
    WriteRow(Record.data(), Row);
    TDataCursor::PutRecordID(RecordID, Record.data());
    C.GetKeyValues(Record.data(), Key.data());
    return Key;
  }
};

// Levels is what the other three numbers must lead to. With 20 keys, 3 to a leaf and 3 children to
// a page there are 7 leaves, then 3 interior pages, then the root, which makes 3 levels. With 41,
// 4 and 2 the page counts are 11, 6, 3, 2 and 1, which makes 5.
struct TShape {
  int Count, Leaf, Fanout, Levels;
};

class CursorDescentTest : public CursorBTreeTest, public ::testing::WithParamInterface<TShape> {};

// The same checks run on each shape, so a root that is itself a leaf and a tree with several
// interior levels must behave alike. Keys are the numbers 1 to Count, so a key, its record number
// in index order and its stored value are all the same number.
TEST_P(CursorDescentTest, FindsEveryKeyRecordNumberAndEnd) {
  const TShape S = GetParam();
  CreateTable(Db, "t", {MakeIndex("ByID", {{1}}, true)});
  Fill(Db, "t", Numbers(S.Count), S.Leaf, S.Fanout);
  TDataCursor* C = NewCursor(Db, "t");
  C->SetIndexName("ByID");
  // Position 0 belongs to the automatic record-ID index, so the first index defined by the test
  // stands at 1.
  EXPECT_EQ(TDataCursorTestPeer::IndexPos(*C), 1);
  EXPECT_EQ(C->GetRecordCount(), S.Count);
  for (int32_t V = 1; V <= S.Count; ++V) {
    ASSERT_TRUE(C->FindIndexKey(IntKey(V).data(), false, false)) << V;
    // The level counter has to equal the height of the tree once the descent has reached a leaf.
    EXPECT_EQ(int(TDataCursorTestPeer::CurIndexLevel(*C)), S.Levels);
    EXPECT_EQ(C->GetRecordNumber(), V);
    EXPECT_EQ(CurrentValue(*C), V);
    // Jumps to the mirrored position, for example from 1 to 20 and from 2 to 19 among 20 keys.
    // This tests the descent by count separately from the descent by key, from near and far
    // starting points.
    C->GotoRecordNumber(S.Count + 1 - V);
    EXPECT_EQ(C->GetRecordNumber(), S.Count + 1 - V);
    EXPECT_EQ(CurrentValue(*C), S.Count + 1 - V);
  }
  // Missing keys: soft seek lands on the nearest key, or on the last with
  // EOF above every key; without it the position stays.
  C->FindIndexKey(IntKey(3).data(), false, false);
  EXPECT_FALSE(C->FindIndexKey(IntKey(S.Count + 5).data(), false, false));
  // The failed search without soft seek must leave the cursor on key 3, where the search before it
  // put it.
  EXPECT_EQ(C->GetRecordNumber(), 3);
  EXPECT_FALSE(C->FindIndexKey(IntKey(S.Count + 5).data(), true, false));
  EXPECT_TRUE(TDataCursorTestPeer::EOF_(*C));
  EXPECT_EQ(C->GetRecordNumber(), S.Count);
  // A negative key sorts below 1 because its sign bit is flipped: -4 is stored as 0x7FFFFFFC and 1
  // as 0x80000001. The soft seek therefore lands on the first key, and that is an ordinary
  // position with neither end flag set.
  EXPECT_FALSE(C->FindIndexKey(IntKey(-4).data(), true, false));
  EXPECT_FALSE(TDataCursorTestPeer::EOF_(*C) || TDataCursorTestPeer::BOF(*C));
  EXPECT_EQ(C->GetRecordNumber(), 1);
  C->GotoRecordNumber(0);
  EXPECT_TRUE(TDataCursorTestPeer::BOF(*C));
  C->GotoRecordNumber(S.Count + 1);
  EXPECT_TRUE(TDataCursorTestPeer::EOF_(*C));
  // Unlike GotoRecordNumber, this call reports a number outside the index through its result.
  EXPECT_FALSE(C->SetToRecordNumber(S.Count + 1));
  EXPECT_TRUE(C->SetToRecordNumber(S.Count));

  std::vector<int32_t> Ascending;
  for (int I = 1; I <= S.Count; ++I) Ascending.push_back(I);
  EXPECT_EQ(Walk(*C), Ascending);
  // Backwards from the end, and a skip past the end from the last but one.
  C->SetToEnd();
  EXPECT_TRUE(TDataCursorTestPeer::EOF_(*C));
  std::vector<int32_t> Back;
  // The value is read before the step because SetToEnd leaves the cursor on the last record even
  // though EOF is set. BOF appears only when a step fails to leave the first key, so that key is
  // collected once and the loop then ends.
  for (;;) {
    Back.push_back(CurrentValue(*C));
    C->SkipIndexKeys(-1);
    if (TDataCursorTestPeer::BOF(*C)) break;
  }
  EXPECT_EQ(Back, std::vector<int32_t>(Ascending.rbegin(), Ascending.rend()));
  C->GotoRecordNumber(S.Count - 1);
  C->SkipIndexKeys(5);
  EXPECT_TRUE(TDataCursorTestPeer::EOF_(*C));
  // Only one of the five steps was possible, so the cursor stays on the last key and EOF records
  // the overrun.
  EXPECT_EQ(C->GetRecordNumber(), S.Count);
  C->SkipIndexKeys(0);
  EXPECT_EQ(C->GetRecordNumber(), S.Count);
  // Exactly as many steps as there are keys before the last one, for example 19 back from 20.
  // Landing on the first key is not an overrun, so BOF must stay clear.
  C->SkipIndexKeys(-(S.Count - 1));
  EXPECT_EQ(C->GetRecordNumber(), 1);
  EXPECT_FALSE(TDataCursorTestPeer::BOF(*C));
  // Key statistics add up through the whole tree.
  EXPECT_TRUE(C->VerifyNextIndexPage(C->GetRootPageNumber(), nullptr, S.Count));
  // The same intact tree fails against a total that is one too high, which shows that the expected
  // count is really compared.
  EXPECT_FALSE(C->VerifyNextIndexPage(C->GetRootPageNumber(), nullptr, S.Count + 1));
  for (int32_t V = 1; V <= S.Count; ++V) {
    C->FindIndexKey(IntKey(V).data(), false, false);
    EXPECT_TRUE(C->VerifyIndexKey(IntKey(V).data(), C->GetPhysicalRecordNumber()));
    // The key exists but belongs to another record, so the check must cover the pair and not the
    // key alone.
    EXPECT_FALSE(C->VerifyIndexKey(IntKey(V).data(), C->GetPhysicalRecordNumber() + 1));
  }
  delete C;
}

INSTANTIATE_TEST_SUITE_P(Levels, CursorDescentTest,
                         ::testing::Values(TShape{3, 3, 3, 1}, TShape{9, 3, 3, 2}, TShape{20, 3, 3, 3},
                                           TShape{41, 4, 2, 5}),
                         [](const ::testing::TestParamInfo<TShape>& Info) {
                           // Test names within a suite must be unique, so each shape added to the
                           // list needs a level count of its own or a different naming rule.
                           return std::to_string(Info.param.Levels) + "Levels";
                         });

// No rows are filled in, so there is nothing for even a soft seek to land on. BOF and EOF are both
// set in that state, and each kind of move must keep them so instead of raising an error.
TEST_F(CursorBTreeTest, AnEmptyIndexHasNoPosition) {
  CreateTable(Db, "t", {MakeIndex("ByID", {{1}}, true)});
  TDataCursor* C = NewCursor(Db, "t");
  C->SetIndexName("ByID");
  EXPECT_FALSE(C->FindIndexKey(IntKey(1).data(), true, false));
  EXPECT_TRUE(TDataCursorTestPeer::BOF(*C) && TDataCursorTestPeer::EOF_(*C));
  bool Restart = true;
  EXPECT_FALSE(C->FindFilterKey(IntKey(1).data(), Restart));
  C->GotoRecordNumber(1);
  EXPECT_TRUE(TDataCursorTestPeer::BOF(*C) && TDataCursorTestPeer::EOF_(*C));
  C->GotoFirstIndexPosition();
  EXPECT_TRUE(TDataCursorTestPeer::BOF(*C) && TDataCursorTestPeer::EOF_(*C));
  EXPECT_EQ(C->GetRecordNumber(), 0);
  EXPECT_EQ(C->GetRecordCount(), 0);
  delete C;
}

// The bytes of a key of one integer field, unique or with the record ID
// after it, and of the automatic record-ID index: the flag (0 and no value
// for a null), the value with its sign bit flipped, big-endian.
TEST_F(CursorBTreeTest, KeysOfOneIntegerFieldHoldTheFlagValueAndRecordID) {
  CreateTable(Db, "t", {MakeIndex("Unique", {{1}}, true), MakeIndex("Dups", {{1, true}}, false)});
  TDataCursor* C = NewCursor(Db, "t");
  struct TCase {
    uint8_t Pos;
    TRow Row;
    int32_t RecordID;
    std::vector<uint8_t> Bytes;
  };
  // Positions 0 and 1 give 5-byte keys, and position 2 adds four bytes of record ID to make 9. The
  // value -2 is 0xFFFFFFFE and becomes 0x7FFFFFFE, which sorts below 1 at 0x80000001 in plain byte
  // order. The null rows carry a nonzero integer on purpose: it must not show up in the key.
  const std::vector<TCase> Cases = {
      {0, {false, 5}, 0x01020304, {1, 0x81, 0x02, 0x03, 0x04}},
      {1, {false, 1}, 9, {1, 0x80, 0, 0, 1}},
      {1, {false, -2}, 9, {1, 0x7F, 0xFF, 0xFF, 0xFE}},
      {1, {true, 7}, 9, {0, 0, 0, 0, 0}},
      {2, {false, 0x10}, 3, {1, 0x80, 0, 0, 0x10, 0x80, 0, 0, 3}},
      {2, {true, 0x10}, -1, {0, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(testing::Message() << int(Case.Pos) << " " << Case.Row.Int);
    C->InternalSetIndexPos(Case.Pos);
    // Stops here on a wrong size, because the comparison below cuts the key at that size.
    ASSERT_EQ(TDataCursorTestPeer::KeySize(*C), Case.Bytes.size());
    std::vector<uint8_t> Key = KeyOf(*C, Case.Row, Case.RecordID);
    EXPECT_EQ(std::vector<uint8_t>(Key.begin(), Key.begin() + TDataCursorTestPeer::KeySize(*C)), Case.Bytes);
    // Nothing past the key is written.
    EXPECT_EQ(std::count(Key.begin() + TDataCursorTestPeer::KeySize(*C), Key.end(), 0),
              ptrdiff_t(Key.size() - TDataCursorTestPeer::KeySize(*C)));
  }
  delete C;
}

TEST_F(CursorBTreeTest, KeysOfOneTextFieldHoldTheFlagTextAndRecordID) {
  CreateTable(Db, "t",
              {MakeIndex("Unique", {{2}}, true), MakeIndex("Dups", {{2, true}}, false),
               MakeIndex("Cased", {{2}}, false, true)});
  TDataCursor* C = NewCursor(Db, "t");
  const std::vector<uint8_t> Id9 = {0x80, 0, 0, 9};
  // Twelve bytes are the flag and the 11 bytes of the text field, padded with zeros after the
  // text. The bytes passed as After follow the full field, not the end of the text, so the record
  // ID has a fixed place in the key.
  const auto Text = [](const std::string& T, const std::vector<uint8_t>& After = {}) {
    std::vector<uint8_t> K(12, 0);
    K[0] = 1;
    std::memcpy(K.data() + 1, T.data(), T.size());
    K.insert(K.end(), After.begin(), After.end());
    return K;
  };
  struct TCase {
    uint8_t Pos;
    TRow Row;
    std::vector<uint8_t> Bytes;
  };
  const std::vector<TCase> Cases = {
      {1, {false, 0, "abc"}, Text("abc")},
      {1, {false, 0, ""}, Text("")},
      {2, {false, 0, "abc"}, Text("abc", Id9)},
      {2, {false, 0, "", true}, [&] {
         // A null text has flag 0 and an all-zero field, which sets it apart from the empty text,
         // whose flag is 1. The record ID still follows.
         std::vector<uint8_t> K(12, 0);
         K.insert(K.end(), Id9.begin(), Id9.end());
         return K;
       }()},
      {3, {false, 0, "abc"}, Text("ABC", Id9)},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(testing::Message() << int(Case.Pos) << " '" << Case.Row.Text << "'");
    C->InternalSetIndexPos(Case.Pos);
    ASSERT_EQ(TDataCursorTestPeer::KeySize(*C), Case.Bytes.size());
    // Stale bytes in the key buffer are all overwritten.
    std::vector<uint8_t> Record(TDataCursorTestPeer::RecordSize(*C)), Key(MaxKeySize, 0xEE);
    WriteRow(Record.data(), Case.Row);
    // Fills the field behind the terminator with junk, for example 7 bytes of 'z' after "abc" and
    // its zero byte. The key must be padded with zeros instead of copying that junk, or two equal
    // texts could get different keys.
    std::memset(Record.data() + TextOffset + 1 + Case.Row.Text.size() + 1, 'z', 10 - Case.Row.Text.size());
    TDataCursor::PutRecordID(9, Record.data());
    C->GetKeyValues(Record.data(), Key.data());
    EXPECT_EQ(std::vector<uint8_t>(Key.begin(), Key.begin() + TDataCursorTestPeer::KeySize(*C)), Case.Bytes);
    // The buffer was filled with 0xEE, so finding that value in all bytes past the key shows that
    // nothing was written there.
    EXPECT_EQ(std::count(Key.begin() + TDataCursorTestPeer::KeySize(*C), Key.end(), 0xEE),
              ptrdiff_t(Key.size() - TDataCursorTestPeer::KeySize(*C)));
  }
  // A text that fills its field without an end takes the whole field.
  C->InternalSetIndexPos(2);
  std::vector<uint8_t> Record(TDataCursorTestPeer::RecordSize(*C)), Key(MaxKeySize);
  Record[TextOffset] = 1;
  // All 11 bytes of the field are filled, so there is no terminator for the key builder to find.
  // It has to stop at the field's size and put the record ID right after it.
  std::memset(Record.data() + TextOffset + 1, 'q', 11);
  TDataCursor::PutRecordID(9, Record.data());
  C->GetKeyValues(Record.data(), Key.data());
  std::vector<uint8_t> Full(12, 'q');
  Full[0] = 1;
  Full.insert(Full.end(), Id9.begin(), Id9.end());
  EXPECT_EQ(std::vector<uint8_t>(Key.begin(), Key.begin() + TDataCursorTestPeer::KeySize(*C)), Full);
  delete C;
}

TEST_F(CursorBTreeTest, KeysOrderByDescendingFieldsCaseAndLocale) {
  CreateTable(Db, "t",
              {MakeIndex("Down", {{1, true}}, false), MakeIndex("Name", {{2}}, true, true),
               MakeIndex("Both", {{2}, {1, true}}, true)});
  TDataCursor* C = NewCursor(Db, "t");
  // Selects the index before building the keys, since KeyOf and the key size both depend on it.
  // The record IDs default to the same value, so non-unique keys differ only in their fields
  // unless a test passes other IDs.
  auto Compare = [&](uint8_t Pos, const TRow& A, const TRow& B, int32_t IdA = 1, int32_t IdB = 1) {
    C->InternalSetIndexPos(Pos);
    return C->CompareKeys(KeyOf(*C, A, IdA).data(), KeyOf(*C, B, IdB).data(), TDataCursorTestPeer::KeySize(*C));
  };
  C->InternalSetIndexPos(0);
  EXPECT_EQ(Compare(0, {}, {}, 1, 2), -1);  // the automatic primary index: by record ID
  EXPECT_EQ(Compare(1, {false, 2}, {false, 1}), -1);
  EXPECT_EQ(Compare(1, {false, -5}, {false, 3}), 1);
  EXPECT_EQ(Compare(1, {true, 0}, {false, -100}), 1);   // null after values when descending
  EXPECT_EQ(Compare(1, {false, 7}, {false, 7}, 3, 9), -1);  // record IDs ascend whatever the direction
  EXPECT_EQ(Compare(2, {false, 0, "abc"}, {false, 0, "ABC"}), 0);
  EXPECT_EQ(Compare(2, {false, 0, "", true}, {false, 0, "a"}), -1);  // null first when ascending
  EXPECT_EQ(Compare(3, {false, 1, "b"}, {false, 2, "B"}), 1);
  EXPECT_EQ(Compare(3, {false, 1, "a"}, {false, 2, "b"}), -1);
  // Partial keys compare only their first bytes.
  C->InternalSetIndexPos(3);
  // Twelve bytes cover the flag and the text, so the differing integers behind them are not looked
  // at.
  EXPECT_EQ(C->CompareKeys(KeyOf(*C, {false, 1, "same"}).data(), KeyOf(*C, {false, 2, "same"}).data(), 12), 0);
  delete C;

  // With this locale "apple" comes before "Banana". Plain byte order would put 'B' (0x42) before
  // 'a' (0x61), so the expected -1 can only come from a linguistic comparison.
  CreateTable(Db, "en", {MakeIndex("Name", {{2}}, true)}, nullptr, 0x0409);
  TDataCursor* E = NewCursor(Db, "en");
  E->InternalSetIndexPos(1);
  EXPECT_EQ(E->CompareKeys(KeyOf(*E, {false, 0, "apple"}).data(), KeyOf(*E, {false, 0, "Banana"}).data(),
                           TDataCursorTestPeer::KeySize(*E)),
            -1);
  {
    // The engine's comparison of filter keys is the owning cursor's.
    const auto Size = size_t(TDataCursorTestPeer::KeySize(*E));
    auto Apple = std::make_unique<TFilterKeyBuffer>(Size), Banana = std::make_unique<TFilterKeyBuffer>(Size);
    const auto A = KeyOf(*E, {false, 0, "apple"}), B = KeyOf(*E, {false, 0, "Banana"});
    std::memcpy(Apple->KeyBuffer, A.data(), size_t(TDataCursorTestPeer::KeySize(*E)));
    std::memcpy(Banana->KeyBuffer, B.data(), size_t(TDataCursorTestPeer::KeySize(*E)));
    // Each buffer points to the cursor whose index gives its bytes a meaning, and it must be set
    // before the two are compared.
    Apple->Cursor = Banana->Cursor = E;
    EXPECT_EQ(CompareFilterKeys(*Apple, *Banana), -1);
    EXPECT_EQ(CompareFilterKeys(*Banana, *Apple), 1);
    EXPECT_EQ(CompareFilterKeys(*Apple, *Apple), 0);
  }
  // Without a locale the same two texts fall back to byte order, so the result turns to 1. The
  // index is left and entered again so that the switch takes place with the new locale already
  // set.
  TDataCursorTestPeer::LocaleID(*E) = 0;
  E->InternalSetIndexPos(0);
  E->InternalSetIndexPos(1);
  EXPECT_EQ(E->CompareKeys(KeyOf(*E, {false, 0, "apple"}).data(), KeyOf(*E, {false, 0, "Banana"}).data(),
                           TDataCursorTestPeer::KeySize(*E)),
            1);
  delete E;
}

// Keys of byte fields with descending ones among them compare by runs of one
// direction: the order is the field walk's for whole and partial keys, at
// every run boundary, nulls and record IDs included.
TEST_F(CursorBTreeTest, DescendingKeysCompareAsTheirFieldsDo) {
  CreateTable(Db, "t",
              {MakeIndex("TextDown", {{2, true}, {1}}, false), MakeIndex("BothDown", {{1, true}, {2, true}}, false),
               MakeIndex("IntDown", {{2}, {1, true}}, true)});
  TDataCursor* C = NewCursor(Db, "t");
  // The rows tie on the text but differ in the integer, hold a null in either field, or have one
  // text as the start of another. The bytes 0x7f and 0xff after "b" tell an unsigned byte
  // comparison from a signed one.
  const std::vector<TRow> Rows = {{false, 0, "b"},      {false, 1, "b"},  {false, -1, "b"}, {true, 0, "b"},
                                  {false, 0, "", true}, {false, 0, "ba"}, {false, 0, "a"},  {false, 7, "b\x7f"},
                                  {false, 7, "b\xff"}};
  for (uint8_t Pos = 1; Pos <= 3; ++Pos) {
    C->InternalSetIndexPos(Pos);
    for (size_t A = 0; A < Rows.size(); ++A)
      for (size_t B = 0; B < Rows.size(); ++B)
        for (const int32_t IdB : {1, 2, 256}) {
          // The first key always has record ID 2, so the second one's ID is lower, equal or
          // higher. ID 256 differs from 2 in more than the last byte. The index at position 3 is
          // unique, so its keys hold no ID and the three rounds are the same there.
          const auto KeyA = KeyOf(*C, Rows[A], 2), KeyB = KeyOf(*C, Rows[B], IdB);
          // Tries each length from 0 up to the whole key, so the cut also falls inside fields and
          // between a flag and its value. At length 0 both comparisons must agree as well.
          for (uint16_t Length = 0; Length <= TDataCursorTestPeer::KeySize(*C); ++Length)
            ASSERT_EQ(C->CompareKeys(KeyA.data(), KeyB.data(), Length),
                      C->CompareFieldKeys(KeyA.data(), KeyB.data(), Length))
                << int(Pos) << ' ' << A << ' ' << B << ' ' << IdB << ' ' << Length;
        }
  }
  delete C;
}

// The key information a switch leaves is that of the index switched to,
// whatever index came before: keys of two fields, one field and none, and
// a damaged definition between them.
TEST_F(CursorBTreeTest, EverySwitchShowsTheKeyInformationOfItsIndex) {
  CreateTable(Db, "t",
              {MakeIndex("Both", {{2}, {1, true}}, true), MakeIndex("Name", {{2}}, true, true),
               MakeIndex("Down", {{1, true}}, false)});
  TDataCursor* C = NewCursor(Db, "t");
  TDataTable* T = TDataCursorTestPeer::DataTable(*C);
  // Switches the cursor and compares what it exposes with the table's own definition, so the
  // expected values are not repeated by hand. In physical order there is no definition, and Count
  // stays 0 so that the loop at the end covers all slots.
  const auto Expect = [&](uint8_t Pos) {
    SCOPED_TRACE(int(Pos));
    C->InternalSetIndexPos(Pos);
    size_t Count = 0;
    if (Pos == PhysicalIndexPos) {
      EXPECT_EQ(TDataCursorTestPeer::IndexName(*C), "");
      EXPECT_EQ(TDataCursorTestPeer::KeySize(*C), 0);
      EXPECT_FALSE(TDataCursorTestPeer::KeyUnique(*C) || TDataCursorTestPeer::KeyCaseInsensitive(*C));
    } else {
      const TIndexDefinition& D = T->GetIndexDefinition(Pos);
      Count = D.KeyFieldCount;
      EXPECT_EQ(TDataCursorTestPeer::IndexName(*C), D.IndexName.Str());
      EXPECT_EQ(TDataCursorTestPeer::KeySize(*C), uint16_t(D.KeySize));
      EXPECT_EQ(TDataCursorTestPeer::KeyUnique(*C), D.KeyUnique != 0);
      EXPECT_EQ(TDataCursorTestPeer::KeyCaseInsensitive(*C), D.KeyCaseInsensitive != 0);
      for (size_t I = 0; I < Count; ++I) {
        EXPECT_EQ(TDataCursorTestPeer::KeyFields(*C)[I], uint16_t(D.KeyFields[I]));
        EXPECT_EQ(TDataCursorTestPeer::KeyDescendingFields(*C)[I], D.KeyDescendingFields[I] != 0);
        EXPECT_EQ(TDataCursorTestPeer::KeyFieldDefinitions(*C)[I],
                  T->GetFieldDefinitionByNumber(uint16_t(D.KeyFields[I])));
      }
    }
    EXPECT_EQ(TDataCursorTestPeer::KeyFieldCount(*C), Count);
    // The slots behind the last key field must be empty. After a switch from a two-field index to
    // a one-field index, a leftover second field would otherwise look like part of the new key.
    for (size_t I = Count; I < MaxKeyFields; ++I)
      ASSERT_TRUE(TDataCursorTestPeer::KeyFields(*C)[I] == 0 &&
                  TDataCursorTestPeer::KeyFieldDefinitions(*C)[I] == nullptr &&
                  !TDataCursorTestPeer::KeyDescendingFields(*C)[I])
          << I;
  };
  // The order matters: two fields, then one, then none, and back to two. Each switch to a shorter
  // key must clear slots, and each switch to a longer one must fill them again.
  Expect(1);
  Expect(2);
  Expect(3);
  Expect(PhysicalIndexPos);
  Expect(1);
  Expect(0);
  Expect(1);

  // A key field the table does not have: the switch fails, and the next one
  // shows its own index alone.
  TIndexDefinition& Damaged = T->GetIndexDefinition(3);
  // The reference leads to the table's live definition, so the change takes effect at the next
  // switch. The old number is kept so that the index can be restored and checked at the end.
  const uint16_t Saved = Damaged.KeyFields[0];
  Damaged.KeyFields[0] = 999;
  EXPECT_EQ(ErrorOf([&] { C->InternalSetIndexPos(3); }), QORVEL_INDEXCORRUPT);
  Expect(2);
  // Fails a second time, now coming from a good index, and is followed by a switch to physical
  // order. No key information from the failed attempt may remain there.
  EXPECT_EQ(ErrorOf([&] { C->InternalSetIndexPos(3); }), QORVEL_INDEXCORRUPT);
  Expect(PhysicalIndexPos);
  Damaged.KeyFields[0] = Saved;
  Expect(3);
  delete C;
}

// A switch shows each index as its definition and its fields stand now,
// however they changed since the cursor last stood on it: an index dropped
// (the later one moves down into its slot), one added, a key field
// renumbered. The keys a switch leaves compare as their fields do.
TEST_F(CursorBTreeTest, ASwitchSeesWhatChangedSinceTheCursorLastStoodOnTheIndex) {
  CreateTable(Db, "t",
              {MakeIndex("Both", {{2}, {1, true}}, true), MakeIndex("Name", {{2}}, true, true),
               MakeIndex("Down", {{1, true}}, false)});
  TDataCursor* C = NewCursor(Db, "t", true);
  TDataTable* T = TDataCursorTestPeer::DataTable(*C);
  // Holds texts that differ only in case, a null integer and an empty text, so that case folding,
  // null order and descending order all matter in the comparisons below.
  const std::vector<TRow> Rows = {{false, 5, "b"}, {false, -5, "B"}, {true, 0, "a"}, {false, 7, ""}};
  // Goes to position 0 first so that each call is a real switch and not a request for the index
  // the cursor already stands on. The definition is read only after the switch, from the table as
  // it is at that moment.
  const auto Expect = [&](uint8_t Pos, const std::string& Name) {
    SCOPED_TRACE(Name);
    C->InternalSetIndexPos(0);
    C->InternalSetIndexPos(Pos);
    const TIndexDefinition& D = T->GetIndexDefinition(Pos);
    const size_t Count = D.KeyFieldCount;
    EXPECT_EQ(TDataCursorTestPeer::IndexName(*C), Name);
    EXPECT_EQ(TDataCursorTestPeer::KeySize(*C), uint16_t(D.KeySize));
    EXPECT_EQ(TDataCursorTestPeer::KeyUnique(*C), D.KeyUnique != 0);
    EXPECT_EQ(TDataCursorTestPeer::KeyCaseInsensitive(*C), D.KeyCaseInsensitive != 0);
    ASSERT_EQ(TDataCursorTestPeer::KeyFieldCount(*C), Count);
    for (size_t I = 0; I < Count; ++I) {
      EXPECT_EQ(TDataCursorTestPeer::KeyFields(*C)[I], uint16_t(D.KeyFields[I]));
      EXPECT_EQ(TDataCursorTestPeer::KeyDescendingFields(*C)[I], D.KeyDescendingFields[I] != 0);
      EXPECT_EQ(TDataCursorTestPeer::KeyFieldDefinitions(*C)[I],
                T->GetFieldDefinitionByNumber(uint16_t(D.KeyFields[I])));
    }
    for (size_t I = Count; I < MaxKeyFields; ++I)
      ASSERT_TRUE(TDataCursorTestPeer::KeyFields(*C)[I] == 0 &&
                  TDataCursorTestPeer::KeyFieldDefinitions(*C)[I] == nullptr &&
                  !TDataCursorTestPeer::KeyDescendingFields(*C)[I])
          << I;
    for (const TRow& A : Rows)
      for (const TRow& B : Rows) {
        // The record IDs differ, so non-unique keys never tie completely, while keys of the unique
        // indexes can, as with "b" and "B" if only the text counts.
        const auto KeyA = KeyOf(*C, A, 1), KeyB = KeyOf(*C, B, 2);
        ASSERT_EQ(C->CompareKeys(KeyA.data(), KeyB.data(), TDataCursorTestPeer::KeySize(*C)),
                  C->CompareFieldKeys(KeyA.data(), KeyB.data(), TDataCursorTestPeer::KeySize(*C)))
            << A.Int << ' ' << B.Int;
      }
  };
  Expect(1, "Both");
  Expect(2, "Name");
  Expect(3, "Down");

  C->DeleteIndex("Name");
  // "Down" has moved from position 3 to 2, where the cursor had last seen "Name". Anything
  // remembered by position alone would show the wrong name, direction and case rule here.
  Expect(2, "Down");
  TIndexDefinition Later = MakeIndex("Later", {{1}, {2, true}}, false);
  C->AddSecondaryIndex(Later, false, false, false);
  Expect(3, "Later");
  Expect(2, "Down");

  // The text field renumbered (as a restructure does): the keys over it no
  // longer find their field, and find it again once it is back.
  for (const uint16_t Number : {uint16_t(9), uint16_t(2)}) {
    // Works on a copy of the definition and writes it back through the table. The first round
    // gives the text field number 9, so the key fields that name number 2 find nothing. The second
    // round restores 2 and leaves the loop before the error checks.
    TFieldDefinition Field = *T->GetFieldDefinitionByPos(2);
    Field.FieldNum = Number;
    T->UpdateFieldDefinitionByPos(2, Field);
    if (Number == 2) break;
    C->InternalSetIndexPos(0);
    // "Both" at position 1 and "Later" at 3 use the text field and must fail, although the cursor
    // has already stood on both. "Down" uses only the integer and is not affected.
    EXPECT_EQ(ErrorOf([&] { C->InternalSetIndexPos(1); }), QORVEL_INDEXCORRUPT);
    C->InternalSetIndexPos(0);
    EXPECT_EQ(ErrorOf([&] { C->InternalSetIndexPos(3); }), QORVEL_INDEXCORRUPT);
  }
  Expect(1, "Both");
  Expect(3, "Later");
  delete C;
}

TEST_F(CursorBTreeTest, DescendingAndNonUniqueIndexesWalkInTheirOrder) {
  CreateTable(Db, "t", {MakeIndex("Down", {{1, true}}, false), MakeIndex("Name", {{2}}, false, true)});
  Fill(Db, "t",
       {{false, 3, "b"}, {true, 0, "A"}, {false, 1, "a"}, {false, 2, "B"}, {false, 5, "c"}, {false, 4, "b"}}, 2, 2);
  TDataCursor* C = NewCursor(Db, "t");
  C->SetIndexName("Down");
  // The row with the null integer reads as 0 and comes last, because a descending field puts nulls
  // after the values.
  EXPECT_EQ(Walk(*C), (std::vector<int32_t>{5, 4, 3, 2, 1, 0}));
  // The index was created as "Name", so this also shows that index names are found regardless of
  // case.
  C->SetIndexName("name");
  EXPECT_EQ(Walk(*C), (std::vector<int32_t>{0, 1, 3, 2, 4, 5}));  // A a b B b c: upper-cased, then by record ID
  // Two records with the key "B": the exact search ignores the record ID,
  // the full key finds only the record whose ID it holds.
  std::vector<uint8_t> B = KeyOf(*C, {false, 0, "b"}, 4);
  // Record 4 is the row with "B", so this key exists in full, and the lower-case "b" it was built
  // from has been upper-cased. All three searches must find it.
  EXPECT_TRUE(C->FindExactIndexKey(B.data()));
  EXPECT_TRUE(C->SearchIndexKeys(B.data()));
  EXPECT_TRUE(C->CheckForKeyViolation(B.data()));
  // Record 2 holds "A", so no entry joins the key "B" with ID 2. The full search fails, while the
  // exact search still finds the text.
  std::vector<uint8_t> Other = KeyOf(*C, {false, 0, "b"}, 2);
  EXPECT_FALSE(C->SearchIndexKeys(Other.data()));
  EXPECT_TRUE(C->FindExactIndexKey(Other.data()));
  delete C;
}

TEST_F(CursorBTreeTest, PhysicalOrderWalksLiveRecordsByNumber) {
  CreateTable(Db, "t", {MakeIndex("ByID", {{1}}, true)});
  Fill(Db, "t", Numbers(20));
  TDataCursor* C = NewCursor(Db, "t");
  // Physical order uses no index, so positions are record numbers and a bookmark takes four bytes
  // instead of a whole key.
  C->SetIndexPos(PhysicalIndexPos);
  EXPECT_TRUE(C->GetIsPhysicalNavigation());
  EXPECT_EQ(C->GetBookmarkSize(), 4);
  EXPECT_EQ(C->GetRecordCount(), 20);
  std::vector<int32_t> Expected;
  // Records are numbered in the order they were filled in, so the expected walk is the order of
  // the rows and not that of their values.
  for (const TRow& R : Numbers(20)) Expected.push_back(R.Int);
  EXPECT_EQ(Walk(*C), Expected);
  C->GotoRecordNumber(4);
  EXPECT_EQ(C->GetPhysicalRecordNumber(), 4);
  C->GotoRecordNumber(21);
  EXPECT_TRUE(TDataCursorTestPeer::EOF_(*C));
  C->GotoPhysicalRecordNumber(99);
  // Unlike GotoRecordNumber, which sets EOF at 21, this call moves a number outside the table to
  // the nearest record: 99 becomes 20 and -3 becomes 1.
  EXPECT_EQ(C->GetPhysicalRecordNumber(), 20);
  C->GotoPhysicalRecordNumber(-3);
  EXPECT_EQ(C->GetPhysicalRecordNumber(), 1);
  EXPECT_EQ(CurrentValue(*C), 1);
  C->SetIndexName("ByID");
  EXPECT_EQ(C->GetBookmarkSize(), TDataCursorTestPeer::KeySize(*C));
  EXPECT_EQ(C->GetRecordCount(), 20);
  // Back in the index the cursor stands on the record it stood on.
  EXPECT_EQ(C->GetPhysicalRecordNumber(), 1);
  EXPECT_EQ(CurrentValue(*C), 1);
  EXPECT_EQ(ErrorOf([&] { C->SetIndexName("Nothing"); }), QORVEL_INVALIDINDEXNAME);
  delete C;
}

TEST_F(CursorBTreeTest, DamagedTreesRaiseTheIndexCorruptionError) {
  CreateTable(Db, "t", {MakeIndex("ByID", {{1}}, true)});
  Fill(Db, "t", Numbers(20));
  TDataCursor* C = NewCursor(Db, "t", true);
  C->SetIndexName("ByID");
  TDataTable* T = TDataCursorTestPeer::DataTable(*C);
  TPage* Root = nullptr;
  // The pages are changed in place while this test holds them, so the cursor's descents meet the
  // damage directly. Each page taken here must be handed back with PutPage once its contents are
  // restored.
  ASSERT_TRUE(T->GetPage(nullptr, 1, C->GetRootPageNumber(), Root));
  // In a page above the leaves an entry's record number is the number of its child page, so
  // overwriting entry 1 redirects descents for the lowest keys.
  const int32_t Interior = Root->GetRecordNumber(1);
  const int32_t Saved = Interior;
  // A child beyond the file.
  Root->SetRecordNumber(1, T->GetPhysicalPagesUsed() + 5);
  EXPECT_EQ(ErrorOf([&] { C->FindIndexKey(IntKey(1).data(), true, false); }), QORVEL_INDEXCORRUPT);
  // A child that is the root again.
  Root->SetRecordNumber(1, C->GetRootPageNumber());
  EXPECT_EQ(ErrorOf([&] { C->FindIndexKey(IntKey(1).data(), true, false); }), QORVEL_INDEXCORRUPT);
  Root->SetRecordNumber(1, Saved);
  // An interior page that names itself: the level limit ends the descent.
  TPage* Inner = nullptr;
  ASSERT_TRUE(T->GetPage(nullptr, 1, Interior, Inner));
  // The self-reference below needs a level between root and leaf, so the test stops if the filled
  // tree is too low to have one.
  ASSERT_EQ(Inner->GetPageType(), PageTypeInterior);
  const int32_t Leaf = Inner->GetRecordNumber(1);
  Inner->SetRecordNumber(1, Interior);
  EXPECT_EQ(ErrorOf([&] { C->FindIndexKey(IntKey(1).data(), true, false); }), QORVEL_INDEXCORRUPT);
  EXPECT_EQ(ErrorOf([&] { C->GotoFirstIndexPosition(); }), QORVEL_INDEXCORRUPT);
  // Verification reports the damage through its result, whereas the descents above raise an error.
  EXPECT_FALSE(C->VerifyNextIndexPage(C->GetRootPageNumber(), nullptr, 20));
  Inner->SetRecordNumber(1, Leaf);
  T->PutPage(Inner);
  T->PutPage(Root);
  EXPECT_TRUE(C->FindIndexKey(IntKey(1).data(), true, false));
  // A leaf whose right neighbour is no leaf: every attempt to step over
  // looks like a change under the cursor, so the step gives up.
  ASSERT_TRUE(C->FindIndexKey(IntKey(3).data(), false, false));
  // Key 3 has to be the last entry of its leaf. Otherwise a skip of one would stay on the page and
  // never follow the link that is about to be changed.
  ASSERT_EQ(CurrentValue(*C), 3);
  TPage* First = nullptr;
  ASSERT_TRUE(T->GetPage(nullptr, 1, TDataCursorTestPeer::CurrentPage(*C)->Number(), First));
  const int32_t Right = First->GetRightNumber();
  First->SetRightNumber(C->GetRootPageNumber());
  EXPECT_EQ(ErrorOf([&] { C->SkipIndexKeys(1); }), QORVEL_INDEXCORRUPT);
  // Restores the link before the page is handed back. The search and the skip from 3 to 4 then
  // show that the earlier failure left the cursor usable.
  First->SetRightNumber(Right);
  T->PutPage(First);
  ASSERT_TRUE(C->FindIndexKey(IntKey(3).data(), false, false));
  C->SkipIndexKeys(1);
  EXPECT_EQ(CurrentValue(*C), 4);
  // A root of the wrong type.
  T->SetRootPageNumber(1, Leaf);
  // The root number now leads to a leaf page below the root, whose type is not one a root may
  // have. This change is not undone, so it has to stay the last check.
  EXPECT_EQ(ErrorOf([&] { C->GotoLastIndexPosition(); }), QORVEL_INDEXCORRUPT);
  delete C;
}

TEST_F(CursorBTreeTest, PageScansChooseTheirEntries) {
  CreateTable(Db, "t", {MakeIndex("ByID", {{1}}, true)});
  TDataCursor* C = NewCursor(Db, "t");
  C->SetIndexName("ByID");
  // The page stands alone and is filled by hand, so the scans are tested on known entries without
  // any descent. Entries are counted from 1 and hold the keys 10, 20, 30 and 40.
  std::unique_ptr<TPage> P = C->CreatePage();
  P->SetPageType(PageTypeRootLeaf);
  // Three consecutive record numbers and then a gap, which is where a sequential run has to stop.
  const int32_t Records[4] = {7, 8, 9, 12};
  int32_t K = 0;
  for (int I = 0; I < 4; ++I) {
    P->InsertKey(IntKey(10 * (I + 1)).data(), K);
    P->SetRecordNumber(K, Records[I]);
  }
  // From entry 1 the run is 7, 8, 9 and ends before 12, giving 3. The second call is cut off by
  // its limit of 2, the third runs back from 9 to 7, and the last has no entry after it and counts
  // itself.
  EXPECT_EQ(C->CountSequentialRecords(P.get(), 10, DirectionForward, 1), 3);
  EXPECT_EQ(C->CountSequentialRecords(P.get(), 2, DirectionForward, 1), 2);
  EXPECT_EQ(C->CountSequentialRecords(P.get(), 10, DirectionBackward, 3), 3);
  EXPECT_EQ(C->CountSequentialRecords(P.get(), 10, DirectionForward, 4), 1);
  struct TCase {
    int32_t Key;
    bool Soft;
    int32_t Search, Find;
    bool Found;
  };
  // Key 25 lies between entries 2 and 3. The plain scans stay on 2, the last key not above it, and
  // only the soft seek moves on to 3. Key 45 has no later entry, so even the soft seek stays on 4,
  // and key 5 gives entry 1 although that key is greater.
  for (const TCase& Case : {TCase{5, false, 1, 1, false}, TCase{45, false, 4, 4, false}, TCase{45, true, 4, 4, false},
                            TCase{25, false, 2, 2, false}, TCase{25, true, 2, 3, false},
                            TCase{30, true, 3, 3, true}}) {
    // Sequence starts at 1 for the first entry of the page and grows by one per entry on a leaf,
    // so it must end equal to the entry that was found.
    int32_t Entry = 0, Sequence = 1;
    EXPECT_EQ(C->SearchScan(P.get(), IntKey(Case.Key).data(), Entry, TDataCursorTestPeer::KeySize(*C)), Case.Found);
    EXPECT_EQ(Entry, Case.Search) << Case.Key;
    EXPECT_EQ(C->FindScan(P.get(), IntKey(Case.Key).data(), Sequence, Entry, Case.Soft), Case.Found);
    EXPECT_EQ(Entry, Case.Find) << Case.Key << " " << Case.Soft;
    EXPECT_EQ(Sequence, Case.Find);
  }
  // The range scan without soft seek stays on entry 1 when it is already
  // above the key.
  int32_t Entry = 0, Sequence = 1;
  std::vector<uint8_t> End = IntKey(1000);
  EXPECT_FALSE(C->FindRangeScan(P.get(), IntKey(5).data(), End.data(), Sequence, Entry, false));
  EXPECT_EQ(Entry, 1);
  std::unique_ptr<TPage> Empty = C->CreatePage();
  // A search expects at least one entry, so an empty page is reported as corruption.
  EXPECT_EQ(ErrorOf([&] { C->SearchScan(Empty.get(), IntKey(1).data(), Entry, TDataCursorTestPeer::KeySize(*C)); }),
            QORVEL_INDEXCORRUPT);
  EXPECT_EQ(ErrorOf([&] { C->RaiseKeyViolationError(); }), QORVEL_KEYVIOL);
  EXPECT_EQ(DataEngine()->FLastErrorIndexName, "ByID");
  C->SetIndexPos(0);
  EXPECT_EQ(ErrorOf([&] { C->RaiseKeyViolationError(); }), QORVEL_KEYVIOL);
  // The automatic index is reported to the user under this name.
  EXPECT_EQ(DataEngine()->FLastErrorIndexName, "Primary");
  delete C;
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

TEST_F(CursorBTreeTest, ARangeBoundsDescentsStepsAndEnds) {
  CreateTable(Db, "t", {MakeIndex("ByID", {{1}}, true)});
  Fill(Db, "t", Numbers(20));
  TDataCursor* C = NewCursor(Db, "t");
  C->SetIndexName("ByID");
  // The range of keys 5 to 10, as the range code sets it up.
  std::memcpy(TDataCursorTestPeer::BeginBuffer(*C).data(), IntKey(5).data(), TDataCursorTestPeer::KeySize(*C));
  // Both bounds are copied at the key size of the current index, so the index must be selected
  // before the range is set.
  std::memcpy(TDataCursorTestPeer::EndBuffer(*C).data(), IntKey(10).data(), TDataCursorTestPeer::KeySize(*C));
  TDataCursorTestPeer::RangeInEffect(*C) = true;
  // The sequence numbers have to match the bound keys in the full index. Since the keys are 1 to
  // 20, keys 5 and 10 stand at 5 and 10, and the range holds 10 - 5 + 1 = 6 records.
  TDataCursorTestPeer::BeginSequenceNumber(*C) = 5;
  TDataCursorTestPeer::EndSequenceNumber(*C) = 10;
  EXPECT_EQ(C->GetRecordCount(), 6);
  EXPECT_EQ(Walk(*C), (std::vector<int32_t>{5, 6, 7, 8, 9, 10}));
  C->GotoLastIndexPosition();
  EXPECT_EQ(CurrentValue(*C), 10);
  // Record numbers count from the start of the range, so key 10 is number 6 here and not 10.
  EXPECT_EQ(C->GetRecordNumber(), 6);
  // Keys 3 and 12 exist in the tree but lie outside the range, so both count as not found, and the
  // soft seek stops at the nearer bound.
  EXPECT_FALSE(C->FindIndexKey(IntKey(3).data(), true, false));
  EXPECT_EQ(CurrentValue(*C), 5);
  EXPECT_FALSE(C->FindIndexKey(IntKey(12).data(), true, false));
  EXPECT_EQ(CurrentValue(*C), 10);
  EXPECT_TRUE(C->FindIndexKey(IntKey(7).data(), false, false));
  EXPECT_EQ(C->GetRecordNumber(), 3);
  C->GotoRecordNumber(2);
  EXPECT_EQ(CurrentValue(*C), 6);
  // From key 6 only four more steps fit in the range. The cursor must stop on 10 and set EOF,
  // although the tree goes on to 20.
  C->SkipIndexKeys(10);
  EXPECT_TRUE(TDataCursorTestPeer::EOF_(*C));
  EXPECT_EQ(CurrentValue(*C), 10);
  delete C;
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

TEST_F(CursorBTreeTest, FilterKeysAreSearchedForTheirInsertionPoint) {
  CreateTable(Db, "t", {MakeIndex("ByID", {{1}}, true)});
  TDataCursor* C = NewCursor(Db, "t");
  C->SetIndexName("ByID");
  // The keys are added in ascending order because they are pushed straight to the end of the list,
  // and the search relies on the list being sorted.
  for (int32_t V : {10, 20, 30}) {
    auto Key = std::make_unique<TFilterKeyBuffer>(size_t(TDataCursorTestPeer::KeySize(*C)));
    Key->Cursor = C;
    std::memcpy(Key->KeyBuffer, IntKey(V).data(), TDataCursorTestPeer::KeySize(*C));
    // The list takes ownership of the buffer here, and FreeFilterKeys empties it later.
    TDataCursorTestPeer::FilterKeys(*C)->push_back(std::move(Key));
  }
  struct TCase {
    int32_t Key;
    bool Found;
    int32_t Position;
  };
  // Positions count from 0. A key that is found gives its own place and a missing one the place
  // where it would be inserted: 25 gives 2, between 20 and 30, and 35 gives 3, the end of the
  // list.
  for (const TCase& Case : {TCase{20, true, 1}, TCase{25, false, 2}, TCase{5, false, 0}, TCase{35, false, 3},
                            TCase{10, true, 0}, TCase{30, true, 2}}) {
    int32_t Position = -1;
    EXPECT_EQ(C->SearchFilterKeys(IntKey(Case.Key).data(), Position), Case.Found) << Case.Key;
    EXPECT_EQ(Position, Case.Position) << Case.Key;
  }
  C->FreeFilterKeys();
  int32_t Position = -1;
  EXPECT_FALSE(C->SearchFilterKeys(IntKey(10).data(), Position));
  // Position started at -1, so the 0 shows that the search sets it even when the list is empty.
  EXPECT_EQ(Position, 0);
  delete C;
}

// The sweep starts on the leaf and entry where the cursor stands and runs to an upper bound that
// is itself included. Ten keys are wanted, more than one leaf holds, so it must follow the links
// to the right.
TEST_F(CursorBTreeTest, AKeyRangeSweepMarksItsRecordsAcrossLeaves) {
  CreateTable(Db, "t", {MakeIndex("ByID", {{1}}, true)});
  Fill(Db, "t", Numbers(20));
  TDataCursor* C = NewCursor(Db, "t");
  C->SetIndexName("ByID");
  ASSERT_TRUE(C->FindIndexKey(IntKey(2).data(), false, false));
  TPage* Leaf = nullptr;
  // Takes its own hold on the leaf the cursor stands on, which is given back by PutPage after the
  // sweep.
  ASSERT_TRUE(C->GetPage(TDataCursorTestPeer::CurrentPage(*C)->Number(), Leaf));
  TDataBitmap Bits;
  Bits.SetBitCount(20);
  int32_t KeyCounter = TDataCursorTestPeer::CurKeyCounter(*C);
  bool Restart = true;
  C->FilterSetIndexedBits(Leaf, Bits, IntKey(11).data(), KeyCounter, Restart);
  // Cleared by a sweep that ran through, so the caller need not begin again.
  EXPECT_FALSE(Restart);
  C->PutPage(Leaf);
  std::vector<int32_t> Marked;
  // Bits stand for record numbers, not keys. Record R was filled from row R - 1, so its value is
  // looked up there, and the values are sorted because record order is not key order.
  for (int32_t R = 1; R <= 20; ++R)
    if (Bits.BitSet(R)) Marked.push_back(Numbers(20)[size_t(R - 1)].Int);
  std::sort(Marked.begin(), Marked.end());
  EXPECT_EQ(Marked, (std::vector<int32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  delete C;
}

// The comparator alone: the form it chooses from the key's fields, and that
// every form (and the search's key-bound one) orders as the field walk for
// whole and partial keys; a locale set after the making decides text.
TEST(KeyComparatorTest, ChosenFormsOrderAsTheFieldWalk) {
  // Plain expects that the whole key can be compared as bytes, and Runs that it can be compared as
  // byte stretches of one direction each. Both are false when text needs a locale, which leaves
  // the field walk.
  struct TCase {
    const char* Name;
    std::vector<std::pair<uint8_t, bool>> Fields;  // type, descending
    int32_t Locale, LocaleAfter;
    bool Plain, Runs;
  };
  const std::vector<TCase> Cases = {
      {"plain integers", {{QORVEL_INTEGER, false}, {QORVEL_STRING, false}}, 0, 0, true, false},
      {"runs", {{QORVEL_STRING, false}, {QORVEL_INTEGER, true}}, 0, 0, false, true},
      {"descending first", {{QORVEL_INTEGER, true}, {QORVEL_STRING, false}}, 0, 0, false, true},
      {"locale text", {{QORVEL_STRING, false}, {QORVEL_INTEGER, false}}, 0x409, 0x409, false, false},
      {"locale set after", {{QORVEL_STRING, true}}, 0, 0x409, false, false},
  };
  uint32_t Seed = 12345;
  // A fixed seed makes each run test the same keys, so a failure can be repeated. The high bits
  // are used because the low bits of such a generator repeat after a few calls.
  const auto Random = [&Seed] { return (Seed = Seed * 1103515245u + 12345u) >> 16; };
  for (const TCase& Case : Cases) {
    std::vector<TFieldDefinition> Definitions(Case.Fields.size());
    std::vector<const TFieldDefinition*> Pointers;
    bool Descending[8] = {};
    // Starts with the four bytes of the trailing record ID. Each field then adds its flag byte and
    // its indexed size.
    uint16_t KeySize = 4;
    for (size_t I = 0; I < Case.Fields.size(); ++I) {
      Definitions[I].DataType = Case.Fields[I].first;
      Definitions[I].DataSize = 6;
      Descending[I] = Case.Fields[I].second;
      // The vector was given its full size beforehand, so these addresses stay valid while the
      // pointers are collected.
      Pointers.push_back(&Definitions[I]);
      KeySize = uint16_t(KeySize + 1 + GetIndexedSize(Definitions[I]));
    }
    int32_t Locale = Case.Locale;
    TKeyComparator Comparator;
    Comparator.Make({uint8_t(Pointers.size()), Pointers.data(), Descending, &Locale, false}, KeySize);
    // The comparator was given the address of the locale and not its value, so this change reaches
    // it after Make. The variable must therefore live as long as the comparator and its copies.
    Locale = Case.LocaleAfter;
    EXPECT_EQ(Comparator.PlainBytes(), Case.Plain) << Case.Name;
    EXPECT_EQ(Comparator.SpansOrderAsBytes(), Case.Runs) << Case.Name;
    const TKeyComparator Copy = Comparator;
    for (int Pair = 0; Pair < 300; ++Pair) {
      // Few byte values, so that runs and fields tie often.
      static constexpr uint8_t Bytes[] = {0x00, 0x01, 'a', 'B', 'b', 0xff};
      std::vector<uint8_t> A(KeySize), B(KeySize);
      for (uint16_t I = 0; I < KeySize; ++I) {
        A[I] = Bytes[Random() % 6];
        // About a third of the bytes are copied from the first key, so that many pairs share long
        // beginnings and are decided late, at field or run boundaries.
        B[I] = Random() % 3 == 0 ? A[I] : Bytes[Random() % 6];
      }
      for (uint16_t Length = 0; Length <= KeySize; ++Length) {
        const int32_t General = Comparator.CompareFields(A.data(), B.data(), Length);
        // Only the sign of a result has a meaning, so forms that return different magnitudes still
        // count as equal.
        const auto Sign = [](int32_t R) { return (R > 0) - (R < 0); };
        ASSERT_EQ(Sign(Comparator.Compare(A.data(), B.data(), Length)), Sign(General)) << Case.Name << ' ' << Length;
        ASSERT_EQ(Sign(Copy.Compare(A.data(), B.data(), Length)), Sign(General)) << Case.Name << ' ' << Length;
        // Swapping the keys must turn the result around, and equal keys must stay equal.
        ASSERT_EQ(Sign(Comparator.Compare(B.data(), A.data(), Length)), -Sign(General)) << Case.Name;
        // WithKey fixes the second key and its length once and hands over an ordering that takes
        // only the other key. Its sign must be that of the comparison with both keys given.
        const int32_t Bound = Comparator.WithKey(B.data(), Length, [&](auto Order) { return Order(A.data()); });
        ASSERT_EQ(Sign(Bound), Sign(General)) << Case.Name << ' ' << Length;
      }
    }
  }
  // A descending field turns the order over; the record ID after it does not.
  TFieldDefinition Int;
  Int.DataType = QORVEL_INTEGER;
  const TFieldDefinition* Fields[] = {&Int};
  const bool Down[] = {true};
  int32_t Locale = 0;
  TKeyComparator Comparator;
  // Nine bytes are the flag, four bytes of integer and four of record ID. Since the integer is
  // descending, Low with value 1 comes after High with value 2.
  Comparator.Make({1, Fields, Down, &Locale, false}, 9);
  const uint8_t Low[9] = {1, 0, 0, 0, 1, 0, 0, 0, 9}, High[9] = {1, 0, 0, 0, 2, 0, 0, 0, 1};
  EXPECT_GT(Comparator.Compare(Low, High, 9), 0);
  // Five bytes stop before the record ID, so the value alone decides.
  EXPECT_LT(Comparator.Compare(High, Low, 5), 0);
  const uint8_t SameLater[9] = {1, 0, 0, 0, 1, 0, 0, 0, 10};
  // Flag and value tie here, and record ID 9 comes before 10 in ascending order although the field
  // itself is descending.
  EXPECT_LT(Comparator.Compare(Low, SameLater, 9), 0);
}

}  // namespace
}  // namespace qorvel
