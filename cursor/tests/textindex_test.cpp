// The full-text word index: its keys checked against a reference word list
// after adds, changes and deletes of string and memo values (directly and
// through the record write path), its rebuild and verify, TEXTSEARCH and
// TEXTOCCURS of single values and in filters (from the index and by record
// scans), and the parameters' page chain (round trips over several pages,
// defaults, damaged chains) and wire form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cursor/btree/btreecheck.h"
#include "cursor/filters/filter.h"
#include "cursor/tests/cursorfixture.h"
#include "cursor/tests/cursorpeer.h"
#include "engine/engineerror.h"
#include "engine/hooks.h"
#include "engine/textwords.h"
#include "engine/wire/wiremessage.h"
#include "foundation/faultinjection.h"
#include "foundation/keys.h"
#include "storage/blobfile.h"
#include "storage/tablelocks.h"

namespace qorvel {
namespace {

// Field numbers follow the order of the definitions in CreateWordsTable. They also go into every
// word key, so the same word in a title and in a memo gives two different keys.
constexpr uint16_t TitleField = 2;
constexpr uint16_t NotesField = 3;

// Turns a raised engine error into its code, with 0 for a call that returned normally. An
// exception of another type is not caught here and fails the test.
uint16_t Code(const std::function<void()>& F) {
  try {
    F();
  } catch (const EQORVELEngineError& E) {
    return E.ErrorCode;
  }
  return 0;
}

// The words of a text as the default parameters split them: space
// characters end a word, letters, digits and '_' make it, anything else is
// passed over; at most 61 characters, upper-cased, each once.
std::set<std::string> ReferenceWords(const std::string& Text) {
  // These characters end a word together with codes 1 to 32. The apostrophe is not among them, so
  // "don't stop-me" splits into DONT, STOP and ME. Byte 0 is in neither group and is passed over.
  const std::string Spaces = "*+,-./:;<=>\\`";
  std::set<std::string> Words;
  std::string Word;
  auto Finish = [&] {
    if (!Word.empty()) Words.insert(Word);
    Word.clear();
  };
  for (unsigned char C : Text) {
    if ((C >= 1 && C <= 32) || Spaces.find(char(C)) != std::string::npos) {
      Finish();
    } else if (std::isalnum(C) || C == '_') {
      // Characters past the 61st are dropped without ending the word, so 70 letters give one word
      // of 61 and not a second one of 9.
      if (Word.size() < 61) Word.push_back(char(std::toupper(C)));
    }
  }
  Finish();
  // Stop words go last, when the words are upper-cased and cut. An entry of DefaultStopWords
  // therefore has to be upper-case to take a word out here.
  for (std::string_view Stop : DefaultStopWords) Words.erase(std::string(Stop));
  return Words;
}

// What a test expects one record to hold. HasNotes tells a memo that was written, even with empty
// text, from one that was not. Notes counts for the expected keys only when HasNotes is true.
struct TModelRow {
  int32_t ID = 0;
  std::string Title;
  bool HasNotes = false;
  std::string Notes;
};

class TextIndexTest : public TCursorTest {
protected:
  void SetUp() override {
    TCursorTest::SetUp();
    // A null stop word list and two empty sets make the table take the engine's defaults, which
    // are the rules ReferenceWords follows.
    CreateWordsTable("words", nullptr, {}, {});
    C.reset(NewCursor(Db, "words", true));
  }
  void TearDown() override {
    // The cursor was opened on the base fixture's Db, so it has to go before the base class tears
    // down.
    C.reset();
    TCursorTest::TearDown();
  }

  void CreateWordsTable(const std::string& Name, const TLocaleStringList* StopWords, const TByteSet& Space,
                        const TByteSet& Include, int32_t PageSize = 1024) {
    TFieldDefinition Title = MakeTableField(TitleField, "Title", QORVEL_STRING, 0, 0);
    Title.Length = 40;
    TFieldDefinition Notes = MakeTableField(NotesField, "Notes", QORVEL_BLOB, 8, 0);
    Notes.SubType = QORVEL_MEMO;
    std::vector<TFieldDefinition> Fields = {MakeTableField(1, "ID", QORVEL_INTEGER, 0, 0), Title, Notes};
    // One definition for each index slot. The word index is described by the slot TextIndexSlot
    // alone, whose KeyFields name the fields to be split into words.
    std::vector<TIndexDefinition> Indexes(32);
    Indexes[TextIndexSlot].KeyFields[0] = TitleField;
    Indexes[TextIndexSlot].KeyFields[1] = NotesField;
    TDataCursor Maker(Db, false);
    Maker.SetTableName(Name);
    TDataCursorTestPeer::Exclusive(Maker) = true;
    Maker.CreateTable(0, 1, 0, false, "", "words", PageSize, 512, 0, StopWords, Space, Include, false,
                      int32_t(Fields.size()), Fields.data(), 0, Indexes, false);
  }

  const TFieldDefinition& Def(uint16_t FieldNum) { return *C->GetPhysicalFieldDefinition(FieldNum); }

  void SetTitle(std::vector<uint8_t>& Rec, const std::string& Title) {
    const TFieldDefinition& D = Def(TitleField);
    // The byte at the field's offset says that the field has a value, and the value follows it.
    // The fill clears the rest of an older, longer title, and copying at most DataSize - 1 bytes
    // keeps a closing zero. A title cut here is not cut in Model, so test titles have to fit.
    Rec[D.Offset] = 1;
    std::memset(Rec.data() + D.Offset + 1, 0, D.DataSize);
    std::memcpy(Rec.data() + D.Offset + 1, Title.data(), std::min<size_t>(Title.size(), D.DataSize - 1));
  }

  void SetNotes(std::vector<uint8_t>& Rec, const std::string& Notes) {
    // The memo is cut to nothing before the new text is put, so no tail of a longer old value
    // survives. The text stays in the cursor's BLOB buffer until Store flushes it.
    int32_t Size = 0;
    C->OpenBlob(NotesField, Rec.data(), 2, false, true, Size, false);
    C->TruncateBlob(NotesField, Rec.data(), 0, false);
    C->PutBlob(NotesField, Rec.data(), 0, Notes.data(), int32_t(Notes.size()), false);
  }

  std::vector<uint8_t> Load(int32_t Number) {
    // Hands out a private copy of the stored record, so that tests can change it without touching
    // the cached one. The record is put back before the copy is used, and the copy is stamped with
    // its number because Store finds the target record through it.
    TRecord* R = nullptr;
    EXPECT_TRUE(C->GetRecord(Number, false, DirectionNone, R, false));
    std::vector<uint8_t> Rec(R->Data(), R->Data() + TDataCursorTestPeer::RecordSize(*C));
    C->PutRecord(R);
    TDataCursor::PutRecordNo(Number, Rec.data());
    return Rec;
  }

  // Writes the BLOBs and the record the way the write path does.
  void Store(std::vector<uint8_t>& Rec) {
    // The BLOB calls work on Rec and come before the copy below, so whatever they leave in its
    // memo field is part of what is stored.
    C->UpdateBlobSignatures(Rec.data(), false);
    C->FlushBlobBuffers();
    C->UpdateBlobBlocks(Rec.data(), false, false);
    TRecord* R = nullptr;
    ASSERT_TRUE(C->GetRecord(TDataCursor::GetRecordNo(Rec.data()), false, DirectionNone, R, false));
    // The first 25 bytes of the stored record are left alone and everything after them is
    // replaced. The record must be marked dirty before it is put back, or the change may not be
    // written.
    std::memcpy(R->Data() + 25, Rec.data() + 25, size_t(TDataCursorTestPeer::RecordSize(*C) - 25));
    R->SetDirty(true);
    C->PutRecord(R);
    C->FreeAllBlobs(true, false);
  }

