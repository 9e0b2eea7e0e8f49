// Generator of foundation/collation_tables.cpp: per-locale collation weights
// over the 256 byte values of the locale's code page, case-mapping tables
// and format data, taken from ICU once and committed as source. The engine
// library itself never links ICU.
//
// Usage: gen_collation OUTPUT.cpp
// The generator checks its own tables against ICU (every pair of single bytes
// and random texts) and fails when they disagree on the levels the engine uses.

#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/ucoleitr.h>
#include <unicode/ucurr.h>
#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/unum.h>
#include <unicode/uchar.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct TLocaleSource {
  uint32_t ID;
  const char* Name;
  const char* ShortName;
  uint16_t CodePage;
  const char* IcuLocale;  // collation, casing and formats
};

// Every locale whose language is written in one of the single-byte code pages
// 1250-1258 or 874.
const TLocaleSource Sources[] = {
    {0x0436, "Afrikaans (South Africa)", "AFK", 1252, "af_ZA"},
    {0x041C, "Albanian (Albania)", "SQI", 1250, "sq_AL"},
    {0x0401, "Arabic (Saudi Arabia)", "ARA", 1256, "ar_SA"},
    {0x0801, "Arabic (Iraq)", "ARI", 1256, "ar_IQ"},
    {0x0C01, "Arabic (Egypt)", "ARE", 1256, "ar_EG"},
    {0x1001, "Arabic (Libya)", "ARL", 1256, "ar_LY"},
    {0x1401, "Arabic (Algeria)", "ARG", 1256, "ar_DZ"},
    {0x1801, "Arabic (Morocco)", "ARM", 1256, "ar_MA"},
    {0x1C01, "Arabic (Tunisia)", "ART", 1256, "ar_TN"},
    {0x2001, "Arabic (Oman)", "ARO", 1256, "ar_OM"},
    {0x2401, "Arabic (Yemen)", "ARY", 1256, "ar_YE"},
    {0x2801, "Arabic (Syria)", "ARS", 1256, "ar_SY"},
    {0x2C01, "Arabic (Jordan)", "ARJ", 1256, "ar_JO"},
    {0x3001, "Arabic (Lebanon)", "ARB", 1256, "ar_LB"},
    {0x3401, "Arabic (Kuwait)", "ARK", 1256, "ar_KW"},
    {0x3801, "Arabic (U.A.E.)", "ARU", 1256, "ar_AE"},
    {0x3C01, "Arabic (Bahrain)", "ARH", 1256, "ar_BH"},
    {0x4001, "Arabic (Qatar)", "ARQ", 1256, "ar_QA"},
    {0x042C, "Azeri (Latin)", "AZE", 1254, "az_Latn_AZ"},
    {0x082C, "Azeri (Cyrillic)", "AZC", 1251, "az_Cyrl_AZ"},
    {0x042D, "Basque (Basque)", "EUQ", 1252, "eu_ES"},
    {0x0423, "Belarusian (Belarus)", "BEL", 1251, "be_BY"},
    {0x141A, "Bosnian (Latin)", "BSB", 1250, "bs_Latn_BA"},
    {0x0402, "Bulgarian (Bulgaria)", "BGR", 1251, "bg_BG"},
    {0x0403, "Catalan (Catalan)", "CAT", 1252, "ca_ES"},
    {0x041A, "Croatian (Croatia)", "HRV", 1250, "hr_HR"},
    {0x101A, "Croatian (Bosnia and Herzegovina)", "HRB", 1250, "hr_BA"},
    {0x0405, "Czech (Czech Republic)", "CSY", 1250, "cs_CZ"},
    {0x0406, "Danish (Denmark)", "DAN", 1252, "da_DK"},
    {0x0413, "Dutch (Netherlands)", "NLD", 1252, "nl_NL"},
    {0x0813, "Dutch (Belgium)", "NLB", 1252, "nl_BE"},
    {0x0409, "English (United States)", "ENU", 1252, "en_US"},
    {0x0809, "English (United Kingdom)", "ENG", 1252, "en_GB"},
    {0x0C09, "English (Australia)", "ENA", 1252, "en_AU"},
    {0x1009, "English (Canada)", "ENC", 1252, "en_CA"},
    {0x1409, "English (New Zealand)", "ENZ", 1252, "en_NZ"},
    {0x1809, "English (Ireland)", "ENI", 1252, "en_IE"},
    {0x1C09, "English (South Africa)", "ENS", 1252, "en_ZA"},
    {0x2009, "English (Jamaica)", "ENJ", 1252, "en_JM"},
    {0x2409, "English (Caribbean)", "ENB", 1252, "en_TT"},
    {0x2809, "English (Belize)", "ENL", 1252, "en_BZ"},
    {0x2C09, "English (Trinidad)", "ENT", 1252, "en_TT"},
    {0x3009, "English (Zimbabwe)", "ENW", 1252, "en_ZW"},
    {0x3409, "English (Philippines)", "ENP", 1252, "en_PH"},
    {0x0425, "Estonian (Estonia)", "ETI", 1257, "et_EE"},
    {0x0438, "Faroese (Faroe Islands)", "FOS", 1252, "fo_FO"},
    {0x0429, "Farsi (Iran)", "FAR", 1256, "fa_IR"},
    {0x040B, "Finnish (Finland)", "FIN", 1252, "fi_FI"},
    {0x040C, "French (France)", "FRA", 1252, "fr_FR"},
    {0x080C, "French (Belgium)", "FRB", 1252, "fr_BE"},
    {0x0C0C, "French (Canada)", "FRC", 1252, "fr_CA"},
    {0x100C, "French (Switzerland)", "FRS", 1252, "fr_CH"},
    {0x140C, "French (Luxembourg)", "FRL", 1252, "fr_LU"},
    {0x180C, "French (Monaco)", "FRM", 1252, "fr_MC"},
    {0x0456, "Galician (Galician)", "GLC", 1252, "gl_ES"},
    {0x0407, "German (Germany)", "DEU", 1252, "de_DE"},
    {0x10407, "German (German Phone Book)", "DEP", 1252, "de_DE@collation=phonebook"},
    {0x0807, "German (Switzerland)", "DES", 1252, "de_CH"},
    {0x0C07, "German (Austria)", "DEA", 1252, "de_AT"},
    {0x1007, "German (Luxembourg)", "DEL", 1252, "de_LU"},
    {0x1407, "German (Liechtenstein)", "DEC", 1252, "de_LI"},
    {0x0408, "Greek (Greece)", "ELL", 1253, "el_GR"},
    {0x040D, "Hebrew (Israel)", "HEB", 1255, "he_IL"},
    {0x040E, "Hungarian (Hungary)", "HUN", 1250, "hu_HU"},
    {0x040F, "Icelandic (Iceland)", "ISL", 1252, "is_IS"},
    {0x0421, "Indonesian (Indonesia)", "IND", 1252, "id_ID"},
    {0x0410, "Italian (Italy)", "ITA", 1252, "it_IT"},
    {0x0810, "Italian (Switzerland)", "ITS", 1252, "it_CH"},
    {0x043F, "Kazakh (Kazakhstan)", "KKZ", 1251, "kk_KZ"},
    {0x0440, "Kyrgyz (Kyrgyzstan)", "KYR", 1251, "ky_KG"},
    {0x0426, "Latvian (Latvia)", "LVI", 1257, "lv_LV"},
    {0x0427, "Lithuanian (Lithuania)", "LTH", 1257, "lt_LT"},
    {0x042F, "Macedonian (Macedonia)", "MKI", 1251, "mk_MK"},
    {0x043E, "Malay (Malaysia)", "MSL", 1252, "ms_MY"},
    {0x083E, "Malay (Brunei Darussalam)", "MSB", 1252, "ms_BN"},
    {0x0450, "Mongolian (Cyrillic)", "MON", 1251, "mn_MN"},
    {0x0414, "Norwegian (Bokmal)", "NOR", 1252, "nb_NO"},
    {0x0814, "Norwegian (Nynorsk)", "NON", 1252, "nn_NO"},
    {0x0415, "Polish (Poland)", "PLK", 1250, "pl_PL"},
    {0x0416, "Portuguese (Brazil)", "PTB", 1252, "pt_BR"},
    {0x0816, "Portuguese (Portugal)", "PTG", 1252, "pt_PT"},
    {0x0418, "Romanian (Romania)", "ROM", 1250, "ro_RO"},
    {0x0419, "Russian (Russia)", "RUS", 1251, "ru_RU"},
    {0x0C1A, "Serbian (Cyrillic)", "SRB", 1251, "sr_Cyrl_RS"},
    {0x081A, "Serbian (Latin)", "SRL", 1250, "sr_Latn_RS"},
    {0x041B, "Slovak (Slovakia)", "SKY", 1250, "sk_SK"},
    {0x0424, "Slovenian (Slovenia)", "SLV", 1250, "sl_SI"},
    {0x040A, "Spanish (Traditional Sort)", "ESP", 1252, "es_ES@collation=traditional"},
    {0x080A, "Spanish (Mexico)", "ESM", 1252, "es_MX"},
    {0x0C0A, "Spanish (International Sort)", "ESN", 1252, "es_ES"},
    {0x100A, "Spanish (Guatemala)", "ESG", 1252, "es_GT"},
    {0x140A, "Spanish (Costa Rica)", "ESC", 1252, "es_CR"},
    {0x180A, "Spanish (Panama)", "ESA", 1252, "es_PA"},
    {0x1C0A, "Spanish (Dominican Republic)", "ESD", 1252, "es_DO"},
    {0x200A, "Spanish (Venezuela)", "ESV", 1252, "es_VE"},
    {0x240A, "Spanish (Colombia)", "ESO", 1252, "es_CO"},
    {0x280A, "Spanish (Peru)", "ESR", 1252, "es_PE"},
    {0x2C0A, "Spanish (Argentina)", "ESS", 1252, "es_AR"},
    {0x300A, "Spanish (Ecuador)", "ESF", 1252, "es_EC"},
    {0x340A, "Spanish (Chile)", "ESL", 1252, "es_CL"},
    {0x380A, "Spanish (Uruguay)", "ESY", 1252, "es_UY"},
    {0x3C0A, "Spanish (Paraguay)", "ESZ", 1252, "es_PY"},
    {0x400A, "Spanish (Bolivia)", "ESB", 1252, "es_BO"},
    {0x440A, "Spanish (El Salvador)", "ESE", 1252, "es_SV"},
    {0x480A, "Spanish (Honduras)", "ESH", 1252, "es_HN"},
    {0x4C0A, "Spanish (Nicaragua)", "ESI", 1252, "es_NI"},
    {0x500A, "Spanish (Puerto Rico)", "ESU", 1252, "es_PR"},
    {0x0441, "Swahili (Kenya)", "SWK", 1252, "sw_KE"},
    {0x041D, "Swedish (Sweden)", "SVE", 1252, "sv_SE"},
    {0x081D, "Swedish (Finland)", "SVF", 1252, "sv_FI"},
    {0x0444, "Tatar (Russia)", "TTT", 1251, "tt_RU"},
    {0x041E, "Thai (Thailand)", "THA", 874, "th_TH"},
    {0x041F, "Turkish (Turkey)", "TRK", 1254, "tr_TR"},
    {0x0422, "Ukrainian (Ukraine)", "UKR", 1251, "uk_UA"},
    {0x0420, "Urdu (Pakistan)", "URD", 1256, "ur_PK"},
    {0x0443, "Uzbek (Latin)", "UZB", 1254, "uz_Latn_UZ"},
    {0x0843, "Uzbek (Cyrillic)", "UZC", 1251, "uz_Cyrl_UZ"},
    {0x042A, "Vietnamese (Vietnam)", "VIT", 1258, "vi_VN"},
    {0x0452, "Welsh (United Kingdom)", "CYM", 1252, "cy_GB"},
};

