// The full-text word index (slot 31) and its parameters: key upkeep for
// added, changed and deleted records, its rebuild and verify, TEXTSEARCH and
// TEXTOCCURS of single values, and the stop words and character sets kept in
// a chain of data pages of the index file.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/enginememory.h"
#include "engine/wire/requestnames.h"
#include "engine/wire/wiremessage.h"
#include "expr/evaluator.h"
#include "foundation/datatypes.h"
#include "foundation/keys.h"
#include "foundation/localecompare.h"
#include "storage/blobbuffer.h"
#include "storage/tablelocks.h"

namespace qorvel {

namespace {

// A key is laid out as one flag byte at 0, the field number in bytes 1 and 2, the word in bytes 3
// to 63 and the record ID from byte 64. The three constants depend on each other: 3 + 61 = 64, so
// changing the word's size moves the record ID and no longer matches keys already stored.
constexpr int32_t TextWordOffset = 3;
constexpr int32_t TextWordSize = 61;
constexpr int32_t TextRecordIDOffset = 64;
// 256 bits, one for each byte value, make 32 bytes.
constexpr int32_t StoredSetSize = 32;

// Copied with memcpy because the number may lie at any byte offset in a record or page, where a
// direct int32_t access could be misaligned. The bytes are taken in the machine's own order, as
// Store32 writes them.
int32_t Load32(const uint8_t* P) {
  int32_t V;
  std::memcpy(&V, P, 4);
  return V;
}
void Store32(int32_t V, uint8_t* P) { std::memcpy(P, &V, 4); }

// The index position the upkeep switched from comes back, also on failure.
class TTextIndexPos {
public:
  // Position and filter flag are both saved in the initializer list, before the body switches to
  // the text slot. In the other order the object would remember the state it made itself.
  explicit TTextIndexPos(TDataCursor& Cursor)
      : FCursor(Cursor), FIndexPos(Cursor.IndexPos()), FFilters(Cursor.FiltersInEffect()) {
    Cursor.InternalSetIndexPos(TextIndexSlot);
  }
  // The position is set back only when it differs, while the filter flag is written back in either
  // case and last, so the former value stands whatever the switch did to it.
  ~TTextIndexPos() {
    if (FCursor.IndexPos() != FIndexPos) FCursor.InternalSetIndexPos(FIndexPos);
    FCursor.SetFiltersInEffect(FFilters);
  }
  TTextIndexPos(const TTextIndexPos&) = delete;
  TTextIndexPos& operator=(const TTextIndexPos&) = delete;

private:
  TDataCursor& FCursor;
  uint8_t FIndexPos;
  bool FFilters;
};

// The value the application's text filter hands back, freed when it is a
// replacement of the caller's.
class TFilteredText {
public:
  // The filter may hand back the caller's own pointer or a new block. No copy is taken of an
  // unchanged value, so the caller's bytes must outlive this object.
  TFilteredText(const std::string& TableName, const std::string& FieldName, const void* Value, int32_t Size) {
    void* Out = nullptr;
    int32_t OutSize = 0;
    DataEngine()->TextIndexFilter(TableName, FieldName, Value, Size, Out, OutSize);
    FData = Out;
    // A negative size counts as empty, so the word splitting gets a size of 0 or more.
    FSize = OutSize < 0 ? 0 : OutSize;
    // Ownership is decided by comparing pointers: an output other than the input is a replacement
    // that the destructor must free, while the caller's own buffer must not be freed here.
    FOwned = Out != Value ? Out : nullptr;
  }
  ~TFilteredText() {
    if (FOwned != nullptr) EngineFreeMem(FOwned);
  }
  TFilteredText(const TFilteredText&) = delete;
  TFilteredText& operator=(const TFilteredText&) = delete;
  const void* Data() const { return FData; }
  int32_t Size() const { return FSize; }

private:
  const void* FData = nullptr;
  int32_t FSize = 0;
  void* FOwned = nullptr;
};

// The physical field a BLOB buffer belongs to.
uint16_t BufferFieldNum(const TDataCursor& Cursor, const TBlobBuffer& Buffer) {
  // 0 matches none of the fields that ForEachTextField visits, since a 0 ends its list of key
  // fields. In a result set the buffer's field is known by its number in the origin table.
  if (Buffer.FFieldDefinition == nullptr) return 0;
  return Cursor.ResultSet() ? uint16_t(Buffer.FFieldDefinition->OriginFieldNum)
                            : uint16_t(Buffer.FFieldDefinition->FieldNum);
}

// Calls Body for the dirty buffers of one field. A memo that was not touched has no dirty buffer
// and is passed over, so its keys stay as they are and the upkeep need not read it from disk.
template <typename TBody>
void ForEachDirtyMemoBuffer(TDataCursor& Cursor, uint16_t FieldNum, TBody&& Body) {
  if (!Cursor.BlobBuffers()) return;
  int32_t Handle = 0;
  THandleObject* Object = nullptr;
  while (Cursor.BlobBuffers()->NextObject(Handle, Object)) {
    auto* Buffer = static_cast<TBlobBuffer*>(Object);
    if (Buffer->FIsDirty && BufferFieldNum(Cursor, *Buffer) == FieldNum) Body(*Buffer);
  }
}

// A string field's text up to its first zero byte; false when it is NULL
// or lies outside the record.
bool StringValue(const TDataCursor& Cursor, const TFieldDefinition& Field, const uint8_t* RecordBuffer,
                 const char*& Text, int32_t& Size) {
  // The field takes one flag byte and then DataSize bytes: at offset 10 with a size of 20 the text
  // lies in bytes 11 to 30 and End is 31. A field that reaches past the record raises an error
  // before its flag byte is read.
  const int32_t End = int32_t(Field.Offset) + 1 + int32_t(Field.DataSize);
  if (End > Cursor.GetPhysicalRecordSize()) Cursor.RaiseCursorError(QORVEL_INDEXCORRUPT);
  if (RecordBuffer[Field.Offset] == 0) return false;
  Text = reinterpret_cast<const char*>(RecordBuffer + Field.Offset + 1);
  // A value that fills the whole field has no zero byte behind it, so the scan is bounded by
  // DataSize.
  Size = int32_t(strnlen(Text, Field.DataSize));
  return true;
}

// The physical number of the record being written: a write under way
// names it in FLastRecord (a new record's buffer carries none yet);
// outside one, the buffer's own.
int32_t WrittenRecordNumber(const TDataCursor& Cursor, const uint8_t* RecordBuffer) {
  if (Cursor.LastRecord()) {
    const int32_t Number = TDataCursor::GetRecordNo(Cursor.LastRecord()->Data());
    if (Number > 0) return Number;
  }
  return TDataCursor::GetRecordNo(RecordBuffer);
}

// BLOBs of other subtypes get no keys, even when their field is listed in the slot.
bool IsMemo(const TFieldDefinition& Field) {
  return Field.DataType == QORVEL_BLOB && Field.SubType == QORVEL_MEMO;
}

// Every text-indexed field of slot 31, in the order of its key fields.
template <typename TBody>
void ForEachTextField(TDataCursor& Cursor, TBody&& Body) {
  // The list of key fields ends at the first 0 or at the end of the array. Body returns false to
  // stop the walk early, which VerifyTextIndexes uses at the first missing key. A listed number
  // without a field definition counts as a damaged index.
  const TIndexDefinition& Text = Cursor.GetIndexDefinition(TextIndexSlot);
  for (size_t I = 0; I < std::size(Text.KeyFields) && Text.KeyFields[I] != 0; ++I) {
    const TFieldDefinition* Field = Cursor.DataTable()->GetFieldDefinitionByNumber(Text.KeyFields[I]);
    if (Field == nullptr) Cursor.RaiseCursorError(QORVEL_INDEXCORRUPT);
    if (!Body(*Field)) return;
  }
}

// Items of the parameter chain, each wholly inside one page body.
class TParamReader {
public:
  // Starts at the root page and follows right-hand page numbers as items are asked for, holding
  // one page at a time. The reads must come in the order WriteTextIndexParams puts the items, as
  // nothing in the chain marks what an item is.
  TParamReader(TDataCursor& Cursor, TPage* Root) : FCursor(Cursor), FHold(Cursor) {
    FBody = Cursor.GetIndexPageBufferSize();
    FMaxPages = int64_t(Cursor.DataTable()->GetPhysicalPagesUsed());
    Take(Root);
  }
  int32_t ReadInt() {
    uint8_t Bytes[4];
    Read(Bytes, 4);
    return Load32(Bytes);
  }
  void Read(void* Into, int32_t Size) {
    // Need comes first because it may move on to the next page, which changes both FHold.Page and
    // FPos.
    Need(Size);
    if (Size > 0) std::memcpy(Into, FHold.Page->Data() + FPos, size_t(Size));
    FPos += Size;
  }
  // A length read from the chain: at most Limit, else the chain is damaged.
  int32_t ReadLength(int32_t Limit) {
    const int32_t Size = ReadInt();
    if (Size < 0 || Size > Limit) Corrupt();
    return Size;
  }
  int32_t Body() const { return FBody; }

private:
  [[noreturn]] void Corrupt() { FCursor.RaiseCursorError(QORVEL_INDEXCORRUPT); }
  // The page is put into the hold before it is checked, so the hold already has it when a check
  // raises an error.
  void Take(TPage* Page) {
    FHold.Page = Page;
    if (Page->GetPageType() != PageTypeData || Page->DataSize() < FBody) Corrupt();
    // Each page is read once: a chain that runs longer than the file has
    // pages loops.
    if (++FPages > FMaxPages) Corrupt();
    FPos = 0;
  }
  // Makes Size bytes available at FPos. An item that does not fit the rest of the body starts the
  // next page and the rest is skipped: with a body of 1000 and a position of 998, a 4-byte number
  // is read from position 0 of the next page. The Room step of WriteTextIndexParams uses the same
  // rule, and the two must stay alike.
  void Need(int32_t Size) {
    if (Size < 0 || Size > FBody) Corrupt();
    if (FPos + Size <= FBody) return;
    // The next number is read while the page is still held, and checked against the pages in use
    // before it is fetched.
    const int32_t Next = FHold.Page->GetRightNumber();
    if (Next <= 0 || Next > FCursor.DataTable()->GetPhysicalPagesUsed()) Corrupt();
    FHold.Release();
    TPage* Page = nullptr;
    if (!FCursor.GetDataPage(Next, Page)) Corrupt();
    Take(Page);
  }

