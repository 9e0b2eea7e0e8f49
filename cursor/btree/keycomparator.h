// The order of an index's keys. A comparator is made when the index, or its
// key information, changes: it looks at the key's fields once and chooses
// how keys compare (as plain unsigned bytes, as runs of bytes of one
// direction each, or field by field), so that the many comparisons of a
// search need neither the fields nor the choice again. Every comparison of
// keys goes through it.
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/records.h"

namespace qorvel {

class TKeyComparator {
public:
  // What a key is made of, owned by whoever made the comparator: its field
  // count, each field's definition (null where the table lacks the field)
  // and direction, the locale (read at each comparison, so that one set
  // after the making decides text), and whether it is the word index's key.
  struct TKeyFields {
    uint8_t Count = 0;
    const TFieldDefinition* const* Definitions = nullptr;
    const bool* Descending = nullptr;
    const int32_t* LocaleID = nullptr;
    bool TextIndex = false;
  };

  TKeyComparator() = default;
  // Copies only the runs in use: indexes switch several times a write.
  TKeyComparator(const TKeyComparator& Other) { *this = Other; }
  TKeyComparator& operator=(const TKeyComparator& Other);

  // Keys of KeySize bytes made of Fields. Where the fields cannot all be
  // read (a field missing, a damaged size) the comparison walks them.
  void Make(const TKeyFields& Fields, uint16_t KeySize);
  // The field walk only, whatever the fields are (a key information that
  // could not be made whole).
  void MakeGeneral(const TKeyFields& Fields);
  // No key: keys compare as unsigned bytes by the walk of no fields.
  void Clear(const int32_t* LocaleID);

  // The order of the first Length bytes of two keys (-1, 0, 1; a locale's
  // text may give another value of the same sign).
  int32_t Compare(const uint8_t* Key1, const uint8_t* Key2, uint16_t Length) const {
    if (FPlainBytes) return Checked(ComparePlain(Key1, Key2, Length), Key1, Key2, Length);
    if (FSpanCount != 0 && SpansOrderAsBytes()) {
      if (FSpanLead > Length) return Checked(CompareSpans(Key1, Key2, Length, 0), Key1, Key2, Length);
      return Checked(CompareLeadRun(Key1, Key2, Length), Key1, Key2, Length);
    }
    return CompareFields(Key1, Key2, Length);
  }

  // Runs Body with the order of an entry against Key over Length bytes
  // (Order(Entry) as Compare(Entry, Key, Length)), chosen once for the many
  // comparisons of a search: plain keys as their bytes, a key whose first
  // run of bytes decides by that run, others by Compare. (A page search of a
  // short plain key reads its entries as words instead: SearchEntries.)
  template <class TBody>
  decltype(auto) WithKey(const uint8_t* Key, uint16_t Length, TBody&& Body) const {
    if (FPlainBytes)
      return Body([this, Key, Length](const uint8_t* Entry) {
        return Checked(ComparePlain(Entry, Key, Length), Entry, Key, Length);
      });
    if (LeadRunDecides(Length))
      return Body([this, Key, Length](const uint8_t* Entry) {
        return Checked(CompareLeadRun(Entry, Key, Length), Entry, Key, Length);
      });
    return Body([this, Key, Length](const uint8_t* Entry) { return Compare(Entry, Key, Length); });
  }

  // Keys order as plain unsigned bytes (no locale text, no descending field).
  bool PlainBytes() const { return FPlainBytes; }
  // The runs of key bytes order as their bytes: no text among them compares
  // by a locale.
  bool SpansOrderAsBytes() const { return FSpanCount != 0 && !(FSpansText && Locale() != 0); }
  // Two keys whose first Length bytes order as those bytes (plain keys, or
  // runs of bytes all ascending) are equal in order only when equal in bytes.
  bool OrdersAsBytes() const { return FPlainBytes || SpansOrderAsBytes(); }

  // The general order: field by field (locale text, descending fields, the
  // word index's layout). Every faster form agrees with it.
  int32_t CompareFields(const uint8_t* Key1, const uint8_t* Key2, uint16_t Length) const;