  // Adds a record without AppendRecord: it takes the number after the last one used, so slots
  // freed by Delete are not filled again. AddTextIndexes runs before Store, while the new memo is
  // still in the cursor's BLOB buffer. The caller holds the table's write lock, as this path takes
  // none itself.
  int32_t Append(const TModelRow& Row) {
    TDataTable* T = TDataCursorTestPeer::DataTable(*C);
    const int32_t Number = T->GetPhysicalRecordsUsed() + 1;
    TRecord* R = nullptr;
    EXPECT_TRUE(T->GetRecord(nullptr, Number, false, ReadAheadNone, R));
    // The record's own ID is set here, and the ID field gets the same number below. Word keys end
    // with the record's ID, while filters such as "ID = 3" read the field.
    R->SetID(Row.ID);
    R->SetDirty(true);
    T->IncRecordCount();
    T->PutRecord(R);
    std::vector<uint8_t> Rec = Load(Number);
    Rec[Def(1).Offset] = 1;
    std::memcpy(Rec.data() + Def(1).Offset + 1, &Row.ID, 4);
    SetTitle(Rec, Row.Title);
    if (Row.HasNotes) SetNotes(Rec, Row.Notes);
    C->AddTextIndexes(Rec.data());
    Store(Rec);
    Model[Number] = Row;
    return Number;
  }

  bool Modify(int32_t Number, const std::string& Title, const std::string* Notes) {
    // Both buffers start from the same stored record, so ModifyTextIndexes sees exactly the title
    // and memo changes made to New. A null Notes leaves the memo untouched. The result says
    // whether any key was added or removed.
    std::vector<uint8_t> Old = Load(Number);
    std::vector<uint8_t> New = Old;
    SetTitle(New, Title);
    if (Notes != nullptr) SetNotes(New, *Notes);
    const bool Changed = C->ModifyTextIndexes(New.data(), Old.data());
    Store(New);
    Model[Number].Title = Title;
    if (Notes != nullptr) {
      Model[Number].HasNotes = true;
      Model[Number].Notes = *Notes;
    }
    return Changed;
  }

  void Delete(int32_t Number) {
    std::vector<uint8_t> Rec = Load(Number);
    // RemoveTextIndexes still needs the memo's words to find their keys, so the buffers are freed
    // only after it has run.
    C->DeleteAllBlobs(Rec.data());
    C->RemoveTextIndexes(Rec.data());
    C->FreeAllBlobs(true, false);
    TRecord* R = nullptr;
    ASSERT_TRUE(C->GetRecord(Number, false, DirectionNone, R, false));
    // Status 1 marks the slot as deleted. The record count is lowered by hand below, because
    // DeleteRecord is not used here.
    R->SetStatus(1);
    R->SetDirty(true);
    C->PutRecord(R);
    TDataCursorTestPeer::DataTable(*C)->DecRecordCount();
    Model.erase(Number);
  }

  // Keys as "field WORD #ID @number".
  using TKeys = std::set<std::string>;
  // A readable form, such as "2 FOX #101 @1", so that a failed comparison of two key sets names
  // the keys that differ. Expected and Actual both build their sets with it.
  static std::string KeyText(uint16_t Field, const std::string& Word, int32_t ID, int32_t Number) {
    return std::to_string(Field) + " " + Word + " #" + std::to_string(ID) + " @" + std::to_string(Number);
  }

  // The stored layout in 68 bytes: a 1, the field number with its high byte first, the word padded
  // with zeros to 61 bytes, then the ID with its sign bit flipped, high byte first. Field 3 and ID
  // 1 give 01 00 03 at the front and 80 00 00 01 at the end, so comparing bytes sorts IDs as
  // signed numbers. A word longer than 61 would run into the ID.
  static std::vector<uint8_t> ExpectedKey(uint16_t Field, const std::string& Word, int32_t ID) {
    std::vector<uint8_t> Key(68, 0);
    Key[0] = 1;
    Key[1] = uint8_t(Field >> 8);
    Key[2] = uint8_t(Field);
    std::memcpy(Key.data() + 3, Word.data(), Word.size());
    FlipIntegerBits(ID, Key.data() + 64);
    return Key;
  }

  TKeys Expected() const {
    // Built from Model alone and without the engine's word splitter, so a fault in that splitter
    // can't hide in both sides of a comparison.
    TKeys Keys;
    for (const auto& [Number, Row] : Model) {
      for (const std::string& W : ReferenceWords(Row.Title)) Keys.insert(KeyText(TitleField, W, Row.ID, Number));
      if (Row.HasNotes)
        for (const std::string& W : ReferenceWords(Row.Notes)) Keys.insert(KeyText(NotesField, W, Row.ID, Number));
    }
    return Keys;
  }

  // The word index as it stands, after a check of the whole tree; each key
  // is checked to have the stored layout.
  TKeys Actual() {
    // CheckBTree walks the tree of the cursor's current index, so the word index is made current
    // for the check. The old position is put back at once, because tests go on using the cursor
    // and some compare its position.
    const uint8_t Saved = TDataCursorTestPeer::IndexPos(*C);
    C->InternalSetIndexPos(TextIndexSlot);
    std::vector<std::pair<std::vector<uint8_t>, int32_t>> Entries;
    const TBTreeCheck Check = CheckBTree(*C, &Entries);
    C->InternalSetIndexPos(Saved);
    EXPECT_TRUE(Check.Sound()) << Check.Fault;
    TKeys Keys;
    for (const auto& [Key, Number] : Entries) {
      const uint16_t Field = uint16_t(Key[1] << 8 | Key[2]);
      const char* Stored = reinterpret_cast<const char*>(Key.data() + 3);
      // A word of the full 61 characters has no zero after it, so the length is capped instead of
      // searched for past the word.
      const std::string Word(Stored, strnlen(Stored, 61));
      const uint32_t Flipped = uint32_t(Key[64]) << 24 | uint32_t(Key[65]) << 16 | uint32_t(Key[66]) << 8 | Key[67];
      // Undoes the sign flip: bytes 80 00 00 65 read as 0x80000065 and give ID 101.
      const int32_t ID = int32_t(Flipped ^ 0x80000000u);
      // Building the key again from its parts also catches stray bytes after the word's end or a
      // wrong first byte, which the text form would not show.
      EXPECT_EQ(Key, ExpectedKey(Field, Word, ID));
      EXPECT_TRUE(Keys.insert(KeyText(Field, Word, ID, Number)).second) << "a key is in the index twice";
    }
    return Keys;
  }

