/*
 * Keeps the engine's list of locales, answers lookups by name or ID, and fills format settings for
 * dates, times, numbers and currency. PopulateLocales builds the list, and the lookups then scan
 * it from the front, so they find nothing until it has run. Character maps are built per locale on
 * first request and kept with the list entry. Format settings take another path: they come from
 * fixed values or the locale definition table and never touch the list.
 */
#include "engine/locales.h"

#include <algorithm>

#include "foundation/collationdata.h"
#include "foundation/localecompare.h"

namespace qorvel {

namespace {

// The locale whose order sorts the list by name.
constexpr uint32_t NameOrderLocale = 0x0409;

// The counter is an int because a byte-sized one would wrap from 255 to 0 and the loop would never
// end.
TDataLocaleCharMap IdentityMap() {
  TDataLocaleCharMap M;
  for (int I = 0; I < 256; ++I) M[static_cast<size_t>(I)] = static_cast<char>(I);
  return M;
}

const TDataLocaleCharMap& ByteOrderMap() {
  static const TDataLocaleCharMap M = IdentityMap();
  return M;
}

// Both lookups by name go through this comparison under locale 0, so they agree on what counts as
// a match.
bool SameName(const std::string& A, const std::string& B) {
  return CompareLocaleText(0, A.data(), A.size(), B.data(), B.size(), true) == 0;
}

}  // namespace

// The map goes from sort position to character, not from character to rank. Positions 0 to 31 keep
// their own codes; the 224 characters from 32 up are sorted and written back from slot 32. A
// character that sorts 40th (I = 39) lands in FCharMap[71]. ID 0 keeps plain byte order. If
// building throws, call_once lets the next call try again, starting afresh from the identity map.
const TDataLocaleCharMap& TDataLocale::GetCharMap() {
  // Two threads never build the same map at once.
  std::call_once(FCharMapOnce, [this] {
    FCharMap = IdentityMap();
    if (FID != 0) {
      std::vector<uint8_t> Chars;
      for (int C = 32; C < 256; ++C) Chars.push_back(static_cast<uint8_t>(C));
      // Stable, so characters that compare equal stay in ascending byte order and the map is fully
      // determined.
      std::stable_sort(Chars.begin(), Chars.end(), [this](uint8_t A, uint8_t B) {
        return OSCompareCharNoAccent(FID, static_cast<char>(A), static_cast<char>(B)) < 0;
      });
      for (size_t I = 0; I < Chars.size(); ++I) FCharMap[32 + I] = static_cast<char>(Chars[I]);
    }
    FCharMapBuilt = true;
  });
  return FCharMap;
}

// Freeing first keeps a second call from doubling the entries, but it also ends the life of every
// character map reference handed out from the old list.
void TDataLocaleList::PopulateLocales() {
  FreeLocales();
  for (uint32_t I = 0; I < LocaleDefinitionCount; ++I) {
    const TLocaleDefinition& D = LocaleDefinitions[I];
    FLocaleList.push_back(std::make_unique<TDataLocale>(FDataEngine, D.ID, D.Name, D.ShortName));
  }
  std::stable_sort(FLocaleList.begin(), FLocaleList.end(), [](const auto& A, const auto& B) {
    return OSCompareStrings(NameOrderLocale, A->FName.c_str(), B->FName.c_str(), 0, false) < 0;
  });
  // Inserted after the sort so that ID 0 stays first whatever its name; GetLocaleCharMap falls
  // back on the front entry.
  FLocaleList.insert(FLocaleList.begin(), std::make_unique<TDataLocale>(FDataEngine, 0, "ANSI Standard", "ANSI"));
}

void TDataLocaleList::FreeLocales() {
  while (!FLocaleList.empty()) FLocaleList.pop_back();
}

// Asks the system layer, not the list, so it works before PopulateLocales. A negative ID is passed
// on as a large unsigned value.
bool TDataLocaleList::IsValidLocale(int32_t LocaleID) {
  return LocaleID == 0 || OSValidLocale(static_cast<uint32_t>(LocaleID));
}

bool TDataLocaleList::IsValidLocaleConstant(const std::string& LocaleConstant) const {
  for (const auto& L : FLocaleList)
    if (SameName(L->FName, LocaleConstant)) return true;
  return false;
}

// 0 is also the ID of "ANSI Standard", so only IsValidLocaleConstant can tell that name from an
// unknown one.
uint32_t TDataLocaleList::ConvertLocaleConstantToID(const std::string& LocaleConstant) const {
  for (const auto& L : FLocaleList)
    if (SameName(L->FName, LocaleConstant)) return L->FID;
  return 0;
}

std::string TDataLocaleList::ConvertIDToLocaleConstant(uint32_t LocaleID) const {
  for (const auto& L : FLocaleList)
    if (L->FID == LocaleID) return L->FName;
  return std::string();
}

const TDataLocaleCharMap& TDataLocaleList::GetLocaleCharMap(uint32_t LocaleID) const {
  for (const auto& L : FLocaleList)
    if (L->FID == LocaleID) return L->GetCharMap();
  // An unknown ID gets the map of the first entry, and an empty list gets plain byte order, so
  // callers always receive a usable map.
  if (!FLocaleList.empty()) return FLocaleList.front()->GetCharMap();
  return ByteOrderMap();
}

// The object slot carries the ID itself as a number, not an address: cast it back through
// uintptr_t, and never dereference or free it.
void TDataLocaleList::GetLocaleNames(TStringList& List) const {
  List.Clear();
  for (const auto& L : FLocaleList)
    List.AddObject(L->FName, reinterpret_cast<void*>(static_cast<uintptr_t>(L->FID)));
}

// Fills S from one of three sources: fixed values for 0, fallbacks for an ID with no definition,
// or the definition's own data. TwoDigitYearCenturyWindow is not set here and keeps what S held.
void TDataLocaleList::GetDefaultLocaleSettings(int32_t LocaleID, TFormatSettings& S) {
  static const char* const ShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* const LongMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};
  static const char* const ShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const LongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  auto English = [&S] {
    for (int I = 0; I < 12; ++I) S.ShortMonthNames[I] = ShortMonths[I], S.LongMonthNames[I] = LongMonths[I];
    for (int I = 0; I < 7; ++I) S.ShortDayNames[I] = ShortDays[I], S.LongDayNames[I] = LongDays[I];
  };
  if (LocaleID == 0) {
    S.CurrencyString.clear();
    S.CurrencyFormat = 0;
    S.NegCurrFormat = 0;
    S.ThousandSeparator = ',';
    S.DecimalSeparator = '.';
    S.CurrencyDecimals = 2;
    S.DateSeparator = '-';
    S.ShortDateFormat = "yyyy-mm-dd";
    S.LongDateFormat = "dddd, mmmm dd, yyyy";
    S.TimeSeparator = ':';
    S.TimeAMString = "AM";
    S.TimePMString = "PM";
    S.ShortTimeFormat = "hh:mm";
    S.LongTimeFormat = "hh:mm:ss";
    English();
    return;
  }
  const TLocaleDefinition* D = FindLocaleDefinition(static_cast<uint32_t>(LocaleID));
  if (!D) {
    // Nothing can be read for an unknown locale: every field takes its fallback.
    S.CurrencyString = "$";
    S.CurrencyFormat = 0;
    S.NegCurrFormat = 0;
    S.ThousandSeparator = ',';
    S.DecimalSeparator = '.';
    S.CurrencyDecimals = 2;
    S.DateSeparator = '/';
    S.ShortDateFormat = "M/d/yyyy";
    S.LongDateFormat = "dddd, MMMM dd, yyyy";
    S.TimeSeparator = ':';
    S.TimeAMString = "AM";
    S.TimePMString = "PM";
    S.ShortTimeFormat = "h:mm AMPM";
    S.LongTimeFormat = "h:mm:ss AMPM";
    English();
    return;
  }
  const TLocaleFormatData& F = *D->Format;
  S.CurrencyString = F.CurrencyString;
  S.CurrencyFormat = F.CurrencyFormat;
  S.NegCurrFormat = F.NegCurrFormat;
  S.ThousandSeparator = F.ThousandSeparator;
  S.DecimalSeparator = F.DecimalSeparator;
  S.CurrencyDecimals = F.CurrencyDecimals;
  S.DateSeparator = F.DateSeparator;
  S.ShortDateFormat = F.ShortDateFormat;
  S.LongDateFormat = F.LongDateFormat;
  S.TimeSeparator = F.TimeSeparator;
  S.TimeAMString = F.TimeAMString;
  S.TimePMString = F.TimePMString;
  // The time patterns are assembled from two flags. A leading zero with a 12-hour clock gives
  // "hh:mm AMPM"; no leading zero with a 24-hour clock gives "h:mm".
  const std::string H = F.HourLeadingZero ? "hh" : "h";
  const std::string A = F.Clock24 ? "" : " AMPM";
  S.ShortTimeFormat = H + ":mm" + A;
  S.LongTimeFormat = H + ":mm:ss" + A;
  for (int I = 0; I < 12; ++I) S.ShortMonthNames[I] = F.ShortMonthNames[I], S.LongMonthNames[I] = F.LongMonthNames[I];
  for (int I = 0; I < 7; ++I) S.ShortDayNames[I] = F.ShortDayNames[I], S.LongDayNames[I] = F.LongDayNames[I];
}

void TDataLocaleList::GetLocaleSettings(TFormatSettings& LocaleSettings) { LocaleSettings = FormatSettings(); }

void TDataLocaleList::SetLocaleSettings(const TFormatSettings& NewLocaleSettings) {
  // Keeps the thread's two-digit-year window, which is not a locale setting.
  int32_t Window = FormatSettings().TwoDigitYearCenturyWindow;
  // This overwrites the whole record, so the window has to be read before it and put back after.
  FormatSettings() = NewLocaleSettings;
  FormatSettings().TwoDigitYearCenturyWindow = Window;
}

}  // namespace qorvel