[[noreturn]] void Fail(const std::string& Msg) {
  std::fprintf(stderr, "gen_collation: %s\n", Msg.c_str());
  std::exit(1);
}

void Check(UErrorCode St, const std::string& What) {
  if (U_FAILURE(St)) Fail(What + ": " + u_errorName(St));
}

// Code page: byte -> UTF-16 code unit. Bytes that the code page leaves
// undefined become private-use characters U+E000+byte: they are not
// ignorable and sort after the letters in byte order.
struct TCodePage {
  UChar ToUnicode[256];
  std::map<UChar, uint8_t> FromUnicode;
};

TCodePage LoadCodePage(uint16_t Cp) {
  TCodePage R;
  UErrorCode St = U_ZERO_ERROR;
  std::string Name = "windows-" + std::to_string(Cp);
  UConverter* Cnv = ucnv_open(Name.c_str(), &St);
  Check(St, "open converter " + Name);
  ucnv_setToUCallBack(Cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &St);
  for (int B = 0; B < 256; ++B) {
    char In = static_cast<char>(B);
    UChar Out[4];
    St = U_ZERO_ERROR;
    ucnv_reset(Cnv);
    int32_t N = ucnv_toUChars(Cnv, Out, 4, &In, 1, &St);
    UChar U = (U_FAILURE(St) || N != 1 || Out[0] == 0xFFFD || (B != 0x1A && Out[0] == 0x1A) ||
               (B >= 0x80 && Out[0] >= 0x80 && Out[0] <= 0x9F))
                  ? static_cast<UChar>(0xE000 + B)
                  : Out[0];
    if (B == 0) U = 0;
    R.ToUnicode[B] = U;
    if (!R.FromUnicode.count(U)) R.FromUnicode[U] = static_cast<uint8_t>(B);
  }
  ucnv_close(Cnv);
  return R;
}