  std::unique_ptr<TDataCursor> C;
  // The expected rows by physical record number. Whatever adds, changes or deletes a record has to
  // update it too, since Expected knows nothing else.
  std::map<int32_t, TModelRow> Model;
};

TEST_F(TextIndexTest, KeysFollowAddsChangesAndDeletesOfStringsAndMemos) {
  // The helpers change the table, the index and the BLOBs directly, so the test holds the write
  // lock around all of them.
  TDataCursorTestPeer::DataTable(*C)->WriteLockTable();
  // Enough words for a tree of several levels on 1 KB pages.
  const char* Titles[] = {"The quick brown fox", "Jumps over the lazy dog", "don't stop-me now",
                          "Red+green*blue", "fox FOX Fox", "a an and the", "x_y z9 42"};
  // Longer than the 61 characters a key has room for, so each memo that holds it must give a key
  // of 61 W's.
  const std::string LongWord(70, 'w');
  int32_t ID = 100;
  std::vector<int32_t> Numbers;
  // 12 rounds of 7 titles make 84 records, with IDs from 101. Every third round adds memos, and
  // the round's number in the title gives each round a word of its own.
  for (int Round = 0; Round < 12; ++Round) {
    for (const char* Title : Titles) {
      TModelRow Row{++ID, Title + std::string(" r") + std::to_string(Round), false, ""};
      if (Round % 3 == 0) {
        Row.HasNotes = true;
        Row.Notes = "memo words for record " + std::to_string(ID) + " " + LongWord + "\nsecond line, THE end.";
      }
      Numbers.push_back(Append(Row));
    }
  }
  EXPECT_EQ(Actual(), Expected());

  // Same words in another order and case: nothing to add or remove.
  EXPECT_FALSE(Modify(Numbers[0], "FOX brown QUICK the R0", nullptr));
  EXPECT_EQ(Actual(), Expected());
  // Another title and another memo.
  const std::string NewNotes = "entirely different memo text";
  EXPECT_TRUE(Modify(Numbers[0], "slow grey wolf", &NewNotes));
  EXPECT_TRUE(Modify(Numbers[1], "Jumps over the lazy cat r0", nullptr));
  // A memo that was empty gets words; one with words loses them.
  const std::string Filled = "now with notes", Emptied;
  EXPECT_TRUE(Modify(Numbers[2], "don't stop-me now r0", &Filled));
  // Index 21 is the first title of round 3, a round with memos. The emptied memo stays written but
  // has no words, so all its memo keys must go.
  EXPECT_TRUE(Modify(Numbers[21], Model[Numbers[21]].Title, &Emptied));
  // Only stop words change: no key moves.
  EXPECT_FALSE(Modify(Numbers[3], "Red+green*blue r0 the and", nullptr));
  EXPECT_EQ(Actual(), Expected());

  // The two loops delete indexes 0, 3, 6 and so on, then 1, 4, 7 and so on. 28 of the 84 records
  // stay, so keys are taken from all over the tree while their neighbours remain.
  for (size_t I = 0; I < Numbers.size(); I += 3) Delete(Numbers[I]);
  EXPECT_EQ(Actual(), Expected());
  for (size_t I = 1; I < Numbers.size(); I += 3) Delete(Numbers[I]);
  EXPECT_EQ(Actual(), Expected());
  TDataCursorTestPeer::DataTable(*C)->WriteUnlockTable();
}

TEST_F(TextIndexTest, TheRecordWritePathKeepsTheWordIndex) {
  // In physical order a bookmark is just the 4 byte record number, which is what Edit passes.
  C->SetIndexPos(PhysicalIndexPos);
  // Puts the row's values into a record buffer as a caller would before posting. Without WithNotes
  // the memo field is left as read, so the write must keep its old keys.
  auto Fill = [&](std::vector<uint8_t>& B, const TModelRow& Row, bool WithNotes) {
    B[Def(1).Offset] = 1;
    std::memcpy(B.data() + Def(1).Offset + 1, &Row.ID, 4);
    SetTitle(B, Row.Title);
    if (WithNotes) {
      int32_t Size = 0;
      C->OpenBlob(NotesField, B.data(), 2, false, false, Size, false);
      C->TruncateBlob(NotesField, B.data(), 0, false);
      C->PutBlob(NotesField, B.data(), 0, Row.Notes.data(), int32_t(Row.Notes.size()), false);
    }
  };
  auto Edit = [&](int32_t Number) {
    uint8_t Bookmark[4];
    std::memcpy(Bookmark, &Number, 4);
    EXPECT_TRUE(C->SetToBookmark(Bookmark, false, false));
    std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*C), 0);
    EXPECT_EQ(C->GetCurrentRecord(B.data(), true), 0);
    return B;
  };
  std::vector<int32_t> Numbers;
  for (int I = 0; I < 24; ++I) {
    TModelRow Row{I, "title words " + std::to_string(I % 5) + " and more", I % 2 == 0,
                  "memo of record " + std::to_string(I) + " with the same tail"};
    std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*C), 0);
    Fill(B, Row, Row.HasNotes);
    C->AppendRecord(B.data(), true, true, false, false, false);
    C->FreeAllBlobs(true, false);
    // The engine gives the record its ID during the append, and the word keys carry that ID and
    // not the value of the ID field. The model takes it over, or every expected key would end in
    // the wrong number.
    Row.ID = TDataCursor::GetRecordID(TDataCursorTestPeer::CurrentRecord(*C)->Data());
    const int32_t Number = TDataCursor::GetRecordNo(B.data());
    Model[Number] = Row;
    Numbers.push_back(Number);
  }
  EXPECT_EQ(Actual(), Expected());
  for (size_t I = 0; I < Numbers.size(); I += 2) {
    std::vector<uint8_t> B = Edit(Numbers[I]);
    TModelRow& Row = Model[Numbers[I]];
    // Multiples of 4 only reorder the title's words and change their case, so their title keys
    // must stay. The other even rows lose old words and gain new ones. Memos change for multiples
    // of 3, so row 0 changes only its memo, row 2 only its title and row 6 both.
    Row.Title = I % 4 == 0 ? "MORE and words title " + std::to_string(I % 5) : "changed title " + std::to_string(I);
    const bool NewNotes = I % 3 == 0;
    if (NewNotes) {
      Row.HasNotes = true;
      Row.Notes = "rewritten memo " + std::to_string(I);
    }
    Fill(B, Row, NewNotes);
    C->ModifyRecord(B.data(), true, true, false);
    C->FreeAllBlobs(true, false);
  }
  EXPECT_EQ(Actual(), Expected());
  // Rows 1, 4, 7 up to 22 are deleted, a mix of rows changed above (the even ones) and rows still
  // as appended.
  for (size_t I = 1; I < Numbers.size(); I += 3) {
    std::vector<uint8_t> B = Edit(Numbers[I]);
    C->DeleteRecord(B.data(), true);
    C->FreeAllBlobs(true, false);
    Model.erase(Numbers[I]);
  }
  EXPECT_EQ(Actual(), Expected());
}

TEST_F(TextIndexTest, TextSearchFiltersFollowTheWrites) {
  C->SetIndexPos(PhysicalIndexPos);
  // Number 0 means a new record, which is free for this use because record numbers start at 1.
  // Otherwise the current record is read first, so the fields that are not set keep their values.
  auto Write = [&](int32_t Number, const std::string& Title) {
    std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*C), 0);
    if (Number != 0) {
      uint8_t Bookmark[4];
      std::memcpy(Bookmark, &Number, 4);
      EXPECT_TRUE(C->SetToBookmark(Bookmark, false, false));
      EXPECT_EQ(C->GetCurrentRecord(B.data(), true), 0);
    }
    SetTitle(B, Title);
    if (Number == 0)
      C->AppendRecord(B.data(), true, true, false, false, false);
    else
      C->ModifyRecord(B.data(), true, true, false);
    return TDataCursor::GetRecordNo(B.data());
  };
  const int32_t Fox = Write(0, "red fox");
  Write(0, "blue dog");
  const int32_t RedDog = Write(0, "red dog");
  const std::string Filter = "TEXTSEARCH('red' IN Title)";
  int32_t H = 0;
  // The filter stays active during the writes below, so each write has to bring the set of
  // matching records up to date by itself. The counts would go stale if it were evaluated only
  // here.
  C->AddFilter(nullptr, &Filter, nullptr, true, nullptr, false, true, false, false, H);
  C->ActivateFilter(H);
  EXPECT_EQ(C->GetRecordCount(), 2);
  Write(0, "red cat");
  EXPECT_EQ(C->GetRecordCount(), 3);
  Write(Fox, "green fox");
  EXPECT_EQ(C->GetRecordCount(), 2);
  // The title changes but still holds RED, so the record must stay in the set and be counted once.
  Write(RedDog, "a red dog again");
  EXPECT_EQ(C->GetRecordCount(), 2);
  uint8_t Bookmark[4];
  std::memcpy(Bookmark, &RedDog, 4);
  ASSERT_TRUE(C->SetToBookmark(Bookmark, false, false));
  std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*C), 0);
  ASSERT_EQ(C->GetCurrentRecord(B.data(), false), 0);
  C->DeleteRecord(B.data(), true);
  EXPECT_EQ(C->GetRecordCount(), 1);
  // The index agrees with a fresh evaluation of the filter.
  C->DropFilter(H);
  C->AddFilter(nullptr, &Filter, nullptr, true, nullptr, false, true, false, false, H);
  C->ActivateFilter(H);
  EXPECT_EQ(C->GetRecordCount(), 1);
}

