#include "foundation/localecompare.h"
#include "foundation/ansicase.h"

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qorvel {

namespace {

inline int32_t Sign(int V) { return V < 0 ? -1 : (V > 0 ? 1 : 0); }

// Levels of a comparison.
constexpr int lvPrimary = 1, lvSecondary = 2, lvTertiary = 4;

// Walks the collation elements of a counted text and hands out the non-zero
// weights of one level.
class TWeightIterator {
public:
  // With PrimaryOnly, only elements that carry a primary weight count (the
  // case level of an accent-insensitive comparison ignores accent marks).
  TWeightIterator(const TCollationTable& T, const uint8_t* S, size_t Len, int Shift, uint32_t Mask,
                  bool PrimaryOnly)
      : FTable(T), FText(S), FLen(Len), FShift(Shift), FMask(Mask), FPrimaryOnly(PrimaryOnly) {}

  // The next non-zero weight, 0 at the end of the text.
  uint32_t Next() {
    for (;;) {
      while (FPendCount) {
        TCollationElement E = *FPend++;
        --FPendCount;
        uint32_t W = (E >> FShift) & FMask;
        if (W && (!FPrimaryOnly || (E >> 16) != 0)) return W;
      }
      if (FPos >= FLen) return 0;
      uint8_t B = FText[FPos];
      if (FTable.Flags[B] & cfContractStart) {
        const TCollationContraction* C = FTable.Contractions + FTable.ContractionFirst[B];
        const TCollationContraction* E = C + FTable.ContractionCount[B];
        for (; C < E; ++C)
          if (FPos + C->Length <= FLen && std::memcmp(C->Bytes, FText + FPos, C->Length) == 0) break;
        if (C < E) {
          FPend = FTable.Elements + C->Start;
          FPendCount = C->Count;
          FPos += C->Length;
          continue;
        }
      }
      FPend = FTable.Elements + FTable.ByteStart[B];
      FPendCount = FTable.ByteCount[B];
      ++FPos;
    }
  }

private:
  const TCollationTable& FTable;
  const uint8_t* FText;
  size_t FLen;
  int FShift;
  uint32_t FMask;
  bool FPrimaryOnly;
  size_t FPos = 0;
  const TCollationElement* FPend = nullptr;
  uint8_t FPendCount = 0;
};

int32_t CompareLevel(const TCollationTable& T, const uint8_t* A, size_t LA, const uint8_t* B, size_t LB, int Shift,
                     uint32_t Mask, bool PrimaryOnly = false) {
  TWeightIterator IA(T, A, LA, Shift, Mask, PrimaryOnly), IB(T, B, LB, Shift, Mask, PrimaryOnly);
  for (;;) {
    uint32_t X = IA.Next(), Y = IB.Next();
    if (X != Y) return X < Y ? -1 : 1;
    if (X == 0) return 0;
  }
}

// The length of the common start of two counted texts, eight bytes at a time.
size_t CommonPrefix(const uint8_t* A, const uint8_t* B, size_t N) {
  size_t P = 0;
  for (; P + 8 <= N; P += 8) {
    uint64_t X, Y;
    std::memcpy(&X, A + P, 8);
    std::memcpy(&Y, B + P, 8);
    if (X != Y) {
      if constexpr (std::endian::native == std::endian::little) return P + (std::countr_zero(X ^ Y) >> 3);
      else return P + (std::countl_zero(X ^ Y) >> 3);
    }
  }
  while (P < N && A[P] == B[P]) ++P;
  return P;
}

// The length of the common start of two null-terminated texts. A byte is
// read only when every byte before it is equal and not a terminator.
inline size_t CommonPrefixZ(const uint8_t* A, const uint8_t* B) {
  size_t P = 0;
  while (A[P] == B[P] && A[P]) ++P;
  return P;
}

// Per-byte shortcut of a collation for the levels that accent-insensitive
// comparisons use: a byte with exactly one primary-bearing element has that
// element's primary and tertiary weight; a byte without one is ignorable
// there; anything else (contractions, expansions) takes the general path.
constexpr uint8_t fkIgnorable = 0, fkSingle = 1, fkSpecial = 2, fkEnd = 4, fkContract = 8;

// In TFastCollation::Weight: the byte starts some contraction, but weighs as
// its single element when the next byte cannot continue one.
constexpr uint32_t fwContract = 0x80000000u;

struct TFastCollation {
  uint16_t Primary[256];
  uint8_t Tertiary[256];
  uint8_t Kind[256];
  // Primary weight << 8 | tertiary weight of a byte with one primary-bearing
  // element (ordered as the two levels are), or 0 for the general path.
  uint32_t Weight[256];
  // Bytes that are the second byte of some contraction.
  uint8_t Follows[256];
  // Non-final bytes of some contraction (the collation's cfContractInner).
  uint8_t Inner[256];
  // Bytes that are a unit of their own wherever they stand (they start no
  // contraction): the same byte on both sides weighs the same.
  uint8_t Alone[256];
};

void BuildFast(const TCollationTable& T, TFastCollation& F) {
  for (int B = 0; B < 256; ++B) {
    int Bearing = 0;
    F.Primary[B] = 0;
    F.Tertiary[B] = 0;
    F.Follows[B] = 0;
    F.Inner[B] = (T.Flags[B] & cfContractInner) ? 1 : 0;
    for (int K = 0; K < T.ByteCount[B]; ++K) {
      TCollationElement E = T.Elements[T.ByteStart[B] + K];
      if ((E >> 16) == 0) continue;
      ++Bearing;
      F.Primary[B] = static_cast<uint16_t>(E >> 16);
      F.Tertiary[B] = static_cast<uint8_t>(E & 0xFF);
    }
    if (Bearing > 1) F.Kind[B] = fkSpecial;
    else F.Kind[B] = static_cast<uint8_t>((Bearing ? fkSingle : fkIgnorable) |
                                          ((T.Flags[B] & cfContractStart) ? fkContract : 0));
  }
  // The terminator ends a null-terminated text; inside a counted text it
  // takes the general path.
  F.Kind[0] = fkEnd;
  for (int B = 0; B < 256; ++B) {
    if (!(T.Flags[B] & cfContractStart)) continue;
    for (int K = 0; K < T.ContractionCount[B]; ++K) {
      const TCollationContraction& C = T.Contractions[T.ContractionFirst[B] + K];
      // A contraction of one byte would match whatever follows.
      if (C.Length < 2) F.Kind[B] = fkSpecial;
      else F.Follows[C.Bytes[1]] = 1;
    }
  }
  for (int B = 0; B < 256; ++B) {
    F.Alone[B] = (B != 0 && !(T.Flags[B] & cfContractStart)) ? 1 : 0;
    uint32_t W = static_cast<uint32_t>(F.Primary[B]) << 8 | F.Tertiary[B];
    if (F.Kind[B] == fkSingle) F.Weight[B] = W;
    // A zero case weight ends the case level in the general path; such a
    // byte never takes the shortcut when it might start a contraction.
    else if (F.Kind[B] == (fkSingle | fkContract) && F.Tertiary[B]) F.Weight[B] = W | fwContract;
    else F.Weight[B] = 0;
  }
}

// The longest contraction of any collation (TCollationContraction::Bytes).
constexpr size_t MaxContraction = 3;

// True when a contraction that starts at J and ends past Q matches A, or
// might: one that reaches past the P equal bytes counts as a match.
inline bool Spans(const TCollationTable& T, const TFastCollation& F, const uint8_t* A, size_t J, size_t Q,
                  size_t P) {
  uint8_t B = A[J];
  if (!(T.Flags[B] & cfContractStart)) return false;
  if (J + 1 < P && !F.Follows[A[J + 1]]) return false;  // no contraction goes on with that byte
  const TCollationContraction* C = T.Contractions + T.ContractionFirst[B];
  const TCollationContraction* E = C + T.ContractionCount[B];
  for (; C < E; ++C) {
    if (J + C->Length <= Q) continue;
    if (J + C->Length > P || std::memcmp(C->Bytes, A + J, C->Length) == 0) return true;
  }
  return false;
}

// The length of the unit that starts at I, where I + MaxContraction bytes
// are there to look at: the first contraction that matches, else 1.
inline size_t UnitLengthAt(const TCollationTable& T, const TFastCollation& F, const uint8_t* A, size_t I) {
  const uint8_t B = A[I];
  if (!(T.Flags[B] & cfContractStart) || !F.Follows[A[I + 1]]) return 1;
  const TCollationContraction* C = T.Contractions + T.ContractionFirst[B];
  const TCollationContraction* E = C + T.ContractionCount[B];
  for (; C < E; ++C)
    if (C->Length > 0 && std::memcmp(C->Bytes, A + I, C->Length) == 0) return C->Length;
  return 1;
}

// The first unit start at or past End - MaxContraction + 1 reached from I,
// in a run of two bytes taking turns from I to End (A[K] == A[K - 2]).
// A unit that starts at least MaxContraction bytes before End is decided by
// which byte of the pair it starts at, so once a start falls on the same
// byte of the pair again the units repeat, and whole cycles of them are
// passed over at once (Hungarian "SZSZ...", where each letter can end one
// digraph and start the other).
size_t PassPairRun(const TCollationTable& T, const TFastCollation& F, const uint8_t* A, size_t I, size_t End) {
  size_t Seen[2] = {SIZE_MAX, SIZE_MAX};
  size_t J = I;
  while (J + MaxContraction <= End) {
    size_t& First = Seen[(J - I) % 2];
    if (First != SIZE_MAX) {
      const size_t Cycle = J - First;
      J += (End - MaxContraction - J) / Cycle * Cycle;
      break;
    }
    First = J;
    J += UnitLengthAt(T, F, A, J);
  }
  while (J + MaxContraction <= End) J += UnitLengthAt(T, F, A, J);
#ifndef NDEBUG
  size_t Plain = I;
  while (Plain + MaxContraction <= End) Plain += UnitLengthAt(T, F, A, Plain);
  assert(Plain == J && "the cycles passed over split as the units one by one");
#endif
  return J;
}

// A unit boundary at or before P, where P bytes of A are equal to the other
// text's and position 0 of A is a unit boundary: every unit before it lies
// inside the equal bytes and so weighs the same on both sides.
//
// Q is a boundary however the text before it splits into units when no
// contraction that could hold byte Q - 1 and go on past it matches: byte
// Q - 1 sits inside no contraction at all, or none matches from Q - 1 or
// Q - 2 (contractions are at most three bytes long). A few positions back
// from P are tried. Only where contractions overlap all along (Spanish
// "llll...") the units are counted forward from 0 instead: the boundary then
// lies within MaxContraction bytes of P, so that the caller moves on by
// nearly all the bytes looked at and the whole comparison stays linear.
[[gnu::noinline]] size_t UnitBoundaryInRun(const TCollationTable& T, const TFastCollation& F, const uint8_t* A,
                                           size_t P) {
  constexpr size_t Backward = 8;
  const size_t Low = P > Backward ? P - Backward : 0;
  for (size_t Q = P; Q > Low; --Q) {
    if (!F.Inner[A[Q - 1]]) return Q;
    if (!Spans(T, F, A, Q - 1, Q, P) && (Q < 2 || !Spans(T, F, A, Q - 2, Q, P))) return Q;
  }
  if (Low == 0) return 0;
  size_t I = 0;
  // A unit that starts at I is decided by bytes I to I + 2 at most: inside
  // the equal bytes both texts split it alike.
  while (I + MaxContraction <= P) {
    uint8_t B = A[I];
    size_t Length = 1;
    if ((T.Flags[B] & cfContractStart) && F.Follows[A[I + 1]]) {
      const TCollationContraction* C = T.Contractions + T.ContractionFirst[B];
      const TCollationContraction* E = C + T.ContractionCount[B];
      if (A[I + 1] == B && A[I + 2] == B) {
        // Inside a run of one byte every unit that starts at least three
        // bytes before the run's end sees the same three bytes, so it has the
        // same length: the first contraction of B, B, B that matches.
        for (; C < E; ++C) {
          uint8_t M = 0;
          while (M < C->Length && C->Bytes[M] == B) ++M;
          if (C->Length > 0 && M == C->Length) {
            Length = C->Length;
            break;
          }
        }
        size_t End = I + 3;
        const uint64_t Run = UINT64_C(0x0101010101010101) * B;
        for (; End + 8 <= P; End += 8) {
          uint64_t W;
          std::memcpy(&W, A + End, 8);
          if (W != Run) break;
        }
        while (End < P && A[End] == B) ++End;
        I += ((End - MaxContraction - I) / Length + 1) * Length;
        continue;
      }
      if (I + 4 <= P && A[I + 2] == B && A[I + 3] == A[I + 1]) {
        size_t End = I + 4;
        while (End < P && A[End] == A[End - 2]) ++End;
        if (End - I >= 4 * MaxContraction) {
          I = PassPairRun(T, F, A, I, End);
          continue;
        }
      }
      Length = UnitLengthAt(T, F, A, I);
    }
    I += Length;
  }
  return I;
}

// The usual case at once: the text start, or a byte before P that sits
// inside no contraction.
[[gnu::always_inline]] inline size_t UnitBoundary(const TCollationTable& T, const TFastCollation& F,
                                                  const uint8_t* A, size_t P) {
  if (P == 0 || !F.Inner[A[P - 1]]) return P;
  return UnitBoundaryInRun(T, F, A, P);
}

// What a comparison under an offered locale needs, found by the locale ID.
struct TLocaleEntry {
  uint32_t ID;
  const TLocaleDefinition* Definition;
  const TFastCollation* Fast;
};

class TLocaleIndex {
public:
  static constexpr uint32_t SlotCount = 1024;  // a power of two, well above the locale count

  TLocaleIndex() : FSlots() {
    // One shortcut per distinct collation.
    std::vector<const TCollationTable*> Tables;
    std::vector<size_t> Index(LocaleDefinitionCount);
    for (uint32_t I = 0; I < LocaleDefinitionCount; ++I) {
      size_t K = 0;
      while (K < Tables.size() && Tables[K] != LocaleDefinitions[I].Collation) ++K;
      if (K == Tables.size()) Tables.push_back(LocaleDefinitions[I].Collation);
      Index[I] = K;
    }
    FFast.resize(Tables.size());
    for (size_t K = 0; K < Tables.size(); ++K) BuildFast(*Tables[K], FFast[K]);
    // At least one slot stays empty, so that every search ends.
    for (uint32_t I = 0; I < LocaleDefinitionCount && I + 1 < SlotCount; ++I) {
      uint32_t S = Slot(LocaleDefinitions[I].ID);
      while (FSlots[S].ID) S = (S + 1) & (SlotCount - 1);
      FSlots[S] = {LocaleDefinitions[I].ID, &LocaleDefinitions[I], &FFast[Index[I]]};
    }
  }

  // The entry of an offered locale, nullptr for 0 and unknown IDs.
  const TLocaleEntry* Find(uint32_t Locale) const {
    if (Locale == 0) return nullptr;
    for (uint32_t S = Slot(Locale);; S = (S + 1) & (SlotCount - 1)) {
      if (FSlots[S].ID == Locale) return &FSlots[S];
      if (FSlots[S].ID == 0) return nullptr;
    }
  }

private:
  static uint32_t Slot(uint32_t ID) { return ((ID ^ (ID >> 13)) * 0x9E3779B1u) >> 22; }

  TLocaleEntry FSlots[SlotCount];
  std::vector<TFastCollation> FFast;
};
static_assert(TLocaleIndex::SlotCount == 1u << 10, "Slot takes the top ten bits of the hash");

[[gnu::always_inline]] inline const TLocaleIndex& LocaleIndex() {
  static const TLocaleIndex Index;
  return Index;
}

// Hands out the weights of one level (primary, or the case level of
// primary-bearing elements) with the per-byte shortcut; contractions and
// expansions go through the tables. Counted texts end at End, others at
// their terminator.
template <bool Counted>
class TFastIterator {
public:
  TFastIterator(const TCollationTable& T, const TFastCollation& F, bool Tertiary, const uint8_t* S,
                const uint8_t* End)
      : FTable(T), FKind(F.Kind), FPrimary(F.Primary), FTertiary(F.Tertiary), FIsTertiary(Tertiary), FPos(S),
        FEnd(End) {}

  [[gnu::always_inline]] inline uint32_t Next() {
    for (;;) {
      while (FPendCount) {
        TCollationElement E = *FPend++;
        --FPendCount;
        if (E >> 16) return FIsTertiary ? (E & 0xFF) : (E >> 16);
      }
      if (Counted && FPos == FEnd) return 0;
      uint8_t B = *FPos;
      uint8_t K = FKind[B];
      if (K == fkSingle) {
        ++FPos;
        return FIsTertiary ? FTertiary[B] : FPrimary[B];
      }
      if (K == fkIgnorable) {
        ++FPos;
        continue;
      }
      if (K == fkEnd) {
        if (!Counted) return 0;
        ++FPos;  // a zero byte inside a counted text is ignorable
        continue;
      }
      if (FTable.Flags[B] & cfContractStart) {
        const TCollationContraction* C = FTable.Contractions + FTable.ContractionFirst[B];
        const TCollationContraction* E = C + FTable.ContractionCount[B];
        for (; C < E; ++C) {
          if (Counted && C->Length > static_cast<size_t>(FEnd - FPos)) continue;
          uint8_t M = 1;  // the terminator never matches a contraction byte
          while (M < C->Length && FPos[M] == C->Bytes[M]) ++M;
          if (M == C->Length) break;
        }
        if (C < E) {
          FPend = FTable.Elements + C->Start;
          FPendCount = C->Count;
          FPos += C->Length;
          continue;
        }
      }
      FPend = FTable.Elements + FTable.ByteStart[B];
      FPendCount = FTable.ByteCount[B];
      ++FPos;
    }
  }

private:
  const TCollationTable& FTable;
  const uint8_t* FKind;
  const uint16_t* FPrimary;
  const uint8_t* FTertiary;
  bool FIsTertiary;
  const uint8_t* FPos;
  const uint8_t* FEnd;
  const TCollationElement* FPend = nullptr;
  uint8_t FPendCount = 0;
};

template <bool Counted>
int32_t FastLevel(const TCollationTable& T, const TFastCollation& F, bool Tertiary, const uint8_t* A,
                  const uint8_t* EndA, const uint8_t* B, const uint8_t* EndB) {
  // Most bytes of both texts have one weight each.
  if (!Tertiary) {
    while ((!Counted || (A < EndA && B < EndB)) && (F.Kind[*A] == fkSingle) && (F.Kind[*B] == fkSingle)) {
      if (F.Primary[*A] != F.Primary[*B]) return F.Primary[*A] < F.Primary[*B] ? -1 : 1;
      ++A, ++B;
    }
  } else {
    while ((!Counted || (A < EndA && B < EndB)) && (F.Kind[*A] == fkSingle) && (F.Kind[*B] == fkSingle)) {
      if (F.Tertiary[*A] != F.Tertiary[*B]) return F.Tertiary[*A] < F.Tertiary[*B] ? -1 : 1;
      ++A, ++B;
    }
  }
  TFastIterator<Counted> IA(T, F, Tertiary, A, EndA), IB(T, F, Tertiary, B, EndB);
  for (;;) {
    uint32_t X = IA.Next(), Y = IB.Next();
    if (X != Y) return X < Y ? -1 : 1;
    if (X == 0) return 0;
  }
}

// The weight of a byte that may start a contraction: its single element's
// when the next byte (if any) continues no contraction, else 0.
template <bool Counted>
[[gnu::always_inline]] inline uint32_t Resolve(const TFastCollation& F, uint32_t W, const uint8_t* P,
                                               const uint8_t* End) {
  if (!(W & fwContract)) return W;
  if (Counted && P + 1 == End) return W & ~fwContract;
  // A null-terminated text has at least its terminator after a non-zero byte.
  return F.Follows[P[1]] ? 0 : (W & ~fwContract);
}

// The rest of a comparison from a unit boundary up to which the primary
// weights were equal; Case is the first case difference so far.
template <bool Counted>
[[gnu::noinline]] int32_t CompareGeneral(const TCollationTable& T, const TFastCollation& F, const uint8_t* A,
                                         const uint8_t* EndA, const uint8_t* B, const uint8_t* EndB,
                                         bool CaseLevel, int32_t Case) {
  int32_t R = FastLevel<Counted>(T, F, false, A, EndA, B, EndB);
  if (R || !CaseLevel) return R;
  if (Case) return Case;
  return FastLevel<Counted>(T, F, true, A, EndA, B, EndB);
}

// The primary level and, with CaseLevel, the case level of the
// primary-bearing elements, accents ignored. Runs of equal bytes are skipped;
// at each unit that differs, a pair of bytes with a single weight each
// decides on the primary level or notes the first case difference, and the
// pass goes on. Anything else hands over to the level-by-level general path
// at that unit boundary. Counted texts end at EndA and EndB, others at their
// terminators.
template <bool Counted, bool CaseLevel>
int32_t CompareShortcut(const TLocaleEntry& L, const uint8_t* A, const uint8_t* EndA, const uint8_t* B,
                        const uint8_t* EndB) {
  const TFastCollation& F = *L.Fast;
  const uint32_t* Weight = F.Weight;
  int32_t Case = 0;  // the first difference on the case level so far
  for (;;) {
    // Equal leading bytes weigh the same on every level; back up to a unit
    // boundary so that no contraction is cut (A and B are one already).
    size_t P;
    if (Counted) {
      size_t LA = static_cast<size_t>(EndA - A), LB = static_cast<size_t>(EndB - B);
      P = CommonPrefix(A, B, LA < LB ? LA : LB);
      if (P == LA && P == LB) return Case;
    } else {
      P = CommonPrefixZ(A, B);
      if (A[P] == 0 && B[P] == 0) return Case;
    }
    P = UnitBoundary(*L.Definition->Collation, F, A, P);
    A += P, B += P;
    // Unit by unit while the texts differ; a run of equal bytes goes back to
    // the skip above.
    for (;;) {
      if (Counted && (A == EndA || B == EndB)) {
        if (A == EndA && B == EndB) return Case;
        return CompareGeneral<Counted>(*L.Definition->Collation, F, A, EndA, B, EndB, CaseLevel, Case);
      }
      if (!CaseLevel || Case) {
        // Only the primary level can still decide: a tight pass over bytes
        // that are units of one element each (weights 1 to 0xFFFFFF; 0 and
        // the contraction mark leave it).
        while (!Counted || (A < EndA && B < EndB)) {
          uint32_t X = Weight[*A], Y = Weight[*B];
          if (((X - 1) | (Y - 1)) >> 24) break;
          if ((X ^ Y) >> 8) return X < Y ? -1 : 1;
          ++A, ++B;
        }
        if (Counted && (A == EndA || B == EndB)) continue;
      }
      uint32_t X = Weight[*A], Y = Weight[*B];
      if ((X | Y) & fwContract) {
        X = Resolve<Counted>(F, X, A, EndA);
        Y = Resolve<Counted>(F, Y, B, EndB);
      }
      if (X && Y) {
        if ((X ^ Y) >> 8) return X < Y ? -1 : 1;
        if (CaseLevel && !Case && X != Y) Case = X < Y ? -1 : 1;
        ++A, ++B;
        if (Counted) {
          if (A == EndA || B == EndB) continue;
          if (*A == *B && (A + 1 == EndA || B + 1 == EndB || A[1] == B[1])) break;
        } else if (*A == *B && (*A == 0 || A[1] == B[1])) {
          break;  // a non-zero byte has at least the terminator after it
        }
        continue;
      }
      // A unit of its own against the same byte (an expansion, an ignorable
      // byte); a byte without a primary-bearing element on one side only.
      if (*A == *B && F.Alone[*A]) {
        ++A, ++B;
        continue;
      }
      if (!X && F.Kind[*A] == fkIgnorable) {
        ++A;
        continue;
      }
      if (!Y && F.Kind[*B] == fkIgnorable) {
        ++B;
        continue;
      }
      return CompareGeneral<Counted>(*L.Definition->Collation, F, A, EndA, B, EndB, CaseLevel, Case);
    }
  }
}

int32_t CompareCollated(const TLocaleEntry& L, const uint8_t* A, size_t LA, const uint8_t* B, size_t LB,
                        int Levels) {
  if (Levels & lvSecondary) {
    const TCollationTable& T = *L.Definition->Collation;
    // Equal leading bytes weigh the same on every level; back up to a unit
    // boundary so that no contraction is cut.
    size_t P = CommonPrefix(A, B, LA < LB ? LA : LB);
    if (P == LA && P == LB) return 0;
    P = UnitBoundary(T, *L.Fast, A, P);
    A += P, LA -= P, B += P, LB -= P;
    int32_t R = CompareLevel(T, A, LA, B, LB, 16, 0xFFFF);
    if (R) return R;
    R = CompareLevel(T, A, LA, B, LB, 8, 0xFF);
    if (R) return R;
    return (Levels & lvTertiary) ? CompareLevel(T, A, LA, B, LB, 0, 0xFF) : 0;
  }
  if (Levels & lvTertiary) return CompareShortcut<true, true>(L, A, A + LA, B, B + LB);
  return CompareShortcut<true, false>(L, A, A + LA, B, B + LB);
}

int32_t CompareAnsi(const uint8_t* A, const uint8_t* B, size_t Count, bool CaseInsensitive) {
  // Both texts end at their terminators: no byte past a common terminator is
  // read, and no length limit applies.
  if (!CaseInsensitive)
    return Sign(Count ? std::strncmp(reinterpret_cast<const char*>(A), reinterpret_cast<const char*>(B), Count)
                      : std::strcmp(reinterpret_cast<const char*>(A), reinterpret_cast<const char*>(B)));
  const uint8_t* U = AnsiCase.Upper.data();
  for (size_t I = 0; Count == 0 || I < Count; ++I) {
    uint8_t X = A[I], Y = B[I];
    if (X != Y) {
      X = U[X], Y = U[Y];
      if (X != Y) return X < Y ? -1 : 1;
    } else if (X == 0) {
      return 0;
    }
  }
  return 0;
}

int32_t CompareAnsiCounted(const uint8_t* A, size_t LA, const uint8_t* B, size_t LB, bool CaseInsensitive) {
  size_t N = LA < LB ? LA : LB;
  if (!CaseInsensitive) {
    int R = std::memcmp(A, B, N);
    if (R) return Sign(R);
  } else {
    for (size_t I = 0; I < N; ++I) {
      uint8_t X = AnsiCase.Upper[A[I]], Y = AnsiCase.Upper[B[I]];
      if (X != Y) return X < Y ? -1 : 1;
    }
  }
  return LA == LB ? 0 : (LA < LB ? -1 : 1);
}

void MapText(const uint8_t* Table, char* Text) {
  for (auto* P = reinterpret_cast<uint8_t*>(Text); *P; ++P) *P = Table[*P];
}

}  // namespace

const TLocaleDefinition* FindLocaleDefinition(uint32_t Locale) {
  const TLocaleEntry* L = LocaleIndex().Find(Locale);
  return L ? L->Definition : nullptr;
}

bool OSValidLocale(uint32_t Locale) { return FindLocaleDefinition(Locale) != nullptr; }

int32_t OSCompareChar(uint32_t Locale, char C1, char C2) {
  const TLocaleEntry* L = LocaleIndex().Find(Locale);
  uint8_t A = static_cast<uint8_t>(C1), B = static_cast<uint8_t>(C2);
  if (!L) return A == B ? 0 : (A < B ? -1 : 1);
  return CompareCollated(*L, &A, A ? 1 : 0, &B, B ? 1 : 0, lvPrimary | lvSecondary | lvTertiary);
}

int32_t OSCompareCharNoAccent(uint32_t Locale, char C1, char C2) {
  const TLocaleEntry* L = LocaleIndex().Find(Locale);
  uint8_t A = static_cast<uint8_t>(C1), B = static_cast<uint8_t>(C2);
  if (!L) return A == B ? 0 : (A < B ? -1 : 1);
  return CompareCollated(*L, &A, A ? 1 : 0, &B, B ? 1 : 0, lvPrimary | lvTertiary);
}

int32_t OSCompareStrings(uint32_t Locale, const char* Text1, const char* Text2, uint32_t Count,
                         bool CaseInsensitive) {
  const auto* A = reinterpret_cast<const uint8_t*>(Text1);
  const auto* B = reinterpret_cast<const uint8_t*>(Text2);
  if (Locale == 0) return CompareAnsi(A, B, Count, CaseInsensitive);
  const TLocaleEntry* L = LocaleIndex().Find(Locale);
  if (!L) return CompareAnsi(A, B, Count, CaseInsensitive);
  if (Count == 0)  // whole null-terminated texts: no lengths needed
    return CaseInsensitive ? CompareShortcut<false, false>(*L, A, nullptr, B, nullptr)
                           : CompareShortcut<false, true>(*L, A, nullptr, B, nullptr);
  size_t LA = strnlen(Text1, Count);
  size_t LB = strnlen(Text2, Count);
  return CompareCollated(*L, A, LA, B, LB, CaseInsensitive ? lvPrimary : (lvPrimary | lvTertiary));
}

int32_t CompareLocaleText(uint32_t Locale, const char* Text1, size_t Length1, const char* Text2, size_t Length2,
                          bool CaseInsensitive) {
  const auto* A = reinterpret_cast<const uint8_t*>(Text1);
  const auto* B = reinterpret_cast<const uint8_t*>(Text2);
  const TLocaleEntry* L = LocaleIndex().Find(Locale);
  if (!L) return CompareAnsiCounted(A, Length1, B, Length2, CaseInsensitive);
  return CompareCollated(*L, A, Length1, B, Length2, CaseInsensitive ? lvPrimary : (lvPrimary | lvTertiary));
}

const uint8_t* UpperCaseTable(uint32_t Locale) {
  const TLocaleDefinition* D = FindLocaleDefinition(Locale);
  return D ? D->UpperCase : AnsiCase.Upper.data();
}

const uint8_t* LowerCaseTable(uint32_t Locale) {
  const TLocaleDefinition* D = FindLocaleDefinition(Locale);
  return D ? D->LowerCase : AnsiCase.Lower.data();
}

void OSUpperString(uint32_t Locale, char* Text) { MapText(UpperCaseTable(Locale), Text); }
void OSLowerString(uint32_t Locale, char* Text) { MapText(LowerCaseTable(Locale), Text); }

void OSUpperString(uint32_t Locale, std::string& Text) {
  const uint8_t* T = UpperCaseTable(Locale);
  for (char& C : Text) C = static_cast<char>(T[static_cast<uint8_t>(C)]);
}

void OSLowerString(uint32_t Locale, std::string& Text) {
  const uint8_t* T = LowerCaseTable(Locale);
  for (char& C : Text) C = static_cast<char>(T[static_cast<uint8_t>(C)]);
}

}  // namespace qorvel