struct TRawCE {
  uint32_t P;
  uint16_t S;
  uint16_t T;
};

std::vector<TRawCE> RawElements(UCollator* Coll, const UChar* Str, int32_t Len) {
  UErrorCode St = U_ZERO_ERROR;
  UCollationElements* It = ucol_openElements(Coll, Str, Len, &St);
  Check(St, "openElements");
  std::vector<uint32_t> Halves;
  for (;;) {
    int32_t Ce = ucol_next(It, &St);
    Check(St, "ucol_next");
    if (Ce == UCOL_NULLORDER) break;
    Halves.push_back(static_cast<uint32_t>(Ce));
  }
  ucol_closeElements(It);
  std::vector<TRawCE> R;
  for (size_t I = 0; I < Halves.size(); ++I) {
    uint32_t First = Halves[I];
    uint32_t Second = 0;
    if (I + 1 < Halves.size() && (Halves[I + 1] & 0xC0) == 0xC0) Second = Halves[++I];
    TRawCE C;
    C.P = (First & 0xFFFF0000u) | (Second >> 16);
    C.S = static_cast<uint16_t>((((First >> 8) & 0xFF) << 8) | ((Second >> 8) & 0xFF));
    // Case bits take part in the tertiary comparison only when the locale
    // sorts one case first; upper first swaps them.
    UErrorCode AttrSt = U_ZERO_ERROR;
    UColAttributeValue CaseFirst = ucol_getAttribute(Coll, UCOL_CASE_FIRST, &AttrSt);
    uint32_t T16 = ((First & 0xFF) << 8) | (Second & 0x3F);
    if (CaseFirst == UCOL_UPPER_FIRST) {
      T16 &= 0xFF3F;
      if (T16 > 0x0100) T16 ^= 0xC000;
    } else if (CaseFirst == UCOL_LOWER_FIRST) {
      T16 &= 0xFF3F;
    } else {
      T16 &= 0x3F3F;
    }
    C.T = static_cast<uint16_t>(T16);
    if (C.P == 0 && C.S == 0 && C.T == 0) continue;
    R.push_back(C);
  }
  return R;
}

struct TUnit {
  std::vector<uint8_t> Bytes;
  std::vector<TRawCE> Raw;
};

struct TTables {
  uint16_t ByteStart[256];
  uint8_t ByteCount[256];
  uint8_t Flags[256];
  std::vector<uint32_t> Elements;
  struct TContr {
    std::vector<uint8_t> Bytes;
    uint16_t Start;
    uint8_t Count;
  };
  std::vector<TContr> Contractions;  // grouped by first byte, longest first
  uint16_t ContractionFirst[256];
  uint8_t ContractionCount[256];
};

bool SameRaw(const std::vector<TRawCE>& A, const std::vector<TRawCE>& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (A[I].P != B[I].P || A[I].S != B[I].S || A[I].T != B[I].T) return false;
  return true;
}