TEST_F(TextIndexTest, VerifyFindsMissingKeysAndCreateRebuildsThem) {
  TDataCursorTestPeer::DataTable(*C)->WriteLockTable();
  // Remembered to show that VerifyTextIndexes, which has to look into the word index, puts the
  // cursor's position back.
  const uint8_t Order = TDataCursorTestPeer::IndexPos(*C);
  const int32_t First = Append({1, "alpha beta", true, "gamma delta"});
  const int32_t Second = Append({2, "epsilon", false, ""});
  std::vector<uint8_t> Rec = Load(First);
  EXPECT_TRUE(C->VerifyTextIndexes(Rec.data()));
  // RemoveIndexKey gets a bare pointer without a length, so the 68 byte key is extended with zeros
  // to a buffer of MaxKeySize.
  auto Key = [](uint16_t Field, const char* Word, int32_t ID) {
    std::vector<uint8_t> K = ExpectedKey(Field, Word, ID);
    K.resize(MaxKeySize);
    return K;
  };
  // One memo word's key goes behind the index's back.
  C->InternalSetIndexPos(TextIndexSlot);
  C->RemoveIndexKey(Key(NotesField, "GAMMA", 1).data());
  C->InternalSetIndexPos(Order);
  EXPECT_FALSE(C->VerifyTextIndexes(Rec.data()));
  EXPECT_EQ(TDataCursorTestPeer::IndexPos(*C), Order);
  // Verify opened and freed the memo: the record's field names its BLOB again.
  EXPECT_EQ(Rec, Load(First));
  // Rebuild: remove the record's other keys, then create them from the record.
  C->InternalSetIndexPos(TextIndexSlot);
  EXPECT_TRUE(C->RemoveTextKeyValues(TitleField, "Title", "alpha beta", 10, 1));
  // The first call took both title keys out, so the same call finds nothing more to remove and
  // says so.
  EXPECT_FALSE(C->RemoveTextKeyValues(TitleField, "Title", "alpha beta", 10, 1));
  C->RemoveIndexKey(Key(NotesField, "DELTA", 1).data());
  C->InternalSetIndexPos(Order);
  EXPECT_TRUE(C->VerifyTextIndexes(Load(Second).data()));
  // ALPHA, BETA, GAMMA and DELTA are gone. The one key left is the second record's EPSILON, which
  // the rebuild of the first record must not disturb.
  EXPECT_EQ(Actual().size(), 1u);
  C->CreateTextIndexes(Rec.data());
  EXPECT_EQ(Actual(), Expected());
  EXPECT_TRUE(C->VerifyTextIndexes(Rec.data()));
  TDataCursorTestPeer::DataTable(*C)->WriteUnlockTable();
}

TEST_F(TextIndexTest, TextSearchAndTextOccursOfSingleValues) {
  // TextSearch asks whether every search word is present, while TextOccurs adds up how often each
  // of them occurs. "fox dog" in "the quick fox" is therefore not found but still counts 1. "ab*"
  // in "abc abd abc xyz ab" counts four: ABC twice, ABD and AB.
  const struct {
    const char* Search;
    const char* Value;
    bool Found;
    int32_t Occurs;
  } Cases[] = {
      {"fox", "the quick fox", true, 1},
      {"FOX", "fox fox, Fox.", true, 3},
      {"fox dog", "the quick fox", false, 1},
      {"the", "no such words here", true, 0},        // a stop word alone
      {"the fox", "fox", true, 1},                   // stop words are skipped
      {"qu*", "the quick fox", true, 1},             // a prefix
      {"the*", "theory of them", true, 2},           // a prefix that is a stop word
      {"ab*", "abc abd abc xyz ab", true, 4},        // every word of the prefix counts
      {"abx*", "abc abd", false, 0},
      {"*", "any words", true, 2},                   // the empty prefix
      {"*", "", false, 0},
      {"", "whatever", true, 0},                     // no search words
      {"cat", "", false, 0},
      {"don't", "dont stop", true, 1},               // passed-over characters join a word
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Search) + " in " + Case.Value);
    const int32_t SearchLength = int32_t(std::strlen(Case.Search));
    const int32_t ValueLength = int32_t(std::strlen(Case.Value));
    EXPECT_EQ(C->TextSearch(NotesField, "Notes", Case.Search, SearchLength, Case.Value, ValueLength), Case.Found);
    EXPECT_EQ(C->TextOccurs(NotesField, "Notes", Case.Search, SearchLength, Case.Value, ValueLength), Case.Occurs);
  }
  // A string field's value ends at its first zero byte; in a memo a zero
  // byte is passed over like any character that is neither space nor word.
  const char Padded[] = "fox\0dog";
  EXPECT_TRUE(C->TextSearch(TitleField, "Title", "fox", 3, Padded, 7));
  EXPECT_FALSE(C->TextSearch(TitleField, "Title", "dog", 3, Padded, 7));
  EXPECT_TRUE(C->TextSearch(NotesField, "Notes", "foxdog", 6, Padded, 7));
}

// The items of a parameter chain as the layout says, read page by page.
struct TChainItems {
  std::vector<std::string> Words;
  std::vector<uint8_t> Space, Include;
  int32_t Pages = 0;
};

// Reads the chain without the engine's reader, to check what is on the pages themselves: a count,
// each word as its length and bytes, then the two sets as length and bytes. One page is held at a
// time.
TChainItems ReadChainRaw(TDataCursor& C) {
  TChainItems Items;
  TDataTable* T = TDataCursorTestPeer::DataTable(C);
  // 13 bytes of each page are not part of its body, which leaves 1011 of the default 1024.
  const int32_t Body = T->GetIndexPageSize() - 13;
  int32_t Number = T->GetDataRootPageNumber(TextIndexSlot);
  TPage* P = nullptr;
  EXPECT_TRUE(T->GetPage(nullptr, TextIndexSlot, Number, P));
  Items.Pages = 1;
  int32_t Pos = 0;
  auto Take = [&](int32_t Size) -> const uint8_t* {
    // An item is not split over two pages. At position 1009 a 4 byte number would end at 1013,
    // past 1011, so it starts the next page and two bytes stay unused. The pointer returned is
    // good only until the next call, which may put the page back, so callers copy at once.
    if (Pos + Size > Body) {
      const int32_t Next = P->GetRightNumber();
      T->PutPage(P);
      EXPECT_TRUE(T->GetPage(nullptr, TextIndexSlot, Next, P));
      EXPECT_EQ(P->GetPageType(), PageTypeData);
      ++Items.Pages;
      Pos = 0;
    }
    const uint8_t* At = P->Data() + Pos;
    Pos += Size;
    return At;
  };
  auto Int = [&] {
    int32_t V;
    // Copied, not read through a pointer, because after a word of odd length the number may not be
    // aligned.
    std::memcpy(&V, Take(4), 4);
    return V;
  };
  const int32_t Count = Int();
  for (int32_t I = 0; I < Count; ++I) {
    const int32_t L = Int();
    const uint8_t* W = Take(L);
    Items.Words.emplace_back(reinterpret_cast<const char*>(W), size_t(L));
  }
  int32_t L = Int();
  const uint8_t* S = Take(L);
  Items.Space.assign(S, S + L);
  L = Int();
  S = Take(L);
  Items.Include.assign(S, S + L);
  T->PutPage(P);
  return Items;
}

TEST_F(TextIndexTest, ParametersRoundTripThroughAChainOfPages) {
  // A new table holds the engine's defaults.
  EXPECT_EQ(C->GetTextStopWords().Count(), 22);
  EXPECT_EQ(C->GetTextSpaceChars(), DefaultTextIndexSpaceChars());
  EXPECT_EQ(C->GetTextIncludeChars(), DefaultTextIndexIncludeChars());

  // Words of many lengths, so that some do not fit the rest of a page.
  TLocaleStringList Words;
  std::vector<std::string> Given;
  for (int I = 0; I < 160; ++I) {
    // The number at the front keeps the words distinct, and the tail runs from 0 to 89 letters, so
    // page ends fall at many places within the list.
    std::string W = "w" + std::to_string(I) + std::string(size_t(I * 7 % 90), char('a' + I % 26));
    Given.push_back(W);
    Words.Add(W);
  }
  const std::string TooLong(1100, 'z');  // longer than a page body: cut to it
  Words.Add(TooLong);
  TByteSet Space{' ', ',', '#'}, Include{'a', 'b', 'Z', 200};
  C->SetTextIndexParams(&Words, Space, Include);
  // Closing and opening again makes the cursor read the parameters from the table, so the checks
  // see what was stored and not what was set in memory.
  C->CloseCursor(true);
  C->OpenCursor(false, false);

  const TChainItems Raw = ReadChainRaw(*C);
  // The cut word needs a whole body to itself. The count comes before it and the sets after it,
  // which takes three pages even without the 160 other words.
  EXPECT_GE(Raw.Pages, 3);
  ASSERT_EQ(Raw.Words.size(), Given.size() + 1);
  // A set is stored as 32 bytes, one bit for each of the 256 characters.
  EXPECT_EQ(Raw.Space, std::vector<uint8_t>(Space.Bits, Space.Bits + 32));
  EXPECT_EQ(Raw.Include, std::vector<uint8_t>(Include.Bits, Include.Bits + 32));
  TLocaleStringList& Read = C->GetTextStopWords();
  ASSERT_EQ(Read.Count(), Words.Count());
  for (int32_t I = 0; I < Words.Count(); ++I) {
    // 1011 is the body of a 1024 byte page, the longest word a chain can hold without splitting
    // it.
    const std::string Expected = Words.Strings(I).size() > 1011 ? Words.Strings(I).substr(0, 1011) : Words.Strings(I);
    EXPECT_EQ(Read.Strings(I), Expected);
  }
  EXPECT_EQ(C->GetTextSpaceChars(), Space);
  EXPECT_EQ(C->GetTextIncludeChars(), Include);

  // Fewer words again: the chain is reused and reads back the short list.
  const int32_t PagesBefore = TDataCursorTestPeer::DataTable(*C)->GetPhysicalPagesUsed();
  TLocaleStringList Few;
  Few.Add("solo");
  C->SetTextIndexParams(&Few, Space, Include);
  C->CloseCursor(true);
  C->OpenCursor(false, false);
  EXPECT_EQ(TDataCursorTestPeer::DataTable(*C)->GetPhysicalPagesUsed(), PagesBefore);
  ASSERT_EQ(C->GetTextStopWords().Count(), 1);
  EXPECT_EQ(C->GetTextStopWords().Strings(0), "solo");
  // A null list clears the stop words.
  C->SetTextIndexParams(nullptr, Space, Include);
  C->CloseCursor(true);
  C->OpenCursor(false, false);
  EXPECT_EQ(C->GetTextStopWords().Count(), 0);
}

