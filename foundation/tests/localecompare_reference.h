// TEST-ONLY REFERENCE: a frozen copy of the locale comparison as it was
// before the per-byte fast path was reworked. The differential test in
// localecompare_diff_test.cpp compares the production code against it; the
// engine never includes this file. Keys on disk are ordered by these results,
// so the production code must give the same sign for every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/collationdata.h"

namespace qorvel::reference {

// Locale 0: a-z, 0xE0-0xFE except 0xF7, 0x9A/0x9C/0x9E and 0xFF (to 0x9F)
// upper-case; lower-casing is the inverse. Keys on disk depend on it.
struct TAnsiCase {
  uint8_t Upper[256];
  uint8_t Lower[256];
  constexpr TAnsiCase() : Upper(), Lower() {
    for (int I = 0; I < 256; ++I) Upper[I] = Lower[I] = static_cast<uint8_t>(I);
    auto Pair = [this](int L, int U) {
      Upper[L] = static_cast<uint8_t>(U);
      Lower[U] = static_cast<uint8_t>(L);
    };
    for (int C = 'a'; C <= 'z'; ++C) Pair(C, C - 32);
    for (int C = 0xE0; C <= 0xFE; ++C)
      if (C != 0xF7) Pair(C, C - 32);
    Pair(0x9A, 0x8A);
    Pair(0x9C, 0x8C);
    Pair(0x9E, 0x8E);
    Pair(0xFF, 0x9F);
  }
};
constexpr TAnsiCase AnsiCase;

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

inline int32_t CompareLevel(const TCollationTable& T, const uint8_t* A, size_t LA, const uint8_t* B, size_t LB, int Shift,
                     uint32_t Mask, bool PrimaryOnly = false) {
  TWeightIterator IA(T, A, LA, Shift, Mask, PrimaryOnly), IB(T, B, LB, Shift, Mask, PrimaryOnly);
  for (;;) {
    uint32_t X = IA.Next(), Y = IB.Next();
    if (X != Y) return X < Y ? -1 : 1;
    if (X == 0) return 0;
  }
}

// The length of the common start of two counted texts, eight bytes at a time.
inline size_t CommonPrefix(const uint8_t* A, const uint8_t* B, size_t N) {
  size_t P = 0;
  for (; P + 8 <= N; P += 8) {
    uint64_t X, Y;
    std::memcpy(&X, A + P, 8);
    std::memcpy(&Y, B + P, 8);
    if (X != Y) break;
  }
  while (P < N && A[P] == B[P]) ++P;
  return P;
}

// Per-byte shortcut of a collation for the levels that accent-insensitive
// comparisons use: a byte with exactly one primary-bearing element has that
// element's primary and tertiary weight; a byte without one is ignorable
// there; anything else (contractions, expansions) takes the general path.
constexpr uint8_t fkIgnorable = 0, fkSingle = 1, fkSpecial = 2, fkEnd = 4, fkContract = 8;
struct TFastCollation {
  uint16_t Primary[256];
  uint8_t Tertiary[256];
  uint8_t Kind[256];
};

inline void BuildFast(const TCollationTable& T, TFastCollation& F) {
  for (int B = 0; B < 256; ++B) {
    int Bearing = 0;
    F.Primary[B] = 0;
    F.Tertiary[B] = 0;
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
}

// The shortcut of every offered locale, by position in LocaleDefinitions.
inline const TFastCollation& FastCollation(const TLocaleDefinition& D) {
  static const std::vector<TFastCollation> All = [] {
    std::vector<TFastCollation> V(LocaleDefinitionCount);
    for (uint32_t I = 0; I < LocaleDefinitionCount; ++I) BuildFast(*LocaleDefinitions[I].Collation, V[I]);
    return V;
  }();
  return All[static_cast<size_t>(&D - LocaleDefinitions)];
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
inline int32_t FastLevel(const TCollationTable& T, const TFastCollation& F, bool Tertiary, const uint8_t* A,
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

inline int32_t CompareCollated(const TLocaleDefinition& D, const uint8_t* A, size_t LA, const uint8_t* B, size_t LB,
                        int Levels) {
  const TCollationTable& T = *D.Collation;
  // Equal leading bytes weigh the same on every level; back up to a unit
  // boundary so that no contraction is cut.
  size_t P = CommonPrefix(A, B, LA < LB ? LA : LB);
  if (P == LA && P == LB) return 0;
  while (P > 0 && (T.Flags[A[P - 1]] & cfContractInner)) --P;
  A += P, LA -= P, B += P, LB -= P;
  if (Levels & lvSecondary) {
    int32_t R = CompareLevel(T, A, LA, B, LB, 16, 0xFFFF);
    if (R) return R;
    R = CompareLevel(T, A, LA, B, LB, 8, 0xFF);
    if (R) return R;
    return (Levels & lvTertiary) ? CompareLevel(T, A, LA, B, LB, 0, 0xFF) : 0;
  }
  const TFastCollation& F = FastCollation(D);
  int32_t R = FastLevel<true>(T, F, false, A, A + LA, B, B + LB);
  if (R || !(Levels & lvTertiary)) return R;
  return FastLevel<true>(T, F, true, A, A + LA, B, B + LB);
}

// Whole null-terminated texts, accents ignored: no lengths needed.
inline int32_t CompareCollatedZ(const TLocaleDefinition& D, const uint8_t* A, const uint8_t* B, int Levels) {
  const TCollationTable& T = *D.Collation;
  size_t P = 0;
  while (A[P] == B[P] && A[P]) ++P;
  if (A[P] == 0 && B[P] == 0) return 0;
  while (P > 0 && (T.Flags[A[P - 1]] & cfContractInner)) --P;
  A += P, B += P;
  const TFastCollation& F = FastCollation(D);
  int32_t R = FastLevel<false>(T, F, false, A, nullptr, B, nullptr);
  if (R || !(Levels & lvTertiary)) return R;
  return FastLevel<false>(T, F, true, A, nullptr, B, nullptr);
}

inline int32_t CompareAnsi(const uint8_t* A, const uint8_t* B, size_t Count, bool CaseInsensitive) {
  // Both texts end at their terminators: no byte past a common terminator is
  // read, and no length limit applies.
  if (!CaseInsensitive)
    return Sign(Count ? std::strncmp(reinterpret_cast<const char*>(A), reinterpret_cast<const char*>(B), Count)
                      : std::strcmp(reinterpret_cast<const char*>(A), reinterpret_cast<const char*>(B)));
  const uint8_t* U = AnsiCase.Upper;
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

inline int32_t CompareAnsiCounted(const uint8_t* A, size_t LA, const uint8_t* B, size_t LB, bool CaseInsensitive) {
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

inline const TLocaleDefinition* FindLocaleDefinition(uint32_t Locale) {
  if (Locale == 0) return nullptr;
  uint32_t Lo = 0, Hi = LocaleDefinitionCount;
  while (Lo < Hi) {
    uint32_t Mid = (Lo + Hi) / 2;
    uint32_t Id = LocaleDefinitions[Mid].ID;
    if (Id == Locale) return &LocaleDefinitions[Mid];
    if (Id < Locale) Lo = Mid + 1;
    else Hi = Mid;
  }
  return nullptr;
}

inline int32_t OSCompareChar(uint32_t Locale, char C1, char C2) {
  const TLocaleDefinition* D = FindLocaleDefinition(Locale);
  uint8_t A = static_cast<uint8_t>(C1), B = static_cast<uint8_t>(C2);
  if (!D) return A == B ? 0 : (A < B ? -1 : 1);
  return CompareCollated(*D, &A, A ? 1 : 0, &B, B ? 1 : 0, lvPrimary | lvSecondary | lvTertiary);
}

inline int32_t OSCompareCharNoAccent(uint32_t Locale, char C1, char C2) {
  const TLocaleDefinition* D = FindLocaleDefinition(Locale);
  uint8_t A = static_cast<uint8_t>(C1), B = static_cast<uint8_t>(C2);
  if (!D) return A == B ? 0 : (A < B ? -1 : 1);
  return CompareCollated(*D, &A, A ? 1 : 0, &B, B ? 1 : 0, lvPrimary | lvTertiary);
}

inline int32_t OSCompareStrings(uint32_t Locale, const char* Text1, const char* Text2, uint32_t Count,
                         bool CaseInsensitive) {
  const auto* A = reinterpret_cast<const uint8_t*>(Text1);
  const auto* B = reinterpret_cast<const uint8_t*>(Text2);
  if (Locale == 0) return CompareAnsi(A, B, Count, CaseInsensitive);
  const TLocaleDefinition* D = FindLocaleDefinition(Locale);
  if (!D) return CompareAnsi(A, B, Count, CaseInsensitive);
  if (Count == 0) return CompareCollatedZ(*D, A, B, CaseInsensitive ? lvPrimary : (lvPrimary | lvTertiary));
  size_t LA = Count ? strnlen(Text1, Count) : std::strlen(Text1);
  size_t LB = Count ? strnlen(Text2, Count) : std::strlen(Text2);
  return CompareCollated(*D, A, LA, B, LB, CaseInsensitive ? lvPrimary : (lvPrimary | lvTertiary));
}

inline int32_t CompareLocaleText(uint32_t Locale, const char* Text1, size_t Length1, const char* Text2, size_t Length2,
                          bool CaseInsensitive) {
  const auto* A = reinterpret_cast<const uint8_t*>(Text1);
  const auto* B = reinterpret_cast<const uint8_t*>(Text2);
  const TLocaleDefinition* D = FindLocaleDefinition(Locale);
  if (!D) return CompareAnsiCounted(A, Length1, B, Length2, CaseInsensitive);
  return CompareCollated(*D, A, Length1, B, Length2,
                         CaseInsensitive ? lvPrimary : (lvPrimary | lvTertiary));
}

}  // namespace qorvel::reference
