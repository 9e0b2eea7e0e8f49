// Text-search conditions of filters answered from the word index (slot 31):
// every word of the search text marks the records whose column holds it, a
// word ending in '*' those holding a word that begins with it.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cursor/filters/filter.h"
#include "engine/errors.h"
#include "expr/exptoken.h"
#include "foundation/datatypes.h"

namespace qorvel {

namespace {

// Answers a text-search condition compared with a Boolean constant, or hands it to the
// record-by-record path when its shape does not fit. Evaluation folds operator and constant into
// one wanted truth value; the bitmap builder then splits the text into words, turns each into a
// low and a high key and intersects the records found. Each word works on its own copy of the
// incoming bitmap, which the result finally replaces. The indexed path moves the cursor to the
// text index slot and does not move it back here.
constexpr int32_t TextWordIndexedSize = 63;
constexpr int32_t TextWordLength = 61;

TDataBitmap CopyOf(const TDataBitmap& Source) {
  TDataBitmap Copy;
  Copy.Assign(Source);
  return Copy;
}

}  // namespace

void TFilter::EvaluateTextSearch(TDataBitmap& Bitmap, TExpToken* Node, TExpOperator UpperOperator) {
  TDataCursor& C = *FDataCursor;
  const TExpToken* Search = Node->FLeftExpToken;
  const TExpToken* Text = Search->GetArgumentExpToken(0);
  const TExpToken* Column = Search->GetArgumentExpToken(1);
  const TExpToken* Constant = Node->FRightExpToken;
  const TExpOperator Op = Node->FTokenOperator;
  // The index tells which records hold the words: it answers "is true" and
  // "is false" against a known search text; anything else is read record
  // by record.
  const bool Indexed = Column != nullptr && Column->FTokenType == etFIELD && C.IsTextIndexed(Column->FFieldNumber) &&
                       Text != nullptr && Text->FTokenType == etCONST && Constant != nullptr &&
                       Constant->FTokenType == etCONST && !Constant->FIsNull && Constant->Value() != nullptr &&
                       Constant->FDataType == QORVEL_BOOLEAN && (Op == eoEQ || Op == eoNE);
  if (!Indexed) {
    BuildNonIndexedBitmap(Bitmap, Node, UpperOperator, nullptr, nullptr);
    return;
  }
  uint16_t Value = 0;
  std::memcpy(&Value, Constant->Value(), sizeof(Value));
  // Operator and constant fold into one truth value: "<> FALSE" gives false == false, so true is
  // wanted, just as for "= TRUE".
  const bool Wanted = (Value != 0) == (Op == eoEQ);
  const char* Words = "";
  int32_t Length = 0;
  if (!Text->FIsNull && Text->Value() != nullptr && Text->FDataSize > 0) {
    Words = reinterpret_cast<const char*>(Text->Value());
    // The data size counts the closing zero, so a size of 6 allows at most 5 characters.
    Length = int32_t(strnlen(Words, size_t(Text->FDataSize - 1)));
  }
  C.InternalSetIndexPos(TextIndexSlot);
  if (Wanted) {
    BuildTextSearchBitmap(Bitmap, Column->FFieldNumber, Column->FFieldName, Words, Length);
    return;
  }
  BuildTextSearchBitmap(Bitmap, Column->FFieldNumber, Column->FFieldName, Words, Length);
  // The flip turns on every bit the word search left off, whatever record lies behind it, so the
  // non-deleted step has to follow it.
  Bitmap.NotBits();
  BuildNonDeletedBitmap(Bitmap);
}

void TFilter::BuildTextSearchBitmap(TDataBitmap& Bitmap, uint16_t FieldNum, const std::string& FieldName,
                                    const char* Text, int32_t TextLength) {
  TDataCursor& C = *FDataCursor;
  if (C.IndexPos() != TextIndexSlot) C.InternalSetIndexPos(TextIndexSlot);
  TLocaleStringList Words;
  Words.SetLocaleID(C.LocaleID());
  C.CreateWordsList(C.GetProperTableName(), FieldName, Text, std::max(TextLength, 0), Words, false, true);
  TLocaleStringList& StopWords = C.GetTextStopWords();
  TDataBitmap Result;
  bool Marked = false;
  std::vector<uint8_t> Low(MaxKeySize), High(MaxKeySize);
  for (int32_t I = 0; I < Words.Count(); ++I) {
    const std::string& Word = Words.Strings(I);
    int32_t Index = 0;
    // A stop word neither narrows Result nor sets Marked: with "the" as a stop word, "the cat"
    // finds the records of "cat".
    if (StopWords.Find(Word, Index)) continue;
    const bool Prefix = !Word.empty() && Word.back() == '*';
    const std::string Stem = Prefix ? Word.substr(0, Word.size() - 1) : Word;
    C.BuildTextIndexKey(FieldNum, Stem, 0, Low.data());
    if (Prefix && Stem.empty()) {
      // A lone '*': every word of the field.
      std::memcpy(High.data(), Low.data(), MaxKeySize);
      C.SetLowBytes(Low.data(), 0);
      C.SetHighBytes(High.data(), 0);
    } else {
      // "abc*" compares 3 characters, a stem of 80 is capped at 61, and 0 asks for the whole word.
      const int32_t Partial = Prefix ? std::min(int32_t(Stem.size()), TextWordLength) : 0;
      C.BuildRangeFromConstant(eoEQ, QORVEL_STRING, TextWordIndexedSize, Partial, Low.data(), High.data(), false,
                               false);
    }
    TDataBitmap Work = CopyOf(Bitmap);
    C.NavigateIndexedRecords(Low.data(), High.data(), Work);
    // Result starts out empty, so the first word is assigned; ANDing it would lose every record.
    // Words marking {2, 5, 9} and {5, 9, 12} leave {5, 9}.
    if (!Marked) {
      Result.Assign(Work);
      Marked = true;
    } else {
      Result.AndBits(Work);
    }
  }
  // Without a single counted word, as in a text of stop words only, no record matches.
  if (Marked)
    Bitmap.Assign(Result);
  else
    Bitmap.ClearBits();
}

}  // namespace qorvel