TEST_F(TextIndexTest, CreateTableStoresTheGivenParameters) {
  TLocaleStringList Empty;
  // An empty list is not the same as a null one here: it creates a table without stop words, while
  // null in SetUp gave the defaults. An empty include set still means the default set.
  CreateWordsTable("none", &Empty, TByteSet{' '}, {});
  std::unique_ptr<TDataCursor> N(NewCursor(Db, "none", true));
  EXPECT_EQ(N->GetTextStopWords().Count(), 0);
  EXPECT_EQ(N->GetTextSpaceChars(), TByteSet{' '});
  EXPECT_EQ(N->GetTextIncludeChars(), DefaultTextIndexIncludeChars());
  // Stop words take effect: "zebra" gives no key, TEXTSEARCH skips it.
  TLocaleStringList Zebra;
  Zebra.Add("zebra");
  CreateWordsTable("zebra", &Zebra, {}, {});
  std::unique_ptr<TDataCursor> Z(NewCursor(Db, "zebra", true));
  // "zebra" is skipped as a stop word, so no search word is left to fail and the search holds for
  // any value.
  EXPECT_TRUE(Z->TextSearch(NotesField, "Notes", "zebra", 5, "horse", 5));
  EXPECT_FALSE(Z->TextSearch(NotesField, "Notes", "the", 3, "horse", 5));  // "the" is no stop word here
  // A cursor reopened on another table reads that table's parameters.
  N.reset();
  Z->CloseCursor(true);
  Z->SetTableName("none");
  Z->OpenCursor(false, false);
  EXPECT_EQ(Z->GetTextStopWords().Count(), 0);
}

TEST_F(TextIndexTest, LoadingTheParametersKeepsTheCallersReadLock) {
  // The fixture's cursor was opened with its last argument true and goes first, so that "words"
  // can be opened without it. This test needs a table with a lock object, which the assertion
  // below checks.
  C.reset();
  std::unique_ptr<TDataCursor> Shared(NewCursor(Db, "words"));
  TDataTable* T = TDataCursorTestPeer::DataTable(*Shared);
  ASSERT_NE(T->DataTableLocks(), nullptr);
  T->ReadLockTable();
  ASSERT_TRUE(T->DataTableLocks()->LockStates().Contains(lsReadLocked));
  EXPECT_EQ(Shared->GetTextStopWords().Count(), 22);
  EXPECT_TRUE(T->DataTableLocks()->LockStates().Contains(lsReadLocked));
  T->ReadUnlockTable();
  // Without a lock of the caller's, none is left behind.
  TDataCursorTestPeer::TextParamsRead(*Shared) = false;
  Shared->GetTextIndexParams();
  EXPECT_FALSE(T->DataTableLocks()->LockStates().Contains(lsReadLocked));
}

TEST_F(TextIndexTest, ATableWithoutAChainReadsTheDefaults) {
  CreateTable(Db, "plain", {});
  std::unique_ptr<TDataCursor> P(NewCursor(Db, "plain"));
  // Root page number 0 means that the table has no parameter chain to read.
  EXPECT_EQ(TDataCursorTestPeer::DataTable(*P)->GetDataRootPageNumber(TextIndexSlot), 0);
  std::vector<std::string> Defaults;
  TByteSet Space, Include;
  TEngineHooks::GetDefaultTextIndexParams(Defaults, Space, Include);
  TLocaleStringList& Words = P->GetTextStopWords();
  ASSERT_EQ(Words.Count(), int32_t(Defaults.size()));
  // Looked up by value and not by position, since the cursor's list may be in another order than
  // the defaults.
  for (const std::string& W : Defaults) {
    int32_t Index = 0;
    EXPECT_TRUE(Words.Find(W, Index)) << W;
  }
  EXPECT_EQ(P->GetTextSpaceChars(), Space);
  EXPECT_EQ(P->GetTextIncludeChars(), Include);
  // Taking the defaults is no change to the parameters, so there must be nothing marked for
  // saving.
  EXPECT_FALSE(TDataCursorTestPeer::TextParamsDirty(*P));
}

// Chains written byte by byte; each damage is refused with 8965.
class ChainBuilder {
public:
  // The first page exists from the start, so even an empty chain has a root page.
  explicit ChainBuilder(int32_t Body) : FBody(Body) { NewPage(); }
  ChainBuilder& Int(int32_t V) {
    Bytes(&V, 4);
    return *this;
  }
  ChainBuilder& Bytes(const void* Data, int32_t Size) {
    // Places items as ReadChainRaw expects them: one that does not fit the rest of the page starts
    // a new one. An item may not be longer than a body, since a new page has no more room than
    // that.
    if (FPos + Size > FBody) NewPage();
    if (Size > 0) std::memcpy(Pages.back().data() + FPos, Data, size_t(Size));
    FPos += Size;
    return *this;
  }
  ChainBuilder& Set(int32_t Length) {
    Int(Length);
    // A negative length is written as it is but followed by no bytes, so such a chain can be built
    // without a negative size here.
    std::vector<uint8_t> Fill(size_t(std::max(Length, 0)), 0x11);
    return Bytes(Fill.data(), int32_t(Fill.size()));
  }
  void NewPage() {
    // The body is zeroed, so numbers read past the written items are 0. A reader with too high a
    // count then sees words of no length until the page runs out.
    Pages.emplace_back(size_t(FBody), 0);
    FPos = 0;
  }
  std::vector<std::vector<uint8_t>> Pages;

private:
  int32_t FBody;
  int32_t FPos = 0;
};

