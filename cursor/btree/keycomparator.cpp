/*
 * Sorts out once, in Make, how an index's keys compare, and holds the slower comparisons behind
 * that choice. Make first sets up the field walk through MakeGeneral, then moves on to plain bytes
 * or to runs of one direction if the fields allow it. An early return therefore leaves a
 * comparator that works through CompareFields. CompareSpans orders keys by the runs that Make
 * recorded.
 */
#include "cursor/btree/keycomparator.h"

#include <algorithm>

#include "foundation/datatypes.h"
#include "foundation/localecompare.h"
#include "storage/fieldhelpers.h"

namespace qorvel {

namespace {

int32_t CompareUnsigned(const uint8_t* A, const uint8_t* B, size_t N) {
  const int R = N == 0 ? 0 : std::memcmp(A, B, N);
  return R < 0 ? -1 : (R > 0 ? 1 : 0);
}

// Text ends at its first zero byte or, without one, at Limit, so bytes after the terminator don't
// affect the order.
size_t TextLength(const uint8_t* Text, size_t Limit) {
  const void* End = std::memchr(Text, 0, Limit);
  return End == nullptr ? Limit : size_t(static_cast<const uint8_t*>(End) - Text);
}

int32_t CompareKeyText(int32_t Locale, const uint8_t* A, const uint8_t* B, size_t Limit) {
  return CompareLocaleText(uint32_t(Locale), reinterpret_cast<const char*>(A), TextLength(A, Limit),
                           reinterpret_cast<const char*>(B), TextLength(B, Limit), false);
}

}  // namespace

// Entries of FSpans past FSpanCount stay stale here, which is harmless because the count bounds
// every read of them.
TKeyComparator& TKeyComparator::operator=(const TKeyComparator& Other) {
  if (this == &Other) return *this;
  FFields = Other.FFields;
  FPlainBytes = Other.FPlainBytes;
  FSpanCount = Other.FSpanCount;
  FSpansText = Other.FSpansText;
  FSpanLead = Other.FSpanLead;
  // A few runs: copied one by one rather than by a call.
  for (size_t I = 0; I < FSpanCount; ++I) FSpans[I] = Other.FSpans[I];
  return *this;
}

void TKeyComparator::Clear(const int32_t* LocaleID) {
  FFields = TKeyFields{};
  FFields.LocaleID = LocaleID;
  FPlainBytes = false;
  FSpanCount = 0;
}

void TKeyComparator::MakeGeneral(const TKeyFields& Fields) {
  FFields = Fields;
  FPlainBytes = false;
  FSpanCount = 0;
}

void TKeyComparator::Make(const TKeyFields& Fields, uint16_t KeySize) {
  MakeGeneral(Fields);
  if (Fields.TextIndex) return;
  const int32_t LocaleID = Locale();
  // Locale 0 and no descending key field: keys compare as plain bytes.
  bool Plain = true;
  for (size_t I = 0; I < Fields.Count; ++I) {
    const TFieldDefinition* Field = Fields.Definitions[I];
    if (Fields.Descending[I]) Plain = false;
    if (Field != nullptr && Field->DataType == QORVEL_STRING && LocaleID != 0) Plain = false;
  }
  FPlainBytes = Plain;
  if (Plain) return;
  // Each field takes its flag byte and its indexed bytes, the record ID
  // after them ascending; neighbours of one direction make one run.
  uint8_t Spans = 0;
  size_t Begin = 0;
  const auto Add = [&](bool Descending) {
    // A field of the same direction extends the current run, so no entry is added.
    if (Spans > 0 && FSpans[Spans - 1u].Descending == Descending) return;
    FSpans[Spans++] = {uint16_t(Begin), Descending};
  };
  bool Text = false;
  for (size_t I = 0; I < Fields.Count; ++I) {
    const TFieldDefinition* Field = Fields.Definitions[I];
    // FSpanCount is still 0 here, so runs already written are ignored and CompareFields decides.
    if (Field == nullptr) return;
    const int32_t Indexed = GetIndexedSize(*Field);
    if (Indexed < 0 || Begin > KeySize) return;
    if (Field->DataType == QORVEL_STRING) {
      if (LocaleID != 0) return;
      // Remembered because the locale may change later: SpansOrderAsBytes then turns the runs off.
      Text = true;
    }
    Add(Fields.Descending[I]);
    Begin += size_t(Indexed) + 1;
  }
  if (Begin > KeySize) return;
  // With a descending and an ascending field of 4 indexed bytes each and a KeySize of 14, the runs
  // begin at 0 and 5; the record ID at 10 joins the second, and FSpanLead is 5.
  Add(false);
  FSpanCount = Spans;
  FSpansText = Text;
  FSpanLead = Spans > 1 ? FSpans[1].Begin : KeySize;
}

int32_t TKeyComparator::CompareFields(const uint8_t* Key1, const uint8_t* Key2, uint16_t Length) const {
  const int32_t LocaleID = Locale();
  // This layout is fixed at 3 bytes, up to 61 of text, then 4 more; Length is not consulted, so
  // both keys need 68 readable bytes.
  if (FFields.TextIndex) {
    int32_t R = CompareUnsigned(Key1, Key2, 3);
    if (R == 0) R = CompareKeyText(LocaleID, Key1 + 3, Key2 + 3, 61);
    if (R == 0) R = CompareUnsigned(Key1 + 64, Key2 + 64, 4);
    return R;
  }
  size_t P = 0;
  for (int F = 0; F < FFields.Count && P < Length; ++F) {
    const TFieldDefinition* Definition = FFields.Definitions[size_t(F)];
    const size_t Indexed = Definition != nullptr ? size_t(GetIndexedSize(*Definition)) : 0;
    const bool Descending = FFields.Descending[size_t(F)];
    int32_t R;
    if (LocaleID != 0 && Definition != nullptr && Definition->DataType == QORVEL_STRING) {
      R = CompareUnsigned(Key1 + P, Key2 + P, 1);
      if (R == 0) {
        // P is below Length, so this cannot wrap; a key cut inside the field compares only the
        // text bytes that remain.
        const size_t N = std::min(Indexed, size_t(Length) - P - 1);
        R = CompareKeyText(LocaleID, Key1 + P + 1, Key2 + P + 1, N);
        P += N + 1;
      }
    } else {
      const size_t N = std::min(Indexed + 1, size_t(Length) - P);
      R = CompareUnsigned(Key1 + P, Key2 + P, N);
      P += N;
    }
    if (R != 0) return Descending ? -R : R;
  }
  // Bytes after the last field compare ascending, as does the whole key when there are no fields.
  if (P < Length) return CompareUnsigned(Key1 + P, Key2 + P, Length - P);
  return 0;
}

int32_t TKeyComparator::CompareSpans(const uint8_t* Key1, const uint8_t* Key2, uint16_t Length,
                                     uint8_t First) const {
  for (uint8_t S = First; S < FSpanCount; ++S) {
    const size_t Begin = FSpans[S].Begin;
    if (Begin >= Length) break;
    const size_t End = S + 1u < FSpanCount ? std::min<size_t>(FSpans[S + 1u].Begin, Length) : Length;
    const int R = std::memcmp(Key1 + Begin, Key2 + Begin, End - Begin);
    // A smaller first key gives -1 in an ascending run and 1 in a descending one.
    if (R != 0) return (R < 0) != FSpans[S].Descending ? -1 : 1;
  }
  return 0;
}

}  // namespace qorvel