  TDataCursor& FCursor;
  TPageHold FHold;
  int32_t FBody = 0;
  int32_t FPos = 0;
  int64_t FPages = 0;
  int64_t FMaxPages = 0;
};

// Fills a sorted stop-word list at once: sorting first keeps a long list
// of words in any order n log n.
void AssignSorted(TLocaleStringList& List, std::vector<std::string>& Words) {
  const uint32_t Locale = uint32_t(List.GetLocaleID());
  std::stable_sort(Words.begin(), Words.end(), [&](const std::string& A, const std::string& B) {
    return OSCompareStrings(Locale, A.c_str(), B.c_str(), 0, true) < 0;
  });
  for (const std::string& Word : Words) List.Add(Word);
}

// Starts at 1, so a zero byte is not sent as a member; UnpackTextIndexParams skips zeros likewise.
// The counter is an int because a uint8_t could never reach 256 and the loop would not end.
std::string SetMembers(const TByteSet& Set) {
  std::string Members;
  for (int C = 1; C < 256; ++C)
    if (Set.Contains(uint8_t(C))) Members.push_back(char(C));
  return Members;
}

// The cursor as the evaluator's data source.
class TCursorExpressionSource final : public TObject, public TExpressionDataSource {
public:
  // Keeps a reference, so the source must not outlive its cursor. The cursor sees to that by
  // owning it, see GetExpressionDataSource.
  explicit TCursorExpressionSource(TDataCursor& Cursor) : FCursor(Cursor) {}
  bool TextSearch(uint16_t FieldNum, const std::string& FieldName, const char* SearchText, int32_t SearchLength,
                  const char* Text, int32_t TextLength) override {
    return FCursor.TextSearch(FieldNum, FieldName, SearchText, SearchLength, Text, TextLength);
  }
  int32_t TextOccurs(uint16_t FieldNum, const std::string& FieldName, const char* SearchText, int32_t SearchLength,
                     const char* Text, int32_t TextLength) override {
    return FCursor.TextOccurs(FieldNum, FieldName, SearchText, SearchLength, Text, TextLength);
  }
  int32_t GetLastAutoIncID() override { return FCursor.GetLastAutoIncID(); }
  std::string DataSourceTableName() override { return FCursor.TableName(); }

private:
  TDataCursor& FCursor;
};

}  // namespace

// -- Keys --------------------------------------------------------------------------------------------

bool TDataCursor::IsTextIndexed(uint16_t FieldNum) const {
  // Field number 0 is never indexed. The record methods rely on this: they pass the slot's first
  // key field, which is 0 when the table has no text index, and then return at once.
  if (FDataTable == nullptr || FieldNum == 0) return false;
  const TIndexDefinition& Text = FDataTable->GetIndexDefinition(TextIndexSlot);
  for (size_t I = 0; I < std::size(Text.KeyFields) && Text.KeyFields[I] != 0; ++I)
    if (Text.KeyFields[I] == FieldNum) return true;
  return false;
}

// Fills the whole key, so KeyBuffer must have room for MaxKeySize bytes. One record gives one key
// for each word of a field, told apart from other records' keys by the record ID at the end.
void TDataCursor::BuildTextIndexKey(uint16_t FieldNum, const std::string& Word, int32_t RecordID,
                                    uint8_t* KeyBuffer) const {
  // Zeroing the buffer pads short words. Leftovers of a longer word from the previous use of the
  // same buffer would otherwise become part of the key, and lookups for it would fail.
  std::memset(KeyBuffer, 0, MaxKeySize);
  KeyBuffer[0] = 1;
  FlipWordBits(FieldNum, KeyBuffer + 1);
  const uint8_t* Upper = UpperCaseTable(uint32_t(FLocaleID));
  // A word of 70 bytes is stored as its first 61, so longer words that differ only after that
  // share a key within a record.
  const size_t N = std::min(Word.size(), size_t(TextWordSize));
  // The cast to uint8_t keeps characters above 127 from becoming negative table indexes.
  for (size_t I = 0; I < N; ++I) KeyBuffer[TextWordOffset + I] = Upper[uint8_t(Word[I])];
  FlipIntegerBits(RecordID, KeyBuffer + TextRecordIDOffset);
}

namespace {

// The words of a split gathered in a tree under the list's comparison and
// handed to the sorted list in order at the end: a sorted list that takes
// each word where it belongs moves the ones after it, which makes a long
// memo of many different words quadratic.
class TWordCollector {
public:
  explicit TWordCollector(int32_t LocaleID) : FWords(TLess{uint32_t(LocaleID)}) {}
  void Clear() {
    FWords.clear();
    FItems.clear();
  }
  // Returns a number for the word that stays valid while more words arrive: "dog", "cat", "dog"
  // give 0, 1, 0. A repeated word leaves its object as it was, and the caller can change it
  // through GetObject and SetObject with that number.
  int32_t AddObject(const std::string& Word, intptr_t Object) {
    const auto [At, Added] = FWords.try_emplace(Word, int32_t(FItems.size()));
    if (Added) FItems.push_back(Object);
    return At->second;
  }
  intptr_t GetObject(int32_t Index) const { return FItems[size_t(Index)]; }
  void SetObject(int32_t Index, intptr_t Object) { FItems[size_t(Index)] = Object; }
  // The map is walked in its comparison order, so the words arrive already sorted. That holds only
  // if the list has the locale this collector was built with, as in CreateWordsList. The objects
  // are plain integers carried in pointer form and are not to be followed or freed.
  void MoveTo(TLocaleStringList& List) {
    List.Clear();
    for (const auto& [Word, Index] : FWords) List.AddObject(Word, reinterpret_cast<void*>(FItems[size_t(Index)]));
  }

private:
  struct TLess {
    // Words that are equal under this comparison become one entry, which keeps the spelling that
    // came first.
    uint32_t Locale;
    bool operator()(const std::string& A, const std::string& B) const {
      return OSCompareStrings(Locale, A.c_str(), B.c_str(), 0, true) < 0;
    }
  };
  // Maps a word to its place in FItems. The map may order words as it likes while the numbers
  // already given out stay the same.
  std::map<std::string, int32_t, TLess> FWords;
  std::vector<intptr_t> FItems;
};

}  // namespace

void TDataCursor::CreateWordsList(const std::string& TableName, const std::string& FieldName, const void* WordBuffer,
                                  int32_t WordBufferSize, TLocaleStringList& WordList, bool Occurrences,
                                  bool PartialWords) {
  // Loads the parameters before the split uses the character sets. The callers also count on it:
  // they use FTextStopWords right after this call without loading or testing it themselves.
  GetTextIndexParams();
  TWordCollector Words(WordList.GetLocaleID());
  DataEngine()->BuildWordList(TableName, FieldName, WordBuffer, WordBufferSize, Words, FTextSpaceChars,
                              FTextIncludeChars, Occurrences, PartialWords);
  Words.MoveTo(WordList);
}

namespace {

struct TWordList {
  // The locale is set before the list is filled, because CreateWordsList takes the order of its
  // words from it.
  explicit TWordList(int32_t LocaleID) { List.SetLocaleID(LocaleID); }
  TLocaleStringList List;
};

}  // namespace

// Filters the value, splits it into words and adds a key for each word that is not a stop word.
// The cursor must already stand on the text slot, which the record methods arrange through
// TTextIndexPos.
void TDataCursor::AddTextKeyValues(uint16_t FieldNum, const std::string& FieldName, const void* Value,
                                   int32_t ValueSize, int32_t RecordID, int32_t RecordNumber) {
  TFilteredText Text(GetProperTableName(), FieldName, Value, ValueSize);
  TWordList Words(FLocaleID);
  CreateWordsList(GetProperTableName(), FieldName, Text.Data(), Text.Size(), Words.List, false, false);
  std::vector<uint8_t> Key(MaxKeySize);
  for (int32_t I = 0; I < Words.List.Count(); ++I) {
    int32_t Index = 0;
    if (FTextStopWords->Find(Words.List.Strings(I), Index)) continue;
    BuildTextIndexKey(FieldNum, Words.List.Strings(I), RecordID, Key.data());
    AddIndexKey(Key.data(), RecordNumber);
  }
}

// Removes whatever keys the words of the value have and returns true when at least one was there.
// A missing key is no error.
bool TDataCursor::RemoveTextKeyValues(uint16_t FieldNum, const std::string& FieldName, const void* Value,
                                      int32_t ValueSize, int32_t RecordID) {
  TFilteredText Text(GetProperTableName(), FieldName, Value, ValueSize);
  TWordList Words(FLocaleID);
  CreateWordsList(GetProperTableName(), FieldName, Text.Data(), Text.Size(), Words.List, false, false);
  std::vector<uint8_t> Key(MaxKeySize);
  bool Removed = false;
  // Stop words too: the list may have changed since the keys were made.
  for (int32_t I = 0; I < Words.List.Count(); ++I) {
    BuildTextIndexKey(FieldNum, Words.List.Strings(I), RecordID, Key.data());
    if (!SearchIndexKeys(Key.data())) continue;
    RemoveIndexKey(Key.data());
    Removed = true;
  }
  return Removed;
}

// Returns false at the first word whose key is missing for this record. It checks that the
// expected keys exist and does not look for surplus ones.
bool TDataCursor::VerifyTextKeyValues(uint16_t FieldNum, const std::string& FieldName, const void* Value,
                                      int32_t ValueSize, int32_t RecordID, int32_t RecordNumber) {
  TFilteredText Text(GetProperTableName(), FieldName, Value, ValueSize);
  TWordList Words(FLocaleID);
  CreateWordsList(GetProperTableName(), FieldName, Text.Data(), Text.Size(), Words.List, false, false);
  std::vector<uint8_t> Key(MaxKeySize);
  for (int32_t I = 0; I < Words.List.Count(); ++I) {
    int32_t Index = 0;
    if (FTextStopWords->Find(Words.List.Strings(I), Index)) continue;
    BuildTextIndexKey(FieldNum, Words.List.Strings(I), RecordID, Key.data());
    if (!VerifyIndexKey(Key.data(), RecordNumber)) return false;
  }
  return true;
}

// Touches only the keys that differ. With an unchanged record ID, going from "red blue" to "blue
// green" removes the key of "red", adds that of "green" and leaves "blue" alone. Returns true when
// a key was removed or added.
bool TDataCursor::ModifyTextKeyValues(uint16_t FieldNum, const std::string& FieldName, const void* NewValue,
                                      int32_t NewSize, const void* OldValue, int32_t OldSize, int32_t NewRecordID,
                                      int32_t OldRecordID, int32_t RecordNumber) {
  TWordList NewWords(FLocaleID), OldWords(FLocaleID);
  {
    TFilteredText Text(GetProperTableName(), FieldName, NewValue, NewSize);
    CreateWordsList(GetProperTableName(), FieldName, Text.Data(), Text.Size(), NewWords.List, false, false);
  }
  {
    TFilteredText Text(GetProperTableName(), FieldName, OldValue, OldSize);
    CreateWordsList(GetProperTableName(), FieldName, Text.Data(), Text.Size(), OldWords.List, false, false);
  }
  // True marks a word whose key still has to be changed: removed for an old word, added for a new
  // one. The comparison below clears the mark for words present on both sides.
  std::vector<bool> KeepNew(size_t(NewWords.List.Count()), true), KeepOld(size_t(OldWords.List.Count()), true);
  // The record ID is part of each key, so when it changes no old key can be reused and all words
  // stay marked.
  if (NewRecordID == OldRecordID) {
    for (int32_t I = 0; I < OldWords.List.Count(); ++I) {
      const std::string& Word = OldWords.List.Strings(I);
      int32_t Index = 0;
      // Find goes by the locale's comparison. The size test keeps words that it holds equal but
      // that differ in length from passing as unchanged, since their bytes, and so their keys,
      // differ.
      if (NewWords.List.Find(Word, Index) && NewWords.List.Strings(Index).size() == Word.size()) {
        KeepOld[size_t(I)] = false;
        KeepNew[size_t(Index)] = false;
      }
    }
  }
  std::vector<uint8_t> Key(MaxKeySize);
  bool Changed = false;
  // Removals come before additions. An old word of 65 bytes and a new one of 70 that agree in
  // their first 61 make the same key; adding first would let the removal take the new word's key
  // away.
  for (int32_t I = 0; I < OldWords.List.Count(); ++I) {
    int32_t Index = 0;
    if (!KeepOld[size_t(I)] || FTextStopWords->Find(OldWords.List.Strings(I), Index)) continue;
    BuildTextIndexKey(FieldNum, OldWords.List.Strings(I), OldRecordID, Key.data());
    // A key that is missing (a damaged index, or one made before the stop
    // words changed) has nothing to remove.
    if (!SearchIndexKeys(Key.data())) continue;
    RemoveIndexKey(Key.data());
    Changed = true;
  }
  for (int32_t I = 0; I < NewWords.List.Count(); ++I) {
    int32_t Index = 0;
    if (!KeepNew[size_t(I)] || FTextStopWords->Find(NewWords.List.Strings(I), Index)) continue;
    BuildTextIndexKey(FieldNum, NewWords.List.Strings(I), NewRecordID, Key.data());
    AddIndexKey(Key.data(), RecordNumber);
    Changed = true;
  }
  return Changed;
}

namespace {

// The take-back of one field's key changes, by presence: whatever part of
// the change was made, the field's keys end as the former value has them.
void UndoTextKeyValues(TDataCursor& Cursor, uint16_t FieldNum, const std::string& FieldName, bool HasNew,
                       const void* NewValue, int32_t NewSize, bool HasOld, const void* OldValue, int32_t OldSize,
                       int32_t NewRecordID, int32_t OldRecordID, int32_t RecordNumber) {
  // A side without a value keeps an empty word list, so its loop below does nothing: an undone
  // insert only removes keys, an undone delete only adds them.
  TWordList NewWords(Cursor.LocaleID()), OldWords(Cursor.LocaleID());
  if (HasNew) {
    TFilteredText Text(Cursor.GetProperTableName(), FieldName, NewValue, NewSize);
    Cursor.CreateWordsList(Cursor.GetProperTableName(), FieldName, Text.Data(), Text.Size(), NewWords.List, false,
                           false);
  }
  if (HasOld) {
    TFilteredText Text(Cursor.GetProperTableName(), FieldName, OldValue, OldSize);
    Cursor.CreateWordsList(Cursor.GetProperTableName(), FieldName, Text.Data(), Text.Size(), OldWords.List, false,
                           false);
  }
  std::vector<uint8_t> Key(MaxKeySize);
  // Takes out keys the new value brought in, except those the former value needs too. If changing
  // "red blue" to "blue green" failed after "red" was removed, "green" is not found and is passed
  // over, and the next loop puts "red" back.
  for (int32_t I = 0; I < NewWords.List.Count(); ++I) {
    const std::string& Word = NewWords.List.Strings(I);
    int32_t Index = 0;
    if (NewRecordID == OldRecordID && OldWords.List.Find(Word, Index) && OldWords.List.Strings(Index).size() == Word.size())
      continue;
    Cursor.BuildTextIndexKey(FieldNum, Word, NewRecordID, Key.data());
    if (Cursor.SearchIndexKeys(Key.data())) Cursor.RemoveIndexKey(Key.data());
  }
  for (int32_t I = 0; I < OldWords.List.Count(); ++I) {
    int32_t Index = 0;
    // The stop words are loaded by now: this loop has words only if CreateWordsList ran for the
    // former value.
    if (Cursor.TextStopWords()->Find(OldWords.List.Strings(I), Index)) continue;
    Cursor.BuildTextIndexKey(FieldNum, OldWords.List.Strings(I), OldRecordID, Key.data());
    // Adds the key only when it is missing, so keys the failed change never reached are not added
    // a second time.
    if (!Cursor.VerifyIndexKey(Key.data(), RecordNumber)) Cursor.AddIndexKey(Key.data(), RecordNumber);
  }
}

}  // namespace

// -- Per record ----------------------------------------------------------------------------------------

void TDataCursor::AddTextIndexes(uint8_t* RecordBuffer) {
  // Nothing to do for a remote cursor, without a table, or when the slot's first key field is 0.
  if (GetIsRemote() || FDataTable == nullptr || !IsTextIndexed(GetIndexDefinition(TextIndexSlot).KeyFields[0]))
    return;
  TTextIndexPos Keep(*this);
  const int32_t RecordID = GetRecordID(RecordBuffer);
  const int32_t RecordNumber = WrittenRecordNumber(*this, RecordBuffer);
  ForEachTextField(*this, [&](const TFieldDefinition& Field) {
    // While the structure is being altered, keys carry the field's position instead of its number.
    // UndoTextIndexes repeats this choice for new records, and both must agree or the undo would
    // look for keys that were never made.
    const uint16_t KeyNumber = FAlteringStructure ? uint16_t(Field.FieldPos) : uint16_t(Field.FieldNum);
    const std::string Name = Field.FieldName.Str();
    if (Field.DataType == QORVEL_STRING) {
      const char* Text = nullptr;
      int32_t Size = 0;
      if (StringValue(*this, Field, RecordBuffer, Text, Size))
        AddTextKeyValues(KeyNumber, Name, Text, Size, RecordID, RecordNumber);
    } else if (IsMemo(Field)) {
      // The memos come from the open buffers, not from the stored record. The buffer is looked up
      // by FieldNum even when the key carries the field's position.
      ForEachDirtyMemoBuffer(*this, Field.FieldNum, [&](TBlobBuffer& Buffer) {
        AddTextKeyValues(KeyNumber, Name, Buffer.Data(), Buffer.Size(), RecordID, RecordNumber);
      });
    }
    return true;
  });
}

// Compares both versions of the record field by field and returns true when a key of at least one
// field changed.
bool TDataCursor::ModifyTextIndexes(uint8_t* NewRecordBuffer, uint8_t* OldRecordBuffer) {
  if (GetIsRemote() || FDataTable == nullptr || !IsTextIndexed(GetIndexDefinition(TextIndexSlot).KeyFields[0]))
    return false;
  TTextIndexPos Keep(*this);
  const int32_t NewID = GetRecordID(NewRecordBuffer);
  const int32_t OldID = GetRecordID(OldRecordBuffer);
  const int32_t RecordNumber = WrittenRecordNumber(*this, OldRecordBuffer);
  bool Changed = false;
  ForEachTextField(*this, [&](const TFieldDefinition& Field) {
    const std::string Name = Field.FieldName.Str();
    if (Field.DataType == QORVEL_STRING) {
      const char *NewText = "", *OldText = "";
      int32_t NewSize = 0, OldSize = 0;
      const bool HasNew = StringValue(*this, Field, NewRecordBuffer, NewText, NewSize);
      const bool HasOld = StringValue(*this, Field, OldRecordBuffer, OldText, OldSize);
      if (!HasNew) NewText = "", NewSize = 0;
      if (!HasOld) OldText = "", OldSize = 0;
      // A field that is NULL in both versions is skipped. One that goes from NULL to "red fox"
      // counts as changed from an empty text, so both words are added.
      if ((HasNew || HasOld) && ModifyTextKeyValues(Field.FieldNum, Name, NewText, NewSize, OldText, OldSize, NewID,
                                                    OldID, RecordNumber))
        Changed = true;
    } else if (IsMemo(Field)) {
      ForEachDirtyMemoBuffer(*this, Field.FieldNum, [&](TBlobBuffer& Buffer) {
        // The former value is the buffer's saved copy. The smaller of its recorded size and the
        // bytes really held is used, so a larger FOldSize cannot lead the split past the end of
        // the copy.
        if (ModifyTextKeyValues(Field.FieldNum, Name, Buffer.Data(), Buffer.Size(), Buffer.FOldBuffer.data(),
                                std::min<int32_t>(Buffer.FOldSize, int32_t(Buffer.FOldBuffer.size())), NewID,
                                OldID, RecordNumber))
          Changed = true;
      });
    }
    return true;
  });
  return Changed;
}

// For memos it is the saved former value in a dirty buffer whose words are removed, as that is the
// text the stored keys were made from. A memo without such a buffer keeps its keys here.
void TDataCursor::RemoveTextIndexes(uint8_t* RecordBuffer) {
  if (GetIsRemote() || FDataTable == nullptr || !IsTextIndexed(GetIndexDefinition(TextIndexSlot).KeyFields[0]))
    return;
  TTextIndexPos Keep(*this);
  const int32_t RecordID = GetRecordID(RecordBuffer);
  ForEachTextField(*this, [&](const TFieldDefinition& Field) {
    const std::string Name = Field.FieldName.Str();
    if (Field.DataType == QORVEL_STRING) {
      const char* Text = nullptr;
      int32_t Size = 0;
      if (StringValue(*this, Field, RecordBuffer, Text, Size))
        RemoveTextKeyValues(Field.FieldNum, Name, Text, Size, RecordID);
    } else if (IsMemo(Field)) {
      ForEachDirtyMemoBuffer(*this, Field.FieldNum, [&](TBlobBuffer& Buffer) {
        RemoveTextKeyValues(Field.FieldNum, Name, Buffer.FOldBuffer.data(),
                            std::min<int32_t>(Buffer.FOldSize, int32_t(Buffer.FOldBuffer.size())), RecordID);
      });
    }
    return true;
  });
}

// The two buffers tell what is taken back: without a former record it is an insert, without a
// written one a delete, with both a change. With neither there is nothing to undo.
void TDataCursor::UndoTextIndexes(uint8_t* WrittenRecordBuffer, uint8_t* FormerRecordBuffer) {
  uint8_t* Any = WrittenRecordBuffer != nullptr ? WrittenRecordBuffer : FormerRecordBuffer;
  if (Any == nullptr || GetIsRemote() || FDataTable == nullptr ||
      !IsTextIndexed(GetIndexDefinition(TextIndexSlot).KeyFields[0]))
    return;
  TTextIndexPos Keep(*this);
  const bool Written = WrittenRecordBuffer != nullptr, Former = FormerRecordBuffer != nullptr;
  // A side without a record gets ID 0, which ends up in no key because that side's word list stays
  // empty.
  const int32_t NewID = Written ? GetRecordID(WrittenRecordBuffer) : 0;
  const int32_t OldID = Former ? GetRecordID(FormerRecordBuffer) : 0;
  const int32_t RecordNumber = WrittenRecordNumber(*this, Any);
  ForEachTextField(*this, [&](const TFieldDefinition& Field) {
    // The field's key number as the upkeep being taken back made it.
    const uint16_t KeyNumber = !Former && FAlteringStructure ? uint16_t(Field.FieldPos) : uint16_t(Field.FieldNum);
    const std::string Name = Field.FieldName.Str();
    if (Field.DataType == QORVEL_STRING) {
      const char *NewText = "", *OldText = "";
      int32_t NewSize = 0, OldSize = 0;
      const bool HasNew = Written && StringValue(*this, Field, WrittenRecordBuffer, NewText, NewSize);
      const bool HasOld = Former && StringValue(*this, Field, FormerRecordBuffer, OldText, OldSize);
      UndoTextKeyValues(*this, KeyNumber, Name, HasNew, NewText, NewSize, HasOld, OldText, OldSize, NewID, OldID,
                        RecordNumber);
    } else if (IsMemo(Field)) {
      // The new value is the buffer's, the former one its saved copy.
      ForEachDirtyMemoBuffer(*this, Field.FieldNum, [&](TBlobBuffer& Buffer) {
        UndoTextKeyValues(*this, KeyNumber, Name, Written, Buffer.Data(), Buffer.Size(), Former,
                          Buffer.FOldBuffer.data(),
                          std::min<int32_t>(Buffer.FOldSize, int32_t(Buffer.FOldBuffer.size())), NewID, OldID,
                          RecordNumber);
      });
    }
    return true;
  });
}

namespace {

// A stored record's memo, read through an engine BLOB of its own and freed
// again, the record's field as it was.
std::vector<uint8_t> ReadStoredMemo(TDataCursor& Cursor, const TFieldDefinition& Field, uint8_t* RecordBuffer) {
  std::vector<uint8_t> Value;
  // Only a zero flag byte together with a number of 0 or more behind it means an empty memo. With
  // a negative number there, the memo is opened and read even though the flag byte is 0.
  if (RecordBuffer[Field.Offset] == 0 && Load32(RecordBuffer + Field.Offset + 1) >= 0) return Value;
  int32_t Size = 0;
  constexpr uint8_t BlobModeWrite = 2;
  Cursor.OpenBlob(Field.FieldNum, RecordBuffer, BlobModeWrite, true, true, Size, false);
  // Whatever happens while reading, the BLOB opened above is freed again, so that walking a whole
  // table does not leave one open per record.
  try {
    Value.resize(size_t(std::max(Size, 0)));
    int32_t Actual = 0;
    if (Size > 0) Cursor.GetBlob(Field.FieldNum, RecordBuffer, 0, Value.data(), Size, Actual, true);
    // Shrinks the result to the bytes that arrived: a size of 100 with 60 bytes read gives a value
    // of 60.
    Value.resize(size_t(std::clamp(Actual, 0, Size)));
  } catch (...) {
    Cursor.FreeBlob(Field.FieldNum, RecordBuffer, true, true);
    throw;
  }
  Cursor.FreeBlob(Field.FieldNum, RecordBuffer, true, true);
  return Value;
}

}  // namespace

// Makes the keys of a record already stored. Unlike AddTextIndexes it reads the memos from the
// table instead of from dirty buffers, and takes the record number from the buffer itself, not
// from FLastRecord.
void TDataCursor::CreateTextIndexes(uint8_t* RecordBuffer) {
  if (GetIsRemote() || FDataTable == nullptr || !IsTextIndexed(GetIndexDefinition(TextIndexSlot).KeyFields[0]))
    return;
  TTextIndexPos Keep(*this);
  const int32_t RecordID = GetRecordID(RecordBuffer);
  const int32_t RecordNumber = GetRecordNo(RecordBuffer);
  ForEachTextField(*this, [&](const TFieldDefinition& Field) {
    const std::string Name = Field.FieldName.Str();
    if (Field.DataType == QORVEL_STRING) {
      const char* Text = nullptr;
      int32_t Size = 0;
      if (StringValue(*this, Field, RecordBuffer, Text, Size))
        AddTextKeyValues(Field.FieldNum, Name, Text, Size, RecordID, RecordNumber);
    } else if (IsMemo(Field)) {
      const std::vector<uint8_t> Value = ReadStoredMemo(*this, Field, RecordBuffer);
      AddTextKeyValues(Field.FieldNum, Name, Value.data(), int32_t(Value.size()), RecordID, RecordNumber);
    }
    return true;
  });
}

// Returns true when the table has no text index, as there is nothing that could be missing.
bool TDataCursor::VerifyTextIndexes(uint8_t* RecordBuffer) {
  if (GetIsRemote() || FDataTable == nullptr || !IsTextIndexed(GetIndexDefinition(TextIndexSlot).KeyFields[0]))
    return true;
  TTextIndexPos Keep(*this);
  const int32_t RecordID = GetRecordID(RecordBuffer);
  const int32_t RecordNumber = GetRecordNo(RecordBuffer);
  bool Complete = true;
  ForEachTextField(*this, [&](const TFieldDefinition& Field) {
    const std::string Name = Field.FieldName.Str();
    if (Field.DataType == QORVEL_STRING) {
      const char* Text = nullptr;
      int32_t Size = 0;
      if (StringValue(*this, Field, RecordBuffer, Text, Size))
        Complete = VerifyTextKeyValues(Field.FieldNum, Name, Text, Size, RecordID, RecordNumber);
    } else if (IsMemo(Field)) {
      const std::vector<uint8_t> Value = ReadStoredMemo(*this, Field, RecordBuffer);
      Complete = VerifyTextKeyValues(Field.FieldNum, Name, Value.data(), int32_t(Value.size()), RecordID,
                                     RecordNumber);
    }
    // Returning the result stops the walk at the first incomplete field; otherwise a later field
    // with all its keys would overwrite the false.
    return Complete;
  });
  return Complete;
}

// -- Single values -------------------------------------------------------------------------------------

namespace {

// The value's bytes that hold words: a string field's up to its first zero.
int32_t ValueLength(TDataCursor& Cursor, uint16_t FieldNum, const char* Value, int32_t Size) {
  if (Value == nullptr || Size < 0) return 0;
  const TFieldDefinition* Field =
      Cursor.DataTable() != nullptr ? Cursor.DataTable()->GetFieldDefinitionByNumber(FieldNum) : nullptr;
  if (Field != nullptr && Field->DataType == QORVEL_STRING) return int32_t(strnlen(Value, size_t(Size)));
  return Size;
}

// CreateWordsList is asked for partial words in the search text, where a trailing '*' marks a word
// that may go on.
bool IsPrefixWord(const std::string& Word) { return !Word.empty() && Word.back() == '*'; }

}  // namespace

// True when each search word occurs in the value. The value is filtered as it is for the index,
// the search text is not. Stop words are not required: with "the" as one, "the fox" matches any
// value that has "fox". A search text without words, or with stop words alone, is true for any
// value.
bool TDataCursor::TextSearch(uint16_t FieldNum, const std::string& FieldName, const char* SearchWordBuffer,
                             int32_t SearchWordBufferSize, const char* ValueWordBuffer, int32_t ValueWordBufferSize) {
  const std::string Table = GetProperTableName();
  TWordList Search(FLocaleID), Value(FLocaleID);
  CreateWordsList(Table, FieldName, SearchWordBuffer, std::max(SearchWordBufferSize, 0), Search.List, false, true);
  {
    TFilteredText Text(Table, FieldName, ValueWordBuffer,
                       ValueLength(*this, FieldNum, ValueWordBuffer, ValueWordBufferSize));
    CreateWordsList(Table, FieldName, Text.Data(), Text.Size(), Value.List, false, false);
  }
  for (int32_t I = 0; I < Search.List.Count(); ++I) {
    const std::string& Word = Search.List.Strings(I);
    int32_t Index = 0;
    // Tested ahead of the stop words, so "the*" is searched for as a prefix and not dropped.
    if (IsPrefixWord(Word)) {
      const std::string Prefix = Word.substr(0, Word.size() - 1);
      // A lone '*' is the empty prefix: any word begins with it.
      if (Prefix.empty() ? Value.List.Count() == 0
                         : !Value.List.FindPartial(Prefix, Index, uint16_t(Prefix.size())))
        return false;
      continue;
    }
    if (FTextStopWords->Find(Word, Index)) continue;
    if (!Value.List.Find(Word, Index)) return false;
  }
  return true;
}

// Adds up how often the search words occur in the value: "red fox" in "red fox red" gives 2 + 1 =
// 3. Words are chosen as in TextSearch, but one that is absent adds nothing instead of ending the
// search.
int32_t TDataCursor::TextOccurs(uint16_t FieldNum, const std::string& FieldName, const char* SearchWordBuffer,
                                int32_t SearchWordBufferSize, const char* ValueWordBuffer,
                                int32_t ValueWordBufferSize) {
  const std::string Table = GetProperTableName();
  TWordList Search(FLocaleID), Value(FLocaleID);
  CreateWordsList(Table, FieldName, SearchWordBuffer, std::max(SearchWordBufferSize, 0), Search.List, false, true);
  {
    TFilteredText Text(Table, FieldName, ValueWordBuffer,
                       ValueLength(*this, FieldNum, ValueWordBuffer, ValueWordBufferSize));
    // Asking for occurrences makes the split leave each word's count in its list object, where
    // Count below reads it.
    CreateWordsList(Table, FieldName, Text.Data(), Text.Size(), Value.List, true, false);
  }
  // The object is a number stored in pointer form, so it is converted back and never dereferenced.
  auto Count = [&](int32_t Index) { return int64_t(reinterpret_cast<intptr_t>(Value.List.Objects(Index))); };
  int64_t Total = 0;
  for (int32_t I = 0; I < Search.List.Count(); ++I) {
    const std::string& Word = Search.List.Strings(I);
    int32_t Index = 0;
    if (IsPrefixWord(Word)) {
      const std::string Prefix = Word.substr(0, Word.size() - 1);
      const uint32_t Length = uint32_t(Prefix.size());
      // The empty prefix is handled apart and counts all words. Its length of 0 is what the
      // whole-word comparisons in this file pass, so Matches could not be used for it.
      if (Prefix.empty()) {
        for (int32_t J = 0; J < Value.List.Count(); ++J) Total += Count(J);
        continue;
      }
      if (!Value.List.FindPartial(Prefix, Index, uint16_t(Length))) continue;
      // The matches of a prefix lie together in the sorted list, around the
      // one the search found.
      auto Matches = [&](int32_t J) {
        return OSCompareStrings(uint32_t(FLocaleID), Value.List.Strings(J).c_str(), Prefix.c_str(), Length,
                                true) == 0;
      };
      // The search may land anywhere among the matches. In "cat", "run", "runner", "running",
      // "sun" with the prefix "run" and a hit at index 2, this steps back to 1, and the loop below
      // then adds indexes 1, 2 and 3 and stops at "sun".
      int32_t FirstMatch = Index;
      while (FirstMatch > 0 && Matches(FirstMatch - 1)) --FirstMatch;
      for (int32_t J = FirstMatch; J < Value.List.Count() && Matches(J); ++J) Total += Count(J);
      continue;
    }
    if (FTextStopWords->Find(Word, Index)) continue;
    if (Value.List.Find(Word, Index)) Total += Count(Index);
  }
  // The sum is kept in 64 bits and capped at INT32_MAX, so a huge count cannot wrap to a negative
  // one.
  return int32_t(std::min<int64_t>(Total, INT32_MAX));
}

// Made on first use and then reused. The cursor keeps ownership, so the caller must not delete it.
TObject* TDataCursor::GetExpressionDataSource() {
  if (!FExpressionDataSource) FExpressionDataSource = std::make_unique<TCursorExpressionSource>(*this);
  return FExpressionDataSource.get();
}

// -- Parameters ------------------------------------------------------------------------------------------

void TDataCursor::GetTextIndexParams() {
  // The flag is set only after the load succeeded, so a failed load is tried again on the next
  // call. SetTextIndexParams sets it as well, which keeps values not yet written from being
  // replaced by the stored ones.
  if (FTextParamsRead) return;
  if (GetIsRemote()) {
    RemoteRequest(REQUEST_TEXTINDEXPARAMS, false, {}, [this] { UnpackTextIndexParams(RemoteWire()); });
  } else {
    ReadTextIndexParams();
  }
  FTextParamsRead = true;
}

// The reference is to the cursor's own list, which SetTextIndexParams clears and refills. Changes
// made through it do not mark the parameters dirty.
TLocaleStringList& TDataCursor::GetTextStopWords() {
  GetTextIndexParams();
  return *FTextStopWords;
}

TByteSet TDataCursor::GetTextSpaceChars() {
  GetTextIndexParams();
  return FTextSpaceChars;
}

TByteSet TDataCursor::GetTextIncludeChars() {
  GetTextIndexParams();
  return FTextIncludeChars;
}

// Changes the parameters in memory and marks them dirty; WriteTextIndexParams stores them. A null
// StopWords means no stop words, not the default ones. It must not be the cursor's own list, which
// is cleared before the words are copied.
void TDataCursor::SetTextIndexParams(const TLocaleStringList* StopWords, const TByteSet& SpaceChars,
                                     const TByteSet& IncludeChars) {
  if (!FTextStopWords) FTextStopWords = std::make_unique<TLocaleStringList>();
  FTextStopWords->Clear();
  FTextStopWords->SetLocaleID(FLocaleID);
  if (StopWords != nullptr) {
    std::vector<std::string> Words;
    Words.reserve(size_t(StopWords->Count()));
    for (int32_t I = 0; I < StopWords->Count(); ++I) Words.push_back(StopWords->Strings(I));
    AssignSorted(*FTextStopWords, Words);
  }
  FTextSpaceChars = SpaceChars;
  FTextIncludeChars = IncludeChars;
  FTextParamsRead = true;
  FTextParamsDirty = true;
}

// The chain holds the number of stop words, a length and the bytes for each, and then the space
// and include sets, each with its length in front. A table without a root page for this data gets
// the engine's defaults.
void TDataCursor::ReadTextIndexParams() {
  if (!FTextStopWords) FTextStopWords = std::make_unique<TLocaleStringList>();
  FTextStopWords->Clear();
  FTextStopWords->SetLocaleID(FLocaleID);
  FTextSpaceChars = TByteSet{};
  FTextIncludeChars = TByteSet{};
  if (FDataTable == nullptr) RaiseCursorError(QORVEL_INDEXCORRUPT);
  // The pages may take the table read lock on their way in; a lock the
  // caller already held stays held.
  TDataTableLocks* Locks = FDataTable->DataTableLocks();
  const bool HeldReadLock = Locks != nullptr && Locks->LockStates().Contains(lsReadLocked);
  auto Unlock = [&] {
    if (!HeldReadLock) ReadUnlockTable();
  };
  try {
    TPage* Root = nullptr;
    if (GetDataRootPage(Root)) {
      // The chain is read into locals first, so a chain found damaged halfway does not leave a mix
      // of old and new values in the cursor.
      std::vector<std::string> Words;
      TByteSet Space, Include;
      {
        TParamReader Reader(*this, Root);
        const int32_t Count = Reader.ReadInt();
        if (Count < 0) RaiseCursorError(QORVEL_INDEXCORRUPT);
        for (int32_t I = 0; I < Count; ++I) {
          // A word lies within one page body, so a longer length can only come from a damaged
          // chain. Checking it here also bounds the memory taken for the word.
          const int32_t Length = Reader.ReadLength(Reader.Body());
          std::string Word(size_t(Length), '\0');
          Reader.Read(Word.data(), Length);
          Words.push_back(std::move(Word));
        }
        // A set holds 32 bytes: a longer stored set is a damaged chain.
        const int32_t SpaceLength = Reader.ReadLength(StoredSetSize);
        Reader.Read(Space.Bits, SpaceLength);
        const int32_t IncludeLength = Reader.ReadLength(StoredSetSize);
        Reader.Read(Include.Bits, IncludeLength);
      }
      AssignSorted(*FTextStopWords, Words);
      FTextSpaceChars = Space;
      FTextIncludeChars = Include;
    } else {
      std::vector<std::string> Words;
      TDataEngine::GetDefaultTextIndexParams(Words, FTextSpaceChars, FTextIncludeChars);
      AssignSorted(*FTextStopWords, Words);
    }
  } catch (...) {
    // Leaves no partly filled stop-word list behind when the error goes on to the caller.
    FTextStopWords->Clear();
    Unlock();
    throw;
  }
  Unlock();
  // What is in memory now matches what is stored or the defaults, so there is nothing to write.
  FTextParamsDirty = false;
}

// Writes the items in the order ReadTextIndexParams reads them, using the pages of the existing
// chain before taking new ones. The dirty flag is cleared only at the end, so after a failure the
// next call tries again.
void TDataCursor::WriteTextIndexParams() {
  if (!FTextParamsDirty || GetIsRemote() || FDataTable == nullptr) return;
  // A write lock the caller holds (create, alter, repair) stays held.
  TDataTableLocks* Locks = FDataTable->DataTableLocks();
  const bool HeldWriteLock = Locks != nullptr && Locks->LockStates().Contains(lsWriteLocked);
  auto Unlock = [&] {
    if (!HeldWriteLock) WriteUnlockTable();
  };
  // Taken outside the try block: if locking fails, the handler does not try to release a lock that
  // was never obtained.
  if (!HeldWriteLock) WriteLockTable();
  try {
    const int32_t Body = GetIndexPageBufferSize();
    TPageHold Hold(*this);
    TPage* Root = nullptr;
    if (!GetDataRootPage(Root)) {
      if (!GetNextFreeDataPage(Root)) RaiseCursorError(QORVEL_INDEXCORRUPT);
      Root->SetPageType(PageTypeData);
      // The first write gives the index file its root page for this data; later writes find it and
      // start over from there.
      SetDataRootPageNumber(Root->Number());
    }
    Hold.Page = Root;
    Root->AllocateBuffer();
    Root->SetDirty(true);
    int32_t Pos = 0;
    // An item that does not fit the rest of a body starts the next page:
    // the chain's next page when it has one, else a new one.
    auto Room = [&](int32_t Size) {
      if (Pos + Size <= Body) return;
      const int32_t Next = Hold.Page->GetRightNumber();
      TPage* Page = nullptr;
      if (Next > 0) {
        if (Next > FDataTable->GetPhysicalPagesUsed() || !GetDataPage(Next, Page))
          RaiseCursorError(QORVEL_INDEXCORRUPT);
        if (Page->GetPageType() != PageTypeData) {
          // The hold still has the previous page at this point, so the page just fetched must be
          // handed back here before the error is raised.
          PutPage(Page);
          RaiseCursorError(QORVEL_INDEXCORRUPT);
        }
      } else {
        if (!GetNextFreeDataPage(Page)) RaiseCursorError(QORVEL_INDEXCORRUPT);
        Page->SetPageType(PageTypeData);
        // The link is set while the previous page is still held; after the release below it could
        // no longer be changed through the hold.
        Hold.Page->SetRightNumber(Page->Number());
      }
      Hold.Release();
      Hold.Page = Page;
      Page->AllocateBuffer();
      Page->SetDirty(true);
      Pos = 0;
    };
    auto Put = [&](const void* Bytes, int32_t Size) {
      Room(Size);
      if (Size > 0) std::memcpy(Hold.Page->Data() + Pos, Bytes, size_t(Size));
      Pos += Size;
    };
    auto PutInt = [&](int32_t Value) {
      uint8_t Bytes[4];
      Store32(Value, Bytes);
      Put(Bytes, 4);
    };
    PutInt(FTextStopWords->Count());
    for (int32_t I = 0; I < FTextStopWords->Count(); ++I) {
      const std::string& Word = FTextStopWords->Strings(I);
      // A word longer than a page body is cut to it, because Room cannot make space for more and
      // the reader would reject the length.
      const int32_t Length = int32_t(std::min<size_t>(Word.size(), size_t(Body)));
      // Length and bytes are two items, so a length may end one page while its word starts the
      // next. The reader fetches them separately in the same way.
      PutInt(Length);
      Put(Word.data(), Length);
    }
    PutInt(StoredSetSize);
    Put(FTextSpaceChars.Bits, StoredSetSize);
    PutInt(StoredSetSize);
    Put(FTextIncludeChars.Bits, StoredSetSize);
    // The page is released before the flush, and the flush comes before the unlock, so the changes
    // are flushed before another session can get the table lock.
    Hold.Release();
    FlushBuffers(false, false, false, true, false);
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
  FTextParamsDirty = false;
}

// A null list is sent as a count of -1. Each set travels as a string of its members, so a set of
// space and tab becomes two characters. UnpackTextIndexParams reads the items in the same order.
void TDataCursor::PackTextIndexParams(TWireMessage& Message, const TLocaleStringList* StopWords,
                                      const TByteSet& SpaceChars, const TByteSet& IncludeChars) {
  Message.PackValue<int32_t>(StopWords != nullptr ? StopWords->Count() : -1);
  if (StopWords != nullptr)
    for (int32_t I = 0; I < StopWords->Count(); ++I) Message.PackString(StopWords->Strings(I));
  Message.PackString(SetMembers(SpaceChars));
  Message.PackString(SetMembers(IncludeChars));
}

void TDataCursor::UnpackTextIndexParams(TWireMessage& Message) {
  if (!FTextStopWords) FTextStopWords = std::make_unique<TLocaleStringList>();
  FTextStopWords->Clear();
  FTextStopWords->SetLocaleID(FLocaleID);
  // A sender without a stop-word list packs -1, which is read here as no words.
  int32_t Count = Message.UnpackValue<int32_t>();
  if (Count < 0) Count = 0;
  // Every item takes at least its 4-byte length.
  if (Count > Message.RemainingReplySize() / 4) RaiseWireError(QORVEL_UNCOMPRESS);
  std::vector<std::string> Words(static_cast<size_t>(Count));
  for (std::string& Word : Words) Message.UnpackString(Word);
  std::string Space, Include;
  Message.UnpackString(Space);
  Message.UnpackString(Include);
  AssignSorted(*FTextStopWords, Words);
  auto ToSet = [](const std::string& Members) {
    TByteSet Set;
    for (char C : Members)
      if (C != 0) Set.Include(uint8_t(C));
    return Set;
  };
  FTextSpaceChars = ToSet(Space);
  FTextIncludeChars = ToSet(Include);
}

}  // namespace qorvel