TEST_F(TextIndexTest, DamagedChainsRaiseIndexCorruption) {
  const int32_t Body = C->GetIndexPageBufferSize();
  struct TCase {
    const char* Name;
    std::function<void(ChainBuilder&)> Fill;
    // Applied to the pages' types and right numbers (page i links to i + 1
    // unless changed).
    std::function<void(std::vector<uint8_t>& Types, std::vector<int32_t>& Rights)> Links;
    uint16_t Error;
  };
  const auto Sound = [](ChainBuilder& B) { B.Int(1).Int(3).Bytes("abc", 3).Set(32).Set(32); };
  const std::vector<TCase> Cases = {
      {"sound", Sound, nullptr, 0},
      {"root of another type", Sound, [](auto& Types, auto&) { Types[0] = PageTypeLeaf; }, QORVEL_INDEXCORRUPT},
      {"negative count", [](ChainBuilder& B) { B.Int(-1); }, nullptr, QORVEL_INDEXCORRUPT},
      {"word longer than a body", [&](ChainBuilder& B) { B.Int(1).Int(Body + 1); }, nullptr, QORVEL_INDEXCORRUPT},
      {"negative word length", [](ChainBuilder& B) { B.Int(1).Int(-4); }, nullptr, QORVEL_INDEXCORRUPT},
      {"space set longer than 32", [](ChainBuilder& B) { B.Int(0).Set(33).Set(32); }, nullptr, QORVEL_INDEXCORRUPT},
      {"include set longer than 32", [](ChainBuilder& B) { B.Int(0).Set(32).Set(40); }, nullptr,
       QORVEL_INDEXCORRUPT},
      {"shorter sets are taken", [](ChainBuilder& B) { B.Int(0).Set(4).Set(0); }, nullptr, 0},
      {"count past the chain's end", [](ChainBuilder& B) { B.Int(1000); }, nullptr, QORVEL_INDEXCORRUPT},
      {"next page of another type",
       [&](ChainBuilder& B) {
         // The count and the length take 8 bytes, so a word of Body - 8 fills the first page to
         // its last byte. The next length must then come from the second page, whose type is
         // wrong.
         const std::string Filler(size_t(Body - 8), 'q');
         B.Int(2).Int(Body - 8).Bytes(Filler.data(), Body - 8).Int(1).Bytes("x", 1).Set(32).Set(32);
       },
       [](auto& Types, auto&) { Types[1] = PageTypeRoot; }, QORVEL_INDEXCORRUPT},
      {"chain that loops",
       [&](ChainBuilder& B) {
         // Past the count both pages are all zeros and read as empty words. With 2^30 of them to
         // take, the reader would go round the two pages a great many times unless it notices that
         // the chain returns to its root.
         B.Int(1 << 30);
         B.NewPage();
       },
       [](auto&, auto& Rights) { Rights[1] = -2; }, QORVEL_INDEXCORRUPT},
  };
  TDataCursorTestPeer::DataTable(*C)->WriteLockTable();
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    ChainBuilder B(Body);
    Case.Fill(B);
    TDataTable* T = TDataCursorTestPeer::DataTable(*C);
    // Each case builds its chain on page numbers above those in use, so it does not write over the
    // pages of the case before.
    const int32_t First = T->GetPhysicalPagesUsed() + 1;
    std::vector<uint8_t> Types(B.Pages.size(), PageTypeData);
    std::vector<int32_t> Rights(B.Pages.size(), 0);
    // Each page links to the next, and the last keeps 0, the end of the chain. Adding 1 to the
    // index, and not taking 1 from the size, avoids an unsigned wrap.
    for (size_t I = 0; I + 1 < B.Pages.size(); ++I) Rights[I] = First + int32_t(I) + 1;
    if (Case.Links) Case.Links(Types, Rights);
    for (size_t I = 0; I < B.Pages.size(); ++I) {
      TPage* P = nullptr;
      ASSERT_TRUE(T->GetPage(nullptr, TextIndexSlot, First + int32_t(I), P));
      P->Initialize(TextIndexSlot);
      P->SetPageType(PageTypeData);
      P->AllocateBuffer();
      std::memcpy(P->Data(), B.Pages[I].data(), size_t(Body));
      // The body is filled while the page is a data page, and the type the case asks for is set
      // afterwards, so a wrong type does not affect how the buffer was made.
      P->SetPageType(Types[I]);
      // -2: the page links back to the chain's root.
      P->SetRightNumber(Rights[I] == -2 ? First : Rights[I]);
      P->SetDirty(true);
      T->PutPage(P);
    }
    T->SetDataRootPageNumber(TextIndexSlot, First);
    EXPECT_EQ(Code([&] { C->ReadTextIndexParams(); }), Case.Error);
    if (Case.Error != 0) {
      // The sound chain, which runs first, leaves "abc" in the list. A refused read must clear
      // such old words and keep none it had already taken from the damaged chain.
      EXPECT_EQ(TDataCursorTestPeer::TextStopWords(*C)->Count(), 0);
    }
  }
  TDataCursorTestPeer::DataTable(*C)->WriteUnlockTable();
}

// Whether a row holds every search word (stop words skipped, '*' a prefix),
// from the reference words.
bool ReferenceSearch(const std::string& Search, const std::string& Value, bool Indexed) {
  const std::set<std::string> Words = ReferenceWords(Value);
  std::vector<std::string> Terms;
  std::string Term;
  // The added space ends the last term, which would otherwise be lost. Terms are split at spaces
  // alone, so the searches tested with this function must not contain other separators.
  for (char C : Search + " ") {
    if (C == ' ') {
      if (!Term.empty()) Terms.push_back(Term);
      Term.clear();
    } else {
      Term.push_back(char(std::toupper(static_cast<unsigned char>(C))));
    }
  }
  bool Any = false;
  for (const std::string& T : Terms) {
    // Prefixes are handled before stop words, so "the*" is a real search and is not skipped as THE
    // would be. A lone "*" has an empty stem that fits any word, so it fails only for a value
    // without words.
    if (T.back() == '*') {
      const std::string Stem = T.substr(0, T.size() - 1);
      bool Hit = false;
      for (const std::string& W : Words) Hit = Hit || W.compare(0, Stem.size(), Stem) == 0;
      if (!Hit) return false;
      Any = true;
      continue;
    }
    if (std::find(DefaultStopWords.begin(), DefaultStopWords.end(), T) != DefaultStopWords.end()) continue;
    if (Words.count(T) == 0) return false;
    Any = true;
  }
  // The index marks nothing for a search of stop words only; a single value
  // holds every one of no words.
  return Any || !Indexed;
}

TEST_F(TextIndexTest, TextSearchFiltersMatchEveryRecordTheyShould) {
  TDataCursorTestPeer::DataTable(*C)->WriteLockTable();
  const char* Titles[] = {"quick brown fox", "lazy dog", "quick dog", "brown bear", "the end", "Quickly now"};
  const char* Notes[] = {"memo about foxes", "", "dog days of summer", "bears and foxes", "nothing", "the"};
  for (int I = 0; I < 60; ++I) {
    // Titles repeat every 6 rows, memos change every 6 rows, and rows with I % 4 equal to 1 have
    // no memo, which mixes the combinations. IDs equal record numbers here, so Delete(5) removes
    // ID 5.
    TModelRow Row{I + 1, Titles[I % 6] + std::string(" n") + std::to_string(I % 7), I % 4 != 1, Notes[(I / 6) % 6]};
    Append(Row);
  }
  Delete(5);
  Delete(17);
  TDataCursorTestPeer::DataTable(*C)->WriteUnlockTable();
  C->SetIndexPos(PhysicalIndexPos);

  auto Shown = [&] {
    std::vector<int32_t> IDs;
    C->SetToBegin();
    // Being at both ends at once means that the filter shows no record, and there would be no
    // current record to read.
    if (TDataCursorTestPeer::BOF(*C) && TDataCursorTestPeer::EOF_(*C)) return IDs;
    for (;;) {
      C->RefreshCurrentRecord(DirectionForward);
      IDs.push_back(TDataCursor::GetRecordID(TDataCursorTestPeer::CurrentRecord(*C)->Data()));
      C->SkipIndexKeys(1);
      if (TDataCursorTestPeer::EOF_(*C)) break;
    }
    // The expected IDs are collected in ascending order, so the shown ones are sorted and the
    // order of the walk does not matter.
    std::sort(IDs.begin(), IDs.end());
    return IDs;
  };
  const struct {
    const char* Field;
    const char* Search;
    const char* Form;  // %s: the TEXTSEARCH call
    bool Negated;
  } Cases[] = {
      {"Title", "quick", "%s", false},
      {"Title", "quick dog", "%s", false},
      {"Title", "QUICK*", "%s", false},
      {"Title", "brown qu*", "%s", false},
      {"Title", "n3 the", "%s", false},
      {"Title", "the", "%s", false},  // stop words only: nothing
      {"Title", "*", "%s", false},
      {"Notes", "foxes", "%s", false},
      {"Notes", "fox*", "%s = TRUE", false},
      {"Notes", "dog", "NOT %s", true},
      {"Title", "dog", "%s = FALSE", true},
      {"Title", "bear", "%s <> TRUE", true},
      {"Title", "lazy", "%s OR ID = 3", false},
      {"Notes", "days", "%s AND ID > 20", false},
  };
  for (const auto& Case : Cases) {
    char Call[128], Text[192];
    std::snprintf(Call, sizeof(Call), "TEXTSEARCH('%s' IN %s)", Case.Search, Case.Field);
    // The call is put into the form in a second step, which gives texts such as "NOT
    // TEXTSEARCH('dog' IN Notes)".
    std::snprintf(Text, sizeof(Text), Case.Form, Call);
    SCOPED_TRACE(Text);
    std::vector<int32_t> Expected;
    for (const auto& [Number, Row] : Model) {
      // A record without a memo is searched as an empty text. It fails the search itself, so a
      // negated form must show it.
      const std::string Value = std::string(Case.Field) == "Title" ? Row.Title : (Row.HasNotes ? Row.Notes : "");
      // Comparing with Negated turns the result round for the NOT, = FALSE and <> TRUE forms. The
      // two forms that add a condition on ID are completed below.
      bool Pass = ReferenceSearch(Case.Search, Value, true) != Case.Negated;
      if (std::strstr(Text, "OR ID = 3")) Pass = Pass || Row.ID == 3;
      if (std::strstr(Text, "AND ID > 20")) Pass = Pass && Row.ID > 20;
      if (Pass) Expected.push_back(Row.ID);
    }
    const std::string Filter = Text;
    int32_t H = 0;
    C->AddFilter(nullptr, &Filter, nullptr, true, nullptr, false, true, false, false, H);
    C->ActivateFilter(H);
    EXPECT_EQ(Shown(), Expected);
    EXPECT_EQ(C->GetRecordCount(), int32_t(Expected.size()));
    // A bare call must be answered wholly from the word index, which the level olFull shows.
    // Correct records alone would not prove that the index was used.
    if (std::string(Case.Form) == "%s") {
      EXPECT_EQ(C->GetFilterOptimizeLevel(), olFull);
    }
    // Reading the word index for the filter must not leave the cursor in that order.
    EXPECT_EQ(TDataCursorTestPeer::IndexPos(*C), PhysicalIndexPos);
    C->DropFilter(H);
  }
}

