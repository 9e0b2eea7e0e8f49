#include "foundation/localecompare.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace qorvel {

namespace {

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

void BuildFast(const TCollationTable& T, TFastCollation& F) {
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
const TFastCollation& FastCollation(const TLocaleDefinition& D) {
  static const std::vector<TFastCollation> All = [] {
    std::vector<TFastCollation> V(LocaleDefinitionCount);
    for (uint32_t I = 0; I < LocaleDefinitionCount; ++I) BuildFast(*LocaleDefinitions[I].Collation, V[I]);
    return V;
  }();
  return All[static_cast<size_t>(&D - LocaleDefinitions)];
}

constexpr int32_t FastGiveUp = 2;

// True when a contraction starts at P (Left bytes remain; SIZE_MAX for a
// null-terminated text, whose terminator never matches a contraction byte).
bool ContractionAt(const TCollationTable& T, const uint8_t* P, size_t Left) {
  const TCollationContraction* C = T.Contractions + T.ContractionFirst[*P];
  const TCollationContraction* E = C + T.ContractionCount[*P];
  for (; C < E; ++C) {
    if (C->Length > Left) continue;
    uint8_t K = 1;
    while (K < C->Length && P[K] == C->Bytes[K]) ++K;
    if (K == C->Length) return true;
  }
  return false;
}

// The kind of the byte at P once a contraction start that begins no
// contraction here is resolved.
inline uint8_t KindAt(const TCollationTable& T, const uint8_t* Kind, const uint8_t* P, size_t Left) {
  uint8_t K = Kind[*P];
  if (K & fkContract) K = ContractionAt(T, P, Left) ? fkSpecial : static_cast<uint8_t>(K & ~fkContract);
  return K;
}

// One level through the shortcut: -1, 0, 1, or FastGiveUp at a byte that
// needs the general path.
template <typename TWeight>
int32_t FastLevel(const TCollationTable& T, const TWeight* W, const uint8_t* Kind, const uint8_t* A, size_t LA,
                  const uint8_t* B, size_t LB) {
  size_t I = 0, J = 0;
  for (;;) {
    uint8_t KA = fkEnd, KB = fkEnd;
    while (I < LA && (KA = KindAt(T, Kind, A + I, LA - I)) == fkIgnorable) ++I;
    while (J < LB && (KB = KindAt(T, Kind, B + J, LB - J)) == fkIgnorable) ++J;
    if (I == LA) KA = fkEnd;
    if (J == LB) KB = fkEnd;
    if (KA == fkSingle && KB == fkSingle) {
      if (W[A[I]] != W[B[J]]) return W[A[I]] < W[B[J]] ? -1 : 1;
      ++I, ++J;
      continue;
    }
    if (KA == fkEnd && KB == fkEnd) return 0;
    if (KA == fkEnd) return KB == fkSingle ? -1 : FastGiveUp;
    if (KB == fkEnd) return KA == fkSingle ? 1 : FastGiveUp;
    return FastGiveUp;
  }
}

// The same over null-terminated texts.
template <typename TWeight>
int32_t FastLevelZ(const TCollationTable& T, const TWeight* W, const uint8_t* Kind, const uint8_t* A,
                   const uint8_t* B) {
  for (;;) {
    uint8_t KA = Kind[*A], KB = Kind[*B];
    if (KA == fkSingle && KB == fkSingle) {
      if (W[*A] != W[*B]) return W[*A] < W[*B] ? -1 : 1;
      ++A, ++B;
      continue;
    }
    if (KA & fkContract) KA = ContractionAt(T, A, SIZE_MAX) ? fkSpecial : static_cast<uint8_t>(KA & ~fkContract);
    if (KB & fkContract) KB = ContractionAt(T, B, SIZE_MAX) ? fkSpecial : static_cast<uint8_t>(KB & ~fkContract);
    if (KA == fkIgnorable || KB == fkIgnorable) {
      if (KA == fkIgnorable) ++A;
      if (KB == fkIgnorable) ++B;
      continue;
    }
    if (KA == fkSingle && KB == fkSingle) {
      if (W[*A] != W[*B]) return W[*A] < W[*B] ? -1 : 1;
      ++A, ++B;
      continue;
    }
    if (KA == fkEnd && KB == fkEnd) return 0;
    if (KA == fkEnd) return KB == fkSingle ? -1 : FastGiveUp;
    if (KB == fkEnd) return KA == fkSingle ? 1 : FastGiveUp;
    return FastGiveUp;
  }
}

// Whole null-terminated texts: the common case needs no lengths.
int32_t CompareCollatedZ(const TLocaleDefinition& D, const uint8_t* A, const uint8_t* B, int Levels);

int32_t CompareCollated(const TLocaleDefinition& D, const uint8_t* A, size_t LA, const uint8_t* B, size_t LB,
                        int Levels) {
  const TCollationTable& T = *D.Collation;
  // Equal leading bytes weigh the same on every level; back up to a unit
  // boundary so that no contraction is cut.
  size_t P = CommonPrefix(A, B, LA < LB ? LA : LB);
  if (P == LA && P == LB) return 0;
  while (P > 0 && (T.Flags[A[P - 1]] & cfContractInner)) --P;
  A += P, LA -= P, B += P, LB -= P;
  const TFastCollation& F = FastCollation(D);
  int32_t R = FastLevel(T, F.Primary, F.Kind, A, LA, B, LB);
  if (R == FastGiveUp) R = CompareLevel(T, A, LA, B, LB, 16, 0xFFFF);
  if (R) return R;
  if (Levels & lvSecondary) {
    R = CompareLevel(T, A, LA, B, LB, 8, 0xFF);
    if (R) return R;
    if (Levels & lvTertiary) return CompareLevel(T, A, LA, B, LB, 0, 0xFF);
    return 0;
  }
  if (Levels & lvTertiary) {
    R = FastLevel(T, F.Tertiary, F.Kind, A, LA, B, LB);
    if (R == FastGiveUp) R = CompareLevel(T, A, LA, B, LB, 0, 0xFF, true);
  }
  return R;
}

int32_t CompareCollatedZ(const TLocaleDefinition& D, const uint8_t* A, const uint8_t* B, int Levels) {
  const TCollationTable& T = *D.Collation;
  size_t P = 0;
  if (A[0] == B[0] && A[0]) {
    size_t LA = std::strlen(reinterpret_cast<const char*>(A)), LB = std::strlen(reinterpret_cast<const char*>(B));
    P = CommonPrefix(A, B, LA < LB ? LA : LB);
  }
  if (A[P] == 0 && B[P] == 0) return 0;
  while (P > 0 && (T.Flags[A[P - 1]] & cfContractInner)) --P;
  const TFastCollation& F = FastCollation(D);
  if (!(Levels & lvSecondary)) {
    int32_t R = FastLevelZ(T, F.Primary, F.Kind, A + P, B + P);
    if (R != FastGiveUp && (R || !(Levels & lvTertiary))) return R;
    if (R == 0) {
      R = FastLevelZ(T, F.Tertiary, F.Kind, A + P, B + P);
      if (R != FastGiveUp) return R;
    }
  }
  const char* CA = reinterpret_cast<const char*>(A + P);
  const char* CB = reinterpret_cast<const char*>(B + P);
  return CompareCollated(D, A + P, std::strlen(CA), B + P, std::strlen(CB), Levels);
}

int32_t CompareAnsi(const uint8_t* A, const uint8_t* B, size_t Count, bool CaseInsensitive) {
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
  if (Locale == 0) return nullptr;
  // Most threads compare under one locale at a time.
  thread_local uint32_t LastID = 0;
  thread_local const TLocaleDefinition* Last = nullptr;
  if (Locale == LastID) return Last;
  uint32_t Lo = 0, Hi = LocaleDefinitionCount;
  while (Lo < Hi) {
    uint32_t Mid = (Lo + Hi) / 2;
    uint32_t Id = LocaleDefinitions[Mid].ID;
    if (Id == Locale) {
      LastID = Locale;
      Last = &LocaleDefinitions[Mid];
      return Last;
    }
    if (Id < Locale) Lo = Mid + 1;
    else Hi = Mid;
  }
  return nullptr;
}

bool OSValidLocale(uint32_t Locale) { return FindLocaleDefinition(Locale) != nullptr; }

int32_t OSCompareChar(uint32_t Locale, char C1, char C2) {
  const TLocaleDefinition* D = FindLocaleDefinition(Locale);
  uint8_t A = static_cast<uint8_t>(C1), B = static_cast<uint8_t>(C2);
  if (!D) return A == B ? 0 : (A < B ? -1 : 1);
  return CompareCollated(*D, &A, A ? 1 : 0, &B, B ? 1 : 0, lvPrimary | lvSecondary | lvTertiary);
}

int32_t OSCompareCharNoAccent(uint32_t Locale, char C1, char C2) {
  const TLocaleDefinition* D = FindLocaleDefinition(Locale);
  uint8_t A = static_cast<uint8_t>(C1), B = static_cast<uint8_t>(C2);
  if (!D) return A == B ? 0 : (A < B ? -1 : 1);
  return CompareCollated(*D, &A, A ? 1 : 0, &B, B ? 1 : 0, lvPrimary | lvTertiary);
}

int32_t OSCompareStrings(uint32_t Locale, const char* Text1, const char* Text2, uint32_t Count,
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

int32_t CompareLocaleText(uint32_t Locale, const char* Text1, size_t Length1, const char* Text2, size_t Length2,
                          bool CaseInsensitive) {
  const auto* A = reinterpret_cast<const uint8_t*>(Text1);
  const auto* B = reinterpret_cast<const uint8_t*>(Text2);
  const TLocaleDefinition* D = FindLocaleDefinition(Locale);
  if (!D) return CompareAnsiCounted(A, Length1, B, Length2, CaseInsensitive);
  return CompareCollated(*D, A, Length1, B, Length2,
                         CaseInsensitive ? lvPrimary : (lvPrimary | lvTertiary));
}

const uint8_t* UpperCaseTable(uint32_t Locale) {
  const TLocaleDefinition* D = FindLocaleDefinition(Locale);
  return D ? D->UpperCase : AnsiCase.Upper;
}

const uint8_t* LowerCaseTable(uint32_t Locale) {
  const TLocaleDefinition* D = FindLocaleDefinition(Locale);
  return D ? D->LowerCase : AnsiCase.Lower;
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