TTables BuildTables(const TLocaleSource& Src, const TCodePage& Cp, UCollator* Coll) {
  std::vector<TUnit> Singles(256);
  for (int B = 1; B < 256; ++B) {
    Singles[B].Bytes = {static_cast<uint8_t>(B)};
    // Control characters are ignorable on every level.
    if (B < 0x20) continue;
    Singles[B].Raw = RawElements(Coll, &Cp.ToUnicode[B], 1);
  }
  // Contractions whose characters all exist in the code page: every pair of
  // bytes is probed (ICU does not list all of its root contractions), then
  // three-byte runs from the tailoring's list and those that extend a pair.
  std::vector<TUnit> Contr;
  std::map<std::vector<uint8_t>, std::vector<TRawCE>> Pairs;
  for (int A = 0x20; A < 256; ++A)
    for (int B = 0x20; B < 256; ++B) {
      UChar Str[2] = {Cp.ToUnicode[A], Cp.ToUnicode[B]};
      std::vector<TRawCE> Raw = RawElements(Coll, Str, 2);
      std::vector<TRawCE> Concat = Singles[A].Raw;
      Concat.insert(Concat.end(), Singles[B].Raw.begin(), Singles[B].Raw.end());
      if (SameRaw(Raw, Concat)) continue;
      std::vector<uint8_t> Bytes{static_cast<uint8_t>(A), static_cast<uint8_t>(B)};
      Pairs[Bytes] = Raw;
      Contr.push_back({Bytes, Raw});
    }
  // The elements of a two- or three-byte run as greedy matching of singles and
  // pairs gives them.
  auto Greedy = [&](const std::vector<uint8_t>& Bytes) {
    std::vector<TRawCE> R;
    size_t I = 0;
    while (I < Bytes.size()) {
      if (I + 1 < Bytes.size()) {
        auto F = Pairs.find({Bytes[I], Bytes[I + 1]});
        if (F != Pairs.end()) {
          R.insert(R.end(), F->second.begin(), F->second.end());
          I += 2;
          continue;
        }
      }
      R.insert(R.end(), Singles[Bytes[I]].Raw.begin(), Singles[Bytes[I]].Raw.end());
      ++I;
    }
    return R;
  };
  std::set<std::vector<uint8_t>> Triples;
  UErrorCode St = U_ZERO_ERROR;
  USet* Set = uset_openEmpty();
  ucol_getContractionsAndExpansions(Coll, Set, nullptr, false, &St);
  Check(St, "contractions");
  int32_t Items = uset_getItemCount(Set);
  for (int32_t I = 0; I < Items; ++I) {
    UChar32 Start, End;
    UChar Str[16];
    St = U_ZERO_ERROR;
    int32_t Len = uset_getItem(Set, I, &Start, &End, Str, 16, &St);
    if (U_FAILURE(St) || Len != 3) continue;
    std::vector<uint8_t> Bytes;
    for (int32_t K = 0; K < Len; ++K) {
      auto F = Cp.FromUnicode.find(Str[K]);
      if (F == Cp.FromUnicode.end() || F->second < 0x20) break;
      Bytes.push_back(F->second);
    }
    if (Bytes.size() == 3) Triples.insert(Bytes);
  }
  uset_close(Set);
  for (const auto& P : Pairs)
    for (int C = 0x20; C < 256; ++C) Triples.insert({P.first[0], P.first[1], static_cast<uint8_t>(C)});
  for (const auto& Bytes : Triples) {
    UChar Str[3] = {Cp.ToUnicode[Bytes[0]], Cp.ToUnicode[Bytes[1]], Cp.ToUnicode[Bytes[2]]};
    std::vector<TRawCE> Raw = RawElements(Coll, Str, 3);
    if (SameRaw(Raw, Greedy(Bytes))) continue;
    Contr.push_back({Bytes, Raw});
  }
  // Script reordering (Arabic, Cyrillic, Greek, ... first in their own
  // locales) permutes primary lead bytes after the elements are made: learn
  // the permutation from the sort keys of single characters.
  int LeadMap[256];
  for (int& L : LeadMap) L = -1;
  for (int B = 0x20; B < 256; ++B) {
    const auto& Raw = Singles[B].Raw;
    if (Raw.size() != 1 || Raw[0].P == 0) continue;
    uint8_t Key[64];
    ucol_getSortKey(Coll, &Cp.ToUnicode[B], 1, Key, sizeof Key);
    int RawLead = static_cast<int>(Raw[0].P >> 24);
    if (LeadMap[RawLead] >= 0 && LeadMap[RawLead] != Key[0])
      Fail(std::string("split lead byte in ") + Src.IcuLocale);
    LeadMap[RawLead] = Key[0];
  }
  auto Reorder = [&](std::vector<TRawCE>& Raw) {
    for (auto& C : Raw) {
      if (!C.P) continue;
      int L = LeadMap[C.P >> 24];
      if (L < 0) L = static_cast<int>(C.P >> 24);
      C.P = (static_cast<uint32_t>(L) << 24) | (C.P & 0x00FFFFFF);
    }
  };
  for (auto& U : Singles) Reorder(U.Raw);
  for (auto& U : Contr) Reorder(U.Raw);
  // Dense ranks per level keep the order and make the weights small.
  std::set<uint32_t> Ps;
  std::set<uint16_t> Ss, Ts;
  auto Collect = [&](const std::vector<TRawCE>& Raw) {
    for (const auto& C : Raw) {
      if (C.P) Ps.insert(C.P);
      if (C.S) Ss.insert(C.S);
      if (C.T) Ts.insert(C.T);
    }
  };
  for (const auto& U : Singles) Collect(U.Raw);
  for (const auto& U : Contr) Collect(U.Raw);
  if (Ps.size() > 65535 || Ss.size() > 255 || Ts.size() > 255)
    Fail(std::string("too many weights for ") + Src.IcuLocale);
  auto Rank = [](const auto& Set, auto V) -> uint32_t {
    if (!V) return 0;
    return static_cast<uint32_t>(std::distance(Set.begin(), Set.find(V)) + 1);
  };
  auto Pack = [&](const std::vector<TRawCE>& Raw, std::vector<uint32_t>& Out) {
    for (const auto& C : Raw) Out.push_back((Rank(Ps, C.P) << 16) | (Rank(Ss, C.S) << 8) | Rank(Ts, C.T));
  };
  TTables T{};
  for (int B = 0; B < 256; ++B) {
    T.ByteStart[B] = static_cast<uint16_t>(T.Elements.size());
    Pack(Singles[B].Raw, T.Elements);
    T.ByteCount[B] = static_cast<uint8_t>(Singles[B].Raw.size());
    T.Flags[B] = (T.ByteCount[B] == 1 && (T.Elements[T.ByteStart[B]] >> 16) != 0) ? 0x01 : 0;
  }
  std::sort(Contr.begin(), Contr.end(), [](const TUnit& A, const TUnit& B) {
    if (A.Bytes[0] != B.Bytes[0]) return A.Bytes[0] < B.Bytes[0];
    if (A.Bytes.size() != B.Bytes.size()) return A.Bytes.size() > B.Bytes.size();
    return A.Bytes < B.Bytes;
  });
  std::memset(T.ContractionFirst, 0, sizeof(T.ContractionFirst));
  std::memset(T.ContractionCount, 0, sizeof(T.ContractionCount));
  for (const auto& U : Contr) {
    uint8_t F = U.Bytes[0];
    if (T.ContractionCount[F] == 0) T.ContractionFirst[F] = static_cast<uint16_t>(T.Contractions.size());
    T.ContractionCount[F]++;
    TTables::TContr C;
    C.Bytes = U.Bytes;
    C.Start = static_cast<uint16_t>(T.Elements.size());
    Pack(U.Raw, T.Elements);
    C.Count = static_cast<uint8_t>(U.Raw.size());
    T.Contractions.push_back(C);
    T.Flags[F] |= 0x02;
    for (size_t K = 0; K + 1 < U.Bytes.size(); ++K) T.Flags[U.Bytes[K]] |= 0x04;
  }
  if (T.Elements.size() > 65535) Fail("too many elements");
  return T;
}