TEST_F(TextIndexTest, RecordScansEvaluateTextSearchAndTextOccurs) {
  TDataCursorTestPeer::DataTable(*C)->WriteLockTable();
  Append({1, "fox fox fox", false, ""});
  Append({2, "one fox", false, ""});
  Append({3, "foxes the", false, ""});
  Append({4, "", true, "the only fox here"});
  TDataCursorTestPeer::DataTable(*C)->WriteUnlockTable();
  C->SetIndexPos(PhysicalIndexPos);
  // The sum equals 1 for record 2 through its title and for record 4 through its memo. Searching a
  // title for its own words holds for all four, also for the empty title of record 4, which asks
  // for no words.
  const struct {
    const char* Filter;
    int32_t Count;
  } Cases[] = {
      {"TEXTOCCURS('fox' IN Title) = 3", 1},
      {"TEXTOCCURS('fox*' IN Title) >= 1", 3},
      {"TEXTOCCURS('fox' IN Title) + TEXTOCCURS('fox' IN Notes) = 1", 2},
      {"TEXTSEARCH(Title IN Title)", 4},  // the search text is not a constant
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Filter);
    const std::string Filter = Case.Filter;
    int32_t H = 0;
    C->AddFilter(nullptr, &Filter, nullptr, true, nullptr, false, true, false, false, H);
    C->ActivateFilter(H);
    EXPECT_EQ(C->GetRecordCount(), Case.Count);
    C->DropFilter(H);
  }
}

// Packs a message on the server side and loads its bytes into a client message, so tests unpack
// what would really cross the wire. The result is ready for the first unpack call.
TWireMessage Delivered(const std::function<void(TWireMessage&)>& Fill) {
  TWireMessage Out(TWireSide::wsServer);
  Out.SetResultCode(0);
  Out.BeginPack();
  Fill(Out);
  Out.EndPack();
  TWireMessage In(TWireSide::wsClient);
  EXPECT_EQ(In.LoadMessage(Out.GetSendBuffer(), size_t(Out.SendSize())), woReceived);
  In.BeginUnpack();
  return In;
}

TEST_F(TextIndexTest, WireFormCarriesWordsAndSetMembers) {
  TLocaleStringList Words;
  // Added out of order on purpose: the list sorts its words, and the message must carry them in
  // that order.
  Words.Add("beta");
  Words.Add("alpha");
  TByteSet Space{0, ' ', 255}, Include{'a', 'z'};
  TWireMessage In = Delivered([&](TWireMessage& M) { TDataCursor::PackTextIndexParams(M, &Words, Space, Include); });
  EXPECT_EQ(In.UnpackValue<int32_t>(), 2);
  std::string S;
  In.UnpackString(S);
  EXPECT_EQ(S, "alpha");
  In.UnpackString(S);
  EXPECT_EQ(S, "beta");
  In.UnpackString(S);
  EXPECT_EQ(S, std::string(" \xff"));  // character 0 is never carried
  In.UnpackString(S);
  EXPECT_EQ(S, "az");

  // Unpacking above used up the first message, so the same content is sent again for the cursor to
  // read.
  TWireMessage Again = Delivered([&](TWireMessage& M) { TDataCursor::PackTextIndexParams(M, &Words, Space, Include); });
  C->UnpackTextIndexParams(Again);
  ASSERT_EQ(TDataCursorTestPeer::TextStopWords(*C)->Count(), 2);
  EXPECT_EQ(TDataCursorTestPeer::TextStopWords(*C)->Strings(0), "alpha");
  TByteSet NoZero = Space;
  NoZero.Exclude(0);
  EXPECT_EQ(TDataCursorTestPeer::TextSpaceChars(*C), NoZero);
  EXPECT_EQ(TDataCursorTestPeer::TextIncludeChars(*C), Include);

  // No list (-1) reads as none; a count beyond the message is refused.
  TWireMessage NoList =
      Delivered([&](TWireMessage& M) { TDataCursor::PackTextIndexParams(M, nullptr, Space, Include); });
  C->UnpackTextIndexParams(NoList);
  EXPECT_EQ(TDataCursorTestPeer::TextStopWords(*C)->Count(), 0);
  // Announces 2^28 words and carries none, so a reader that trusted the count would run past the
  // message's end.
  TWireMessage Huge = Delivered([&](TWireMessage& M) { M.PackValue<int32_t>(1 << 28); });
  EXPECT_NE(Code([&] { C->UnpackTextIndexParams(Huge); }), 0);
}

// -- Failed writes ---------------------------------------------------------------------------------

enum class TWrite { Append, Modify, Delete };

// One test case: the write to make and the kind of file call that fails during it. Name becomes
// the last part of the test's name.
struct TFailedWrite {
  const char* Name;
  TWrite Op;
  TSysCallKind Kind;
};

class TextIndexFaultTest : public TextIndexTest, public ::testing::WithParamInterface<TFailedWrite> {
protected:
  // A record buffer with the row's values; its memo written into the
  // cursor's BLOB buffer as a component does before posting.
  void Fill(std::vector<uint8_t>& B, const TModelRow& Row) {
    B[Def(1).Offset] = 1;
    std::memcpy(B.data() + Def(1).Offset + 1, &Row.ID, 4);
    SetTitle(B, Row.Title);
    if (Row.HasNotes) {
      int32_t Size = 0;
      C->OpenBlob(NotesField, B.data(), 2, false, false, Size, false);
      C->TruncateBlob(NotesField, B.data(), 0, false);
      C->PutBlob(NotesField, B.data(), 0, Row.Notes.data(), int32_t(Row.Notes.size()), false);
    }
  }