  // The order of Length bytes as unsigned bytes (-1, 0, 1). Keys of up to 16
  // bytes (record IDs, integers, dates) compare as one or two big-endian
  // words read only within the Length bytes; longer ones their first eight
  // bytes as a word, the rest by memcmp.
  static int32_t ComparePlain(const uint8_t* Key1, const uint8_t* Key2, size_t Length) {
    uint64_t X, Y;
    if (Length >= 8) {
      X = Word64(Key1);
      Y = Word64(Key2);
      if (X == Y) {
        if (Length > 16) {
          const int R = std::memcmp(Key1 + 8, Key2 + 8, Length - 8);
          return (R > 0) - (R < 0);
        }
        // The last eight bytes: the bytes they share with the first eight
        // are equal by then.
        X = Word64(Key1 + Length - 8);
        Y = Word64(Key2 + Length - 8);
      }
      return (X > Y) - (X < Y);
    }
    if (Length == 0) return 0;
    X = PlainWord(Key1, Length);
    Y = PlainWord(Key2, Length);
    return (X > Y) - (X < Y);
  }

private:
  struct TSpan {
    uint16_t Begin;
    bool Descending;
  };

  int32_t Locale() const { return FFields.LocaleID != nullptr ? *FFields.LocaleID : 0; }
  // A number that orders as the first Length bytes (1 to 8) do, read within
  // them.
  static uint64_t PlainWord(const uint8_t* P, size_t Length) {
    if (Length >= 4) return uint64_t(Word32(P)) << 32 | Word32(P + Length - 4);
    return uint64_t(P[0]) << 16 | uint64_t(P[Length / 2]) << 8 | P[Length - 1];
  }
  // Bytes read so that the first byte in memory is the most significant.
  static uint64_t Word64(const uint8_t* P) {
    uint64_t V;
    std::memcpy(&V, P, 8);
    if constexpr (std::endian::native == std::endian::little) V = __builtin_bswap64(V);
    return V;
  }
  static uint32_t Word32(const uint8_t* P) {
    uint32_t V;
    std::memcpy(&V, P, 4);
    if constexpr (std::endian::native == std::endian::little) V = __builtin_bswap32(V);
    return V;
  }
  // The first run decides nearly every comparison of a search: it is
  // compared first (its first word inline where it has one), the other runs
  // only past an equal one. The caller knows the run lies within Length.
  int32_t CompareLeadRun(const uint8_t* Key1, const uint8_t* Key2, uint16_t Length) const {
    const int32_t R = ComparePlain(Key1, Key2, FSpanLead);
    if (R != 0) return (R < 0) != FSpans[0].Descending ? -1 : 1;
    return FSpanLead == Length ? 0 : CompareSpans(Key1, Key2, Length, 1);
  }
  bool LeadRunDecides(uint16_t Length) const { return SpansOrderAsBytes() && FSpanLead <= Length; }
  // The order by the runs from run First on (the runs before it equal).
  int32_t CompareSpans(const uint8_t* Key1, const uint8_t* Key2, uint16_t Length, uint8_t First) const;
  // A fast comparison's answer, which in debug builds must have the sign of
  // the field walk's.
  int32_t Checked(int32_t R, [[maybe_unused]] const uint8_t* Key1, [[maybe_unused]] const uint8_t* Key2,
                  [[maybe_unused]] uint16_t Length) const {
#ifndef NDEBUG
    const int32_t General = CompareFields(Key1, Key2, Length);
    assert((R > 0) == (General > 0) && (R < 0) == (General < 0));
#endif
    return R;
  }

  TKeyFields FFields;
  bool FPlainBytes = false;
  // Keys whose fields all compare as bytes (no locale text), some of them
  // descending: the runs of bytes of one direction, the last one open to
  // the end of the key. None where the fields decide.
  uint8_t FSpanCount = 0;
  bool FSpansText = false;
  // Where the first run ends (the next one's begin, else the key's end).
  uint16_t FSpanLead = 0;
  std::array<TSpan, MaxKeyFields + 1> FSpans{};
};

}  // namespace qorvel