// The engine's comparison over the generated tables (mirrors
// foundation/localecompare.cpp, kept simple).
std::vector<uint32_t> Elements(const TTables& T, const std::vector<uint8_t>& S) {
  std::vector<uint32_t> R;
  size_t I = 0;
  while (I < S.size()) {
    uint8_t B = S[I];
    bool Done = false;
    if (T.Flags[B] & 0x02) {
      for (int K = 0; K < T.ContractionCount[B] && !Done; ++K) {
        const auto& C = T.Contractions[T.ContractionFirst[B] + K];
        if (I + C.Bytes.size() <= S.size() && std::equal(C.Bytes.begin(), C.Bytes.end(), S.begin() + I)) {
          R.insert(R.end(), T.Elements.begin() + C.Start, T.Elements.begin() + C.Start + C.Count);
          I += C.Bytes.size();
          Done = true;
        }
      }
    }
    if (Done) continue;
    R.insert(R.end(), T.Elements.begin() + T.ByteStart[B], T.Elements.begin() + T.ByteStart[B] + T.ByteCount[B]);
    ++I;
  }
  return R;
}

int CompareLevel(const std::vector<uint32_t>& A, const std::vector<uint32_t>& B, int Shift, uint32_t Mask) {
  size_t I = 0, J = 0;
  for (;;) {
    uint32_t X = 0, Y = 0;
    while (I < A.size() && (X = (A[I] >> Shift) & Mask) == 0) ++I;
    while (J < B.size() && (Y = (B[J] >> Shift) & Mask) == 0) ++J;
    bool EA = I >= A.size(), EB = J >= B.size();
    if (EA || EB) return EA && EB ? 0 : (EA ? -1 : 1);
    if (X != Y) return X < Y ? -1 : 1;
    ++I, ++J;
  }
}

int ModelCompare(const TTables& T, const std::vector<uint8_t>& A, const std::vector<uint8_t>& B, int Strength) {
  auto EA = Elements(T, A), EB = Elements(T, B);
  int R = CompareLevel(EA, EB, 16, 0xFFFF);
  if (R || Strength < 2) return R;
  R = CompareLevel(EA, EB, 8, 0xFF);
  if (R || Strength < 3) return R;
  return CompareLevel(EA, EB, 0, 0xFF);
}

int IcuCompare(UCollator* Coll, const TCodePage& Cp, const std::vector<uint8_t>& A, const std::vector<uint8_t>& B) {
  std::vector<UChar> UA, UB;
  for (uint8_t C : A) if (C >= 0x20) UA.push_back(Cp.ToUnicode[C]);
  for (uint8_t C : B) if (C >= 0x20) UB.push_back(Cp.ToUnicode[C]);
  UCollationResult R = ucol_strcoll(Coll, UA.data(), static_cast<int32_t>(UA.size()), UB.data(),
                                    static_cast<int32_t>(UB.size()));
  return R == UCOL_LESS ? -1 : (R == UCOL_GREATER ? 1 : 0);
}

// Compares the tables with ICU: every pair of single bytes on all three
// levels, and random texts on the primary level and on all three levels.
void Verify(const TLocaleSource& Src, const TCodePage& Cp, UCollator* Coll, const TTables& T) {
  long Bad = 0;
  UErrorCode AttrSt = U_ZERO_ERROR;
  bool Backwards = ucol_getAttribute(Coll, UCOL_FRENCH_COLLATION, &AttrSt) == UCOL_ON;
  for (int Strength = 1; Strength <= 3; Strength += 2) {
    ucol_setStrength(Coll, Strength == 1 ? UCOL_PRIMARY : UCOL_TERTIARY);
    for (int A = 0x20; A < 256; ++A)
      for (int B = 0x20; B < 256; ++B) {
        std::vector<uint8_t> X{static_cast<uint8_t>(A)}, Y{static_cast<uint8_t>(B)};
        int M = ModelCompare(T, X, Y, Strength), I = IcuCompare(Coll, Cp, X, Y);
        if (M != I) {
          if (Bad < 5)
            std::fprintf(stderr, "%s mismatch strength %d: %02X vs %02X model %d icu %d\n", Src.IcuLocale,
                         Strength, A, B, M, I);
          ++Bad;
        }
      }
    // Random texts drawn from letters of the code page and contraction bytes.
    std::vector<uint8_t> Pool;
    for (int B = 0x20; B < 256; ++B)
      if (Cp.ToUnicode[B] < 0xE000) Pool.push_back(static_cast<uint8_t>(B));
    for (const auto& C : T.Contractions)
      for (int K = 0; K < 4; ++K) Pool.insert(Pool.end(), C.Bytes.begin(), C.Bytes.end());
    std::mt19937 Rng(12345);
    for (int N = 0; N < 40000; ++N) {
      std::vector<uint8_t> X, Y;
      int LX = 1 + Rng() % 6, LY = 1 + Rng() % 6;
      for (int K = 0; K < LX; ++K) X.push_back(Pool[Rng() % Pool.size()]);
      if (Rng() % 2) Y = X, Y.resize(std::min<size_t>(Y.size(), Rng() % 4));
      for (int K = static_cast<int>(Y.size()); K < LY; ++K) Y.push_back(Pool[Rng() % Pool.size()]);
      // ICU puts stacked combining marks into canonical order first; the
      // engine never normalises 8-bit text, so such texts are left out.
      auto Stacked = [&](const std::vector<uint8_t>& V) {
        for (size_t K = 1; K < V.size(); ++K)
          if (u_getCombiningClass(Cp.ToUnicode[V[K]]) && u_getCombiningClass(Cp.ToUnicode[V[K - 1]])) return true;
        return false;
      };
      if (Stacked(X) || Stacked(Y)) continue;
      int M = ModelCompare(T, X, Y, Strength), I = IcuCompare(Coll, Cp, X, Y);
      // With backwards accents the secondary level is not compared by the
      // engine on texts (accents are ignored there), only on single bytes.
      if (M != I && !(Backwards && Strength == 3)) {
        if (Bad < 5) {
          std::fprintf(stderr, "%s mismatch strength %d:", Src.IcuLocale, Strength);
          for (auto C : X) std::fprintf(stderr, " %02X", C);
          std::fprintf(stderr, " vs");
          for (auto C : Y) std::fprintf(stderr, " %02X", C);
          std::fprintf(stderr, " model %d icu %d\n", M, I);
        }
        ++Bad;
      }
    }
  }
  ucol_setStrength(Coll, UCOL_TERTIARY);
  if (Bad) Fail(std::string("tables disagree with ICU for ") + Src.IcuLocale + ": " + std::to_string(Bad));
}