  std::vector<uint8_t> ReadForEdit(int32_t Number) {
    uint8_t Bookmark[4];
    std::memcpy(Bookmark, &Number, 4);
    EXPECT_TRUE(C->SetToBookmark(Bookmark, false, false));
    std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*C), 0);
    EXPECT_EQ(C->GetCurrentRecord(B.data(), true), 0);
    return B;
  }

  // The BLOB file as chains: the free chain, then each live record's memo
  // chain with the value it reads as. Blocks past Used (the file grew by
  // them) must all be free and are left out.
  std::string BlobChains(int32_t Used) {
    TDataTable* T = TDataCursorTestPeer::DataTable(*C);
    TBlobBlocks Blocks(T->BlobFile(), C.get());
    int32_t Grown = 0;
    auto Walk = [&](int32_t First) {
      std::string Out;
      // Remembering the blocks seen ends the walk at the first repeat, so a chain damaged into a
      // loop gives a failed comparison and not an endless test.
      std::set<int32_t> Seen;
      for (int32_t N = First; N > 0 && Seen.insert(N).second;) {
        TBlock* Block = Blocks.GetBlock(N, 1);
        if (Block == nullptr) return Out + " unreadable";
        if (N > Used)
          ++Grown;
        else
          Out += " " + std::to_string(N);
        N = Block->GetNextNumber();
        Blocks.PutBlock(Block);
      }
      return Out;
    };
    std::string Out = "free:" + Walk(T->BlobFile().FHeader.NextFreeBlock);
    // Only the free chain has been walked at this point. If a block past Used were lost or in a
    // live chain, the count would fall short of the file's growth.
    EXPECT_EQ(Grown, T->GetPhysicalBlocksUsed() - Used) << "the blocks the file grew by are free";
    for (const auto& [Number, Row] : Model) {
      std::vector<uint8_t> Rec = Load(Number);
      // The first byte tells whether the memo has a value, and the 4 bytes after it hold the
      // number of its first block.
      const uint8_t* Field = Rec.data() + Def(NotesField).Offset;
      int32_t First = 0;
      std::memcpy(&First, Field + 1, 4);
      Out += "\n" + std::to_string(Number) + ":" + (Field[0] != 0 ? Walk(First) : std::string(" null"));
      std::string Value;
      if (Field[0] != 0) {
        int32_t Size = 0, Actual = 0;
        C->OpenBlob(NotesField, Rec.data(), 1, false, false, Size, false);
        Value.resize(size_t(Size));
        if (Size > 0) C->GetBlob(NotesField, Rec.data(), 0, Value.data(), Size, Actual, false);
        C->FreeBlob(NotesField, Rec.data(), false, false);
      }
      // Block numbers alone would not show that a block's content was overwritten, so each memo is
      // also read and compared with the model.
      EXPECT_EQ(Value, Row.HasNotes ? Row.Notes : "") << "the memo of record " << Number;
    }
    return Out;
  }
};

// A write that fails at any read or write of its files leaves the word index
// with exactly the keys of the records as they were (a failed append none of
// the new record's, a failed modify the old values' keys, a failed delete
// the record's), and every BLOB chain and the free chain as they were.
TEST_P(TextIndexFaultTest, AFailedWriteLeavesTheWordIndexAndTheBlobChains) {
  const TFailedWrite& Case = GetParam();
  C->SetIndexPos(PhysicalIndexPos);
  const std::string Tail(700, 'z');
  for (int I = 0; I < 30; ++I) {
    TModelRow Row{I, "title words " + std::to_string(I % 7) + " and item" + std::to_string(I), I % 3 != 2,
                  "memo of record " + std::to_string(I) + " word" + std::to_string(I * 13) + " " + Tail};
    std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*C), 0);
    Fill(B, Row);
    C->AppendRecord(B.data(), true, true, false, false, false);
    C->FreeAllBlobs(true, false);
    Row.ID = TDataCursor::GetRecordID(TDataCursorTestPeer::CurrentRecord(*C)->Data());
    Model[TDataCursor::GetRecordNo(B.data())] = Row;
  }
  // A free slot with BLOB blocks, and blocks on the free chain.
  const int32_t Target = 10;
  {
    std::vector<uint8_t> B = ReadForEdit(4);
    C->DeleteRecord(B.data(), true);
    C->FreeAllBlobs(true, false);
    Model.erase(4);
  }
  ASSERT_TRUE(Model.at(Target).HasNotes);
  const TModelRow Fresh{0, "fresh entry words", true, "a brand new memo value " + Tail + Tail};
  const TModelRow Changed{0, "changed title words", true, "the memo rewritten " + Tail};
  // Fails the first call, then the second and so on, starting each time from a freshly opened
  // table, until the write has fewer calls than N and succeeds. Every step of the write is thus
  // interrupted once.
  for (uint32_t N = 1;; ++N) {
    SCOPED_TRACE("failing call " + std::to_string(N));
    ASSERT_LT(N, 400u) << "the write never got through";
    // Closed in a separate step, because a single reset would open the new cursor while the old
    // one still held the table. A new cursor also starts without what the last round left in
    // memory.
    C.reset();
    C.reset(NewCursor(Db, "words", true));
    C->SetIndexPos(PhysicalIndexPos);
    const TKeys KeysBefore = Actual();
    ASSERT_EQ(KeysBefore, Expected());
    const int32_t UsedBefore = TDataCursorTestPeer::DataTable(*C)->GetPhysicalBlocksUsed();
    const std::string ChainsBefore = BlobChains(UsedBefore);
    std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*C), 0);
    if (Case.Op != TWrite::Append) B = ReadForEdit(Target);
    TModelRow Row = Case.Op == TWrite::Append ? Fresh : Changed;
    // A modify keeps the record's ID, so the new row takes it over from the model. For an append
    // the ID is known only after the write.
    if (Case.Op == TWrite::Modify) Row.ID = Model.at(Target).ID;
    if (Case.Op != TWrite::Delete) Fill(B, Row);
    // The checks above read most of the table. Dropping those buffers makes the write read from
    // the files again, so there are read calls to fail.
    C->FreeBuffers(false, false, false);
    uint16_t Error = 0;
    {
      // The injector lives only for the write. The checks below must read the files without
      // failures.
      TFaultInjector Faults;
      Faults.FailNth(Case.Kind, N, EIO);
      Error = Code([&] {
        if (Case.Op == TWrite::Append) C->AppendRecord(B.data(), true, true, false, false, false);
        if (Case.Op == TWrite::Modify) C->ModifyRecord(B.data(), true, true, false);
        if (Case.Op == TWrite::Delete) C->DeleteRecord(B.data(), true);
      });
    }
    // The model changes only after a write that succeeded. After a failure Expected still
    // describes the old records, which is just what the index has to hold.
    if (Error == 0) {
      if (Case.Op == TWrite::Append) {
        Row.ID = TDataCursor::GetRecordID(TDataCursorTestPeer::CurrentRecord(*C)->Data());
        Model[TDataCursor::GetRecordNo(B.data())] = Row;
      }
      if (Case.Op == TWrite::Modify) Model[Target] = Row;
      if (Case.Op == TWrite::Delete) Model.erase(Target);
    }
    // The cursor is brought out of the unfinished write and its memo buffers are dropped, so the
    // checks read the table and not the rejected values.
    C->CancelRecord();
    C->FreeAllBlobs(true, false);
    EXPECT_EQ(Actual(), Expected()) << "in the cache";
    {
      const std::string Chains =
          BlobChains(Error != 0 ? UsedBefore : TDataCursorTestPeer::DataTable(*C)->GetPhysicalBlocksUsed());
      if (Error != 0) {
        EXPECT_EQ(Chains, ChainsBefore) << "in the cache";
      }
    }
    // A second look through a new cursor: the rollback may be right in memory while the files hold
    // something else.
    C.reset();
    C.reset(NewCursor(Db, "words", true));
    C->SetIndexPos(PhysicalIndexPos);
    EXPECT_EQ(Actual(), Expected()) << "on disk";
    {
      const std::string Chains =
          BlobChains(Error != 0 ? UsedBefore : TDataCursorTestPeer::DataTable(*C)->GetPhysicalBlocksUsed());
      if (Error != 0) {
        EXPECT_EQ(Chains, ChainsBefore) << "on disk";
      }
    }
    // Stops at the first failed check, since later rounds would build on a damaged table, or after
    // the round in which the write got through.
    if (HasFailure() || Error == 0) return;
  }
}

// Each write runs once with failing reads and once with failing writes. The names have to be
// unique and made of letters and digits to be valid as test names.
INSTANTIATE_TEST_SUITE_P(Steps, TextIndexFaultTest,
                         ::testing::Values(TFailedWrite{"AppendRead", TWrite::Append, TSysCallKind::Read},
                                           TFailedWrite{"AppendWrite", TWrite::Append, TSysCallKind::Write},
                                           TFailedWrite{"ModifyRead", TWrite::Modify, TSysCallKind::Read},
                                           TFailedWrite{"ModifyWrite", TWrite::Modify, TSysCallKind::Write},
                                           TFailedWrite{"DeleteRead", TWrite::Delete, TSysCallKind::Read},
                                           TFailedWrite{"DeleteWrite", TWrite::Delete, TSysCallKind::Write}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace qorvel