// Case mapping: the simple one-to-one mapping of Unicode (Turkish and Azeri
// dotted and dotless i included), kept only where the result exists in the
// code page, so that the length of a text never changes. Accents stay on
// upper-case letters.
void CaseTable(const TLocaleSource& Src, const TCodePage& Cp, bool Upper, uint8_t Out[256]) {
  std::string Lang(Src.IcuLocale, 2);
  bool Turkic = Lang == "tr" || Lang == "az";
  for (int B = 0; B < 256; ++B) {
    Out[B] = static_cast<uint8_t>(B);
    if (B < 0x20 || Cp.ToUnicode[B] >= 0xE000) continue;
    UChar32 U = Cp.ToUnicode[B];
    UChar32 M = Upper ? u_toupper(U) : u_tolower(U);
    if (Turkic) {
      if (Upper && U == 'i') M = 0x0130;
      if (!Upper && U == 'I') M = 0x0131;
    }
    if (M > 0xFFFF) continue;
    auto F = Cp.FromUnicode.find(static_cast<UChar>(M));
    if (F != Cp.FromUnicode.end() && F->second >= 0x20) Out[B] = F->second;
  }
}

// ---- format data ----

std::string ToCodePage(const TCodePage& Cp, const UChar* S, int32_t Len) {
  std::string R;
  for (int32_t I = 0; I < Len; ++I) {
    UChar U = S[I];
    if (U == 0x202F || U == 0x2009 || U == 0x200F || U == 0x200E || U == 0x061C) {
      if (U == 0x200E || U == 0x200F || U == 0x061C) continue;  // direction marks
      U = 0x00A0;
    }
    auto F = Cp.FromUnicode.find(U);
    if (F == Cp.FromUnicode.end() && U == 0x00A0) F = Cp.FromUnicode.find(0x20);
    if (F == Cp.FromUnicode.end() || (F->second < 0x20 && U != 0)) {
      R += '?';
      continue;
    }
    R += static_cast<char>(F->second);
  }
  return R;
}

bool Representable(const TCodePage& Cp, const UChar* S, int32_t Len) {
  for (int32_t I = 0; I < Len; ++I)
    if (!Cp.FromUnicode.count(S[I]) && S[I] != 0x200E && S[I] != 0x200F && S[I] != 0x061C) return false;
  return true;
}

std::string Pattern(const TCodePage& Cp, UDateFormatStyle TimeStyle, UDateFormatStyle DateStyle, const char* Loc) {
  UErrorCode St = U_ZERO_ERROR;
  UDateFormat* F = udat_open(TimeStyle, DateStyle, Loc, u"GMT", -1, nullptr, 0, &St);
  Check(St, "udat_open");
  UChar Buf[256];
  int32_t N = udat_toPattern(F, false, Buf, 256, &St);
  Check(St, "udat_toPattern");
  udat_close(F);
  return ToCodePage(Cp, Buf, N);
}

// ICU date pattern -> the host's picture format (d, dd, ddd, dddd, M..MMMM, yy, yyyy).
std::string ConvertDatePattern(const std::string& P) {
  std::string R;
  size_t I = 0;
  while (I < P.size()) {
    char C = P[I];
    if (C == '\'') {
      size_t J = P.find('\'', I + 1);
      if (J == std::string::npos) J = P.size() - 1;
      R += P.substr(I, J - I + 1);
      I = J + 1;
      continue;
    }
    size_t J = I;
    while (J < P.size() && P[J] == C) ++J;
    size_t Run = J - I;
    if (C == 'y') R += Run == 2 ? "yy" : "yyyy";
    else if (C == 'M' || C == 'L') R += std::string(std::min<size_t>(Run, 4), 'M');
    else if (C == 'd') R += std::string(std::min<size_t>(Run, 2), 'd');
    else if (C == 'E' || C == 'c') R += Run >= 4 ? "dddd" : "ddd";
    else if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z')) {
      // eras and the like have no picture letter: drop with a following blank
      if (J < P.size() && P[J] == ' ') ++J;
    } else R += std::string(Run, C);
    I = J;
  }
  while (!R.empty() && R.back() == ' ') R.pop_back();
  while (!R.empty() && R.front() == ' ') R.erase(R.begin());
  return R;
}

std::string CLiteral(const std::string& S) {
  std::string R = "\"";
  for (unsigned char C : S) {
    if (C == '"' || C == '\\') { R += '\\'; R += static_cast<char>(C); }
    else if (C < 0x20 || C >= 0x7F) {
      char B[8];
      std::snprintf(B, sizeof B, "\\%03o", C);
      R += B;
    } else R += static_cast<char>(C);
  }
  return R + "\"";
}

std::string CChar(char C) {
  unsigned char U = static_cast<unsigned char>(C);
  char B[16];
  if (U == '\'' || U == '\\') std::snprintf(B, sizeof B, "'\\%c'", U);
  else if (U < 0x20 || U >= 0x7F) std::snprintf(B, sizeof B, "'\\%03o'", U);
  else std::snprintf(B, sizeof B, "'%c'", U);
  return B;
}

std::string FormatData(const TLocaleSource& Src, const TCodePage& Cp) {
  const char* Loc = Src.IcuLocale;
  std::string Base(Loc, std::strcspn(Loc, "@"));
  UErrorCode St = U_ZERO_ERROR;
  std::ostringstream O;
  // Numbers and currency.
  UNumberFormat* Num = unum_open(UNUM_DECIMAL, nullptr, 0, Base.c_str(), nullptr, &St);
  Check(St, "unum_open");
  UChar Buf[256];
  auto Sym = [&](UNumberFormat* F, UNumberFormatSymbol S) {
    UErrorCode E = U_ZERO_ERROR;
    int32_t N = unum_getSymbol(F, S, Buf, 256, &E);
    Check(E, "unum_getSymbol");
    return ToCodePage(Cp, Buf, N);
  };
  std::string Dec = Sym(Num, UNUM_DECIMAL_SEPARATOR_SYMBOL), Thou = Sym(Num, UNUM_GROUPING_SEPARATOR_SYMBOL);
  // Separators that the code page cannot spell fall back to the defaults.
  if (Dec.size() != 1 || Dec == "?") Dec = ".";
  if (Thou.size() != 1 || Thou == "?") Thou = Dec == "," ? "." : ",";
  unum_close(Num);
  UNumberFormat* Cur = unum_open(UNUM_CURRENCY, nullptr, 0, Base.c_str(), nullptr, &St);
  Check(St, "unum_open currency");
  int32_t SymLen = unum_getSymbol(Cur, UNUM_CURRENCY_SYMBOL, Buf, 256, &St);
  Check(St, "currency symbol");
  std::string CurStr;
  if (Representable(Cp, Buf, SymLen)) CurStr = ToCodePage(Cp, Buf, SymLen);
  else {
    int32_t L = unum_getSymbol(Cur, UNUM_INTL_CURRENCY_SYMBOL, Buf, 256, &St);
    CurStr = ToCodePage(Cp, Buf, L);
  }
  int32_t CurDigits = unum_getAttribute(Cur, UNUM_FRACTION_DIGITS);
  int32_t PL = unum_toPattern(Cur, false, Buf, 256, &St);
  Check(St, "currency pattern");
  unum_close(Cur);
  std::u16string CP(reinterpret_cast<const char16_t*>(Buf), PL);
  CP = CP.substr(0, CP.find(u';'));
  size_t CurPos = CP.find(u'\u00A4');
  size_t NumPos = CP.find_first_of(u"#0");
  bool Prefix = CurPos != std::u16string::npos && CurPos < NumPos;
  bool Space = CP.find_first_of(u" \u00A0\u202F") != std::u16string::npos;
  int CurrencyFormat = Prefix ? (Space ? 2 : 0) : (Space ? 3 : 1);
  int NegCurrFormat = Prefix ? (Space ? 9 : 1) : (Space ? 8 : 5);
  // Dates and times.
  std::string ShortDate = ConvertDatePattern(Pattern(Cp, UDAT_NONE, UDAT_SHORT, Base.c_str()));
  std::string LongDate = ConvertDatePattern(Pattern(Cp, UDAT_NONE, UDAT_FULL, Base.c_str()));
  char DateSep = '/';
  for (char C : ShortDate)
    if (!((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || C == '\'')) { DateSep = C; break; }
  std::string Time = Pattern(Cp, UDAT_SHORT, UDAT_NONE, Base.c_str());
  bool Clock24 = Time.find('H') != std::string::npos || Time.find('k') != std::string::npos;
  bool Lead = Time.find("HH") != std::string::npos || Time.find("hh") != std::string::npos;
  char TimeSep = ':';
  size_t HPos = Time.find_first_of("HhKk");
  if (HPos != std::string::npos) {
    size_t J = HPos;
    while (J < Time.size() && std::strchr("HhKk", Time[J])) ++J;
    if (J < Time.size()) TimeSep = Time[J];
  }
  UDateFormat* DF = udat_open(UDAT_DEFAULT, UDAT_DEFAULT, Base.c_str(), u"GMT", -1, nullptr, 0, &St);
  Check(St, "udat_open symbols");
  auto Symbol = [&](UDateFormatSymbolType T, int32_t I) {
    UErrorCode E = U_ZERO_ERROR;
    int32_t N = udat_getSymbols(DF, T, I, Buf, 256, &E);
    Check(E, "udat_getSymbols");
    return ToCodePage(Cp, Buf, N);
  };
  std::string AM = Symbol(UDAT_AM_PMS, 0), PM = Symbol(UDAT_AM_PMS, 1);
  O << "{" << CLiteral(CurStr) << ", " << CurrencyFormat << ", " << NegCurrFormat << ", "
    << CChar(Thou.empty() ? ',' : Thou[0]) << ", " << CChar(Dec.empty() ? '.' : Dec[0]) << ", " << CurDigits
    << ", " << CChar(DateSep) << ", " << CLiteral(ShortDate) << ", " << CLiteral(LongDate) << ", "
    << CChar(TimeSep) << ", " << CLiteral(AM) << ", " << CLiteral(PM) << ", " << (Lead ? "true" : "false")
    << ", " << (Clock24 ? "true" : "false") << ",\n     {";
  for (int I = 0; I < 12; ++I) O << (I ? ", " : "") << CLiteral(Symbol(UDAT_SHORT_MONTHS, I));
  O << "},\n     {";
  for (int I = 0; I < 12; ++I) O << (I ? ", " : "") << CLiteral(Symbol(UDAT_MONTHS, I));
  O << "},\n     {";
  for (int I = 1; I <= 7; ++I) O << (I > 1 ? ", " : "") << CLiteral(Symbol(UDAT_SHORT_WEEKDAYS, I));
  O << "},\n     {";
  for (int I = 1; I <= 7; ++I) O << (I > 1 ? ", " : "") << CLiteral(Symbol(UDAT_WEEKDAYS, I));
  O << "}}";
  udat_close(DF);
  return O.str();
}

template <typename T>
std::string Array(const T* V, size_t N, int PerLine = 16) {
  std::ostringstream O;
  for (size_t I = 0; I < N; ++I) {
    if (I % PerLine == 0) O << "\n    ";
    O << static_cast<uint64_t>(V[I]) << ",";
  }
  return O.str();
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc != 2) Fail("usage: gen_collation OUTPUT.cpp");
  std::vector<TLocaleSource> List(std::begin(Sources), std::end(Sources));
  std::sort(List.begin(), List.end(), [](const auto& A, const auto& B) { return A.ID < B.ID; });
  for (size_t I = 1; I < List.size(); ++I)
    if (List[I].ID == List[I - 1].ID) Fail("duplicate locale ID");

  std::ostringstream Body;
  std::map<std::string, int> CollationIds, CaseIds, FormatIds;
  std::vector<std::string> Entries;
  std::map<uint16_t, TCodePage> CodePages;
  for (const auto& Src : List) {
    if (!CodePages.count(Src.CodePage)) CodePages[Src.CodePage] = LoadCodePage(Src.CodePage);
    const TCodePage& Cp = CodePages[Src.CodePage];
    UErrorCode St = U_ZERO_ERROR;
    UCollator* Coll = ucol_open(Src.IcuLocale, &St);
    Check(St, std::string("ucol_open ") + Src.IcuLocale);
    ucol_setStrength(Coll, UCOL_TERTIARY);
    // String sort: punctuation and symbols are significant in every locale.
    ucol_setAttribute(Coll, UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &St);
    Check(St, "alternate handling");
    TTables T = BuildTables(Src, Cp, Coll);
    Verify(Src, Cp, Coll, T);
    ucol_close(Coll);

    // Collation, shared between locales with identical tables.
    std::ostringstream C;
    C << "const uint16_t ByteStart_N[256] = {" << Array(T.ByteStart, 256) << "\n};\n";
    C << "const uint8_t ByteCount_N[256] = {" << Array(T.ByteCount, 256, 32) << "\n};\n";
    C << "const uint8_t Flags_N[256] = {" << Array(T.Flags, 256, 32) << "\n};\n";
    C << "const TCollationElement Elements_N[] = {" << Array(T.Elements.data(), T.Elements.size(), 8) << "\n};\n";
    C << "const TCollationContraction Contractions_N[] = {";
    if (T.Contractions.empty()) C << "\n    {0, {0, 0, 0}, 0, 0},";
    for (const auto& K : T.Contractions) {
      C << "\n    {" << K.Bytes.size() << ", {";
      for (int I = 0; I < 3; ++I) C << (I ? ", " : "") << (I < static_cast<int>(K.Bytes.size()) ? K.Bytes[I] : 0);
      C << "}, " << K.Start << ", " << static_cast<int>(K.Count) << "},";
    }
    C << "\n};\n";
    C << "const uint16_t ContractionFirst_N[256] = {" << Array(T.ContractionFirst, 256) << "\n};\n";
    C << "const uint8_t ContractionCount_N[256] = {" << Array(T.ContractionCount, 256, 32) << "\n};\n";
    std::string Key = C.str();
    int CId;
    if (CollationIds.count(Key)) CId = CollationIds[Key];
    else {
      CId = static_cast<int>(CollationIds.size());
      CollationIds[Key] = CId;
      std::string Text = Key, Suffix = "_" + std::to_string(CId);
      for (size_t P; (P = Text.find("_N[")) != std::string::npos;) Text.replace(P, 2, Suffix);
      Body << "// " << Src.IcuLocale << ", code page " << Src.CodePage << "\n" << Text;
      Body << "const TCollationTable Collation" << Suffix << " = {ByteStart" << Suffix << ", ByteCount" << Suffix
           << ", Flags" << Suffix << ", Elements" << Suffix << ", Contractions" << Suffix << ", ContractionFirst"
           << Suffix << ", ContractionCount" << Suffix << "};\n\n";
    }
    // Case tables.
    uint8_t Up[256], Low[256];
    CaseTable(Src, Cp, true, Up);
    CaseTable(Src, Cp, false, Low);
    std::string CaseKey = Array(Up, 256) + "|" + Array(Low, 256);
    int KId;
    if (CaseIds.count(CaseKey)) KId = CaseIds[CaseKey];
    else {
      KId = static_cast<int>(CaseIds.size());
      CaseIds[CaseKey] = KId;
      Body << "// case mapping, code page " << Src.CodePage << " (" << Src.IcuLocale << ")\n";
      Body << "const uint8_t Upper_" << KId << "[256] = {" << Array(Up, 256) << "\n};\n";
      Body << "const uint8_t Lower_" << KId << "[256] = {" << Array(Low, 256) << "\n};\n\n";
    }
    // Format data.
    std::string Fmt = FormatData(Src, Cp);
    int FId;
    if (FormatIds.count(Fmt)) FId = FormatIds[Fmt];
    else {
      FId = static_cast<int>(FormatIds.size());
      FormatIds[Fmt] = FId;
      Body << "const TLocaleFormatData Format_" << FId << " = " << Fmt << ";\n\n";
    }
    char Id[16];
    std::snprintf(Id, sizeof Id, "0x%05X", Src.ID);
    Entries.push_back(std::string("    {") + Id + ", " + CLiteral(Src.Name) + ", " + CLiteral(Src.ShortName) +
                      ", " + std::to_string(Src.CodePage) + ", &Collation_" + std::to_string(CId) + ", Upper_" +
                      std::to_string(KId) + ", Lower_" + std::to_string(KId) + ", &Format_" +
                      std::to_string(FId) + "},");
  }
  std::ofstream Out(Argv[1], std::ios::binary);
  Out << "// Generated by tools/gen_collation.cpp from ICU " << U_ICU_VERSION
      << " collation, casing and format data.\n"
         "// Do not edit: keys on disk are ordered by these tables, and a released\n"
         "// locale's tables never change.\n"
         "// clang-format off\n"
         "#include \"foundation/collationdata.h\"\n\nnamespace qorvel {\nnamespace {\n\n"
      << Body.str() << "}  // namespace\n\nconst TLocaleDefinition LocaleDefinitions[] = {\n";
  for (const auto& E : Entries) Out << E << "\n";
  Out << "};\nconst uint32_t LocaleDefinitionCount = " << Entries.size() << ";\n\n}  // namespace qorvel\n";
  std::printf("%zu locales, %zu collations, %zu case tables, %zu format records\n", Entries.size(),
              CollationIds.size(), CaseIds.size(), FormatIds.size());
  return 0;
}
