/*
 * Converts dates, times, numbers and booleans to and from text, and packs date-times into the
 * integer and double forms held in value buffers. Parsing is done by Try functions that report
 * failure as false; thin wrappers turn that into an EConvertError naming the text, and the buffer
 * routines catch it and store a fallback value. One family of parsers expects '-', ':' and '.',
 * the other derives field order and separator from a user format. Date and time parts are joined
 * through Compose, so days before 1899-12-30 come out right. Locale separators and the two-digit
 * year window come from FormatSettings().
 */
#include "foundation/textformats.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/datatypes.h"
#include "foundation/numbers.h"
#include "host/dtformat.h"

namespace qorvel {

namespace {

// Changes the ASCII letters a to z and passes other bytes through, so the result does not depend
// on the locale.
char Upper(char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 32) : C; }

// Maps byte for byte, so a position found in the result is also valid in S; the AM/PM searches
// below rely on this.
std::string UpperCase(std::string_view S) {
  std::string R(S);
  for (char& C : R) C = Upper(C);
  return R;
}

// Returns a view into S, so the caller's storage must outlive the result. The unsigned comparison
// keeps bytes of 128 and above, which would be negative as plain char and be cut off as blanks.
std::string_view Trim(std::string_view S) {
  size_t B = 0, E = S.size();
  while (B < E && static_cast<unsigned char>(S[B]) <= ' ') ++B;
  while (E > B && static_cast<unsigned char>(S[E - 1]) <= ' ') --E;
  return S.substr(B, E - B);
}

// Width is a minimum: 7 with width 2 gives "07", while a longer number is written in full. A
// 32-bit number has at most 11 characters, so Buf holds it at the widths 2 and 4 used here.
void PutPadded(std::string& Out, int V, int Width) {
  char Buf[16];
  int N = std::snprintf(Buf, sizeof Buf, "%0*d", Width, V);
  Out.append(Buf, static_cast<size_t>(N));
}

// A date-time from a date part and a time of day: before 1899-12-30 the
// time counts away from zero, as in every date-time of the runtime.
TDateTime Compose(TDateTime Date, TDateTime Time) { return Date < 0 ? Date - Time : Date + Time; }

// The 64-bit type makes the divisions and remainders below exact integer operations on whole
// milliseconds.
constexpr int64_t MSecsPerDay64 = MSecsPerDay;

// A date-time the calendar can take apart: finite and within the 32-bit
// day numbers (text of other values shows zeros).
bool IsDecodable(TDateTime V) { return std::isfinite(V) && std::fabs(V) < 2147483647.0; }

}  // namespace

// Replaces just the first "%s" and copies Argument as plain bytes, so a percent sign inside the
// user's text has no effect. A Format without "%s" becomes the message as it stands.
[[noreturn]] void ConvertErrorFmt(const char* Format, std::string_view Argument) {
  std::string Msg;
  const char* P = std::strstr(Format, "%s");
  if (!P) throw EConvertError(Format);
  Msg.append(Format, static_cast<size_t>(P - Format));
  Msg.append(Argument);
  Msg.append(P + 2);
  throw EConvertError(std::move(Msg));
}

// Takes the pointer by reference so that the caller's variable is cleared; a second call on it
// then does nothing.
void DeAllocMem(void*& P) {
  if (P) {
    std::free(P);
    P = nullptr;
  }
}

// ---- stored forms ----

int32_t DateTimeToStoredDate(TDateTime Value) {
  // Rounds the whole value to milliseconds before splitting off the day. A time within half a
  // millisecond of midnight thus moves to the next day here, and DateTimeToStoredTime, rounding
  // the same way, gives 0 for it.
  int64_t T = RoundToInt64(Value * MSecsPerDay64);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(T / MSecsPerDay64 + DateDelta)));
}

// The remainder takes the sign of the value, and its size is the time of day because the time
// counts away from zero. For -1.25, T is -108,000,000, the day quotient is -1 and the remainder
// -21,600,000, which is stored as 21,600,000, or 06:00.
int32_t DateTimeToStoredTime(TDateTime Value) {
  int64_t T = RoundToInt64(Value * MSecsPerDay64);
  int64_t R = T % MSecsPerDay64;
  return static_cast<int32_t>(R < 0 ? -R : R);
}

// Both parts round the same value alike, so they agree at midnight. For ordinary dates the product
// is far below 2^53 (day 730,000 gives about 6.3e13), so the double holds it exactly.
double DateTimeToStoredTimeStamp(TDateTime Value) {
  return static_cast<double>(DateTimeToStoredDate(Value)) * MSecsPerDay64 + DateTimeToStoredTime(Value);
}

// Widened to 64 bits before the subtraction, so that a day near INT32_MIN cannot overflow.
TDateTime StoredDateToDateTime(int32_t Day) { return static_cast<double>(static_cast<int64_t>(Day) - DateDelta); }

TDateTime StoredTimeToDateTime(int32_t MSecs) { return static_cast<double>(MSecs) / MSecsPerDay; }

// On false, Day and MSecs keep the values they had. On true, MSecs lies between 0 and 86,399,999,
// for negative timestamps too.
bool SplitStoredTimeStamp(double TimeStamp, int32_t& Day, int32_t& MSecs) {
  // The bound lies just under 2^63, about 9.223e18, so the rounded value fits in 64 bits.
  if (!std::isfinite(TimeStamp) || std::fabs(TimeStamp) > 9.2e18) return false;
  int64_t T = RoundToInt64(TimeStamp);
  int64_t D = T / MSecsPerDay64, R = T % MSecsPerDay64;
  // Turns the truncating division into a floor, as stored milliseconds count forward from
  // midnight. A timestamp of -1 first gives day 0 and remainder -1, then day -1 and 86,399,999.
  // Both assignments belong to the condition.
  if (R < 0) R += MSecsPerDay64, --D;
  if (D < INT32_MIN || D > INT32_MAX) return false;
  Day = static_cast<int32_t>(D);
  MSecs = static_cast<int32_t>(R);
  return true;
}

// A timestamp that cannot be split gives 0, the date-time of 1899-12-30 at midnight. Compose is
// needed because the split time is positive even where the date part is negative.
TDateTime StoredTimeStampToDateTime(double TimeStamp) {
  int32_t Day = 0, MSecs = 0;
  if (!SplitStoredTimeStamp(TimeStamp, Day, MSecs)) return 0;
  return Compose(StoredDateToDateTime(Day), StoredTimeToDateTime(MSecs));
}

// ---- locale-neutral forms ----

std::string AnsiDateToStr(TDateTime Value) {
  // The fields stay zero for a value that cannot be decoded, which gives "0000-00-00".
  int Y = 0, M = 0, D = 0;
  // The whole days: before 1899-12-30 the time of day counts away from zero.
  if (IsDecodable(Value)) DecodeDate(std::trunc(Value), Y, M, D);
  std::string S;
  PutPadded(S, Y, 4);
  S += '-';
  PutPadded(S, M, 2);
  S += '-';
  PutPadded(S, D, 2);
  return S;
}

// A value that cannot be decoded gives "00:00", or "12:00 AM" on the 12-hour clock.
std::string AnsiTimeToStr(TDateTime Value, bool Use24Hour) {
  int H = 0, M = 0, Sec = 0, MSec = 0;
  if (IsDecodable(Value)) DecodeTime(Value, H, M, Sec, MSec);
  int Shown = H;
  if (!Use24Hour) {
    // Hours 0 and 12 are both shown as 12, and 13 as 01.
    Shown = H % 12;
    if (Shown == 0) Shown = 12;
  }
  std::string S;
  PutPadded(S, Shown, 2);
  S += ':';
  PutPadded(S, M, 2);
  // Seconds whenever there are seconds or milliseconds to write, so that no
  // part of the time is lost when the text is read back.
  if (Sec != 0 || MSec != 0) {
    S += ':';
    PutPadded(S, Sec, 2);
    if (MSec != 0) {
      S += '.';
      // Written without padding: 7 milliseconds give ".7". TryAnsiTime reads the digits after the
      // dot as a count of milliseconds, not as a fraction, so padding or scaling on one side alone
      // would change the value.
      S += std::to_string(MSec);
    }
  }
  // Decided from H, since Shown no longer tells the two halves of the day apart.
  if (!Use24Hour) S += H >= 12 ? " PM" : " AM";
  return S;
}

std::string AnsiDateTimeToStr(TDateTime Value, bool Use24Hour) {
  return AnsiDateToStr(Value) + ' ' + AnsiTimeToStr(Value, Use24Hour);
}

namespace {

// Splits at the first two dashes and leaves the range check to TryEncodeDate. Field widths are not
// checked, so "2024-3-7" reads like "2024-03-07".
bool TryAnsiDate(std::string_view S, TDateTime& Result) {
  size_t P1 = S.find('-');
  if (P1 == std::string_view::npos) return false;
  size_t P2 = S.find('-', P1 + 1);
  if (P2 == std::string_view::npos) return false;
  int32_t Y, M, D;
  if (!TryStrToInt(S.substr(0, P1), Y) || !TryStrToInt(S.substr(P1 + 1, P2 - P1 - 1), M) ||
      !TryStrToInt(S.substr(P2 + 1), D))
    return false;
  return TryEncodeDate(Y, M, D, Result);
}

// Accepts hours and minutes, then optional seconds, then optional milliseconds after a dot. A dot
// is looked for in the seconds part alone, so milliseconds need seconds before them.
bool TryAnsiTime(std::string_view Input, TDateTime& Result) {
  std::string S(Input);
  std::string U = UpperCase(S);
  bool Twelve = false;
  int Offset = 0;
  size_t At = U.find("AM");
  if (At != std::string::npos) {
    Twelve = true;
  } else if ((At = U.find("PM")) != std::string::npos) {
    Twelve = true;
    Offset = 12;
  }
  // The position comes from the uppercased copy, but the marker is removed from the original text.
  // Trim then drops the blank that stood before it; T and the pieces cut from it are views into S,
  // which must not change from here on.
  if (Twelve) S.erase(At, 2);
  std::string_view T = Trim(S);
  size_t C1 = T.find(':');
  if (C1 == std::string_view::npos) return false;
  int32_t H, M, Sec = 0, MSec = 0;
  if (!TryStrToInt(T.substr(0, C1), H)) return false;
  std::string_view Rest = T.substr(C1 + 1);
  size_t C2 = Rest.find(':');
  if (C2 != std::string_view::npos) {
    if (!TryStrToInt(Rest.substr(0, C2), M)) return false;
    std::string_view Secs = Rest.substr(C2 + 1);
    size_t Dot = Secs.find('.');
    if (Dot != std::string_view::npos) {
      if (!TryStrToInt(Secs.substr(0, Dot), Sec) || !TryStrToInt(Secs.substr(Dot + 1), MSec)) return false;
    } else if (!TryStrToInt(Secs, Sec)) {
      return false;
    }
  } else if (!TryStrToInt(Rest, M)) {
    return false;
  }
  if (Twelve) {
    // 12 AM is hour 0 and 12 PM stays 12, while 1 PM becomes 13. The range test keeps the addition
    // from overflowing; 13 PM becomes 25 and is left to TryEncodeTime to judge.
    if (H == 12) H = Offset == 0 ? 0 : 12;
    else if (H >= 0 && H <= 23) H += Offset;
  }
  return TryEncodeTime(H, M, Sec, MSec, Result);
}

}  // namespace

// R has no value until the parser succeeds. That is sound because ConvertErrorFmt does not return;
// the other wrappers of this shape depend on it too.
TDateTime StrToAnsiDate(std::string_view S) {
  TDateTime R;
  if (!TryAnsiDate(S, R)) ConvertErrorFmt("'%s' is not a valid date", S);
  return R;
}

TDateTime StrToAnsiTime(std::string_view S) {
  TDateTime R;
  if (!TryAnsiTime(S, R)) ConvertErrorFmt("'%s' is not a valid time", S);
  return R;
}

// Without a blank, a ':' marks a time alone, which falls on day 0, and other text is taken as a
// date at midnight. D and T start at 0 for the part that is missing.
TDateTime StrToAnsiDateTime(std::string_view S) {
  TDateTime D = 0, T = 0;
  bool Ok;
  size_t Blank = S.find(' ');
  // Splits at the first blank, so the blank before an AM or PM marker stays within the time part.
  if (Blank != std::string_view::npos) Ok = TryAnsiDate(S.substr(0, Blank), D) && TryAnsiTime(S.substr(Blank + 1), T);
  else if (S.find(':') != std::string_view::npos) Ok = TryAnsiTime(S, T);
  else Ok = TryAnsiDate(S, D);
  if (!Ok) ConvertErrorFmt("'%s' is not a valid date and time", S);
  return Compose(D, T);
}

std::string AnsiBooleanToStr(bool Value) { return Value ? "True" : "False"; }

// Compares the whole text without trimming, so surrounding blanks make it invalid.
bool StrToAnsiBoolean(std::string_view S) {
  std::string U = UpperCase(S);
  if (U == "TRUE") return true;
  if (U == "FALSE") return false;
  ConvertErrorFmt("'%s' is not a valid boolean", S);
}

// FloatToText returns the length it wrote, and the fixed '.' keeps the text independent of the
// locale.
std::string AnsiFloatToStr(double Value) {
  char Buf[40];
  return std::string(Buf, FloatToText(Buf, Value, '.'));
}

namespace {

// The text with every '.' replaced by the locale's separator.
std::string_view LocaliseDots(std::string_view S, char Sep, std::string& Store) {
  // Without a replacement the view of S itself comes back and nothing is copied. Otherwise the
  // result points into Store, so the caller must keep Store alive while it reads the text.
  if (Sep == '.' || S.find('.') == std::string_view::npos) return S;
  Store.assign(S);
  for (char& C : Store)
    if (C == '.') C = Sep;
  return Store;
}

}  // namespace

// With a comma as the locale's separator, "1.5" becomes "1,5" before parsing and "1,5" is left as
// it is, so both give 1.5.
double StrToAnsiFloat(std::string_view S) {
  char Sep = FormatSettings().DecimalSeparator;
  std::string Store;
  double V;
  if (!TryStrToFloat(LocaliseDots(S, Sep, Store), V, Sep)) ConvertErrorFmt("'%s' is not a valid floating point value", S);
  return V;
}

std::string AnsiCurrToStr(Currency Value) { return CurrToStr(Value, '.'); }

Currency StrToAnsiCurr(std::string_view S) {
  char Sep = FormatSettings().DecimalSeparator;
  std::string Store;
  Currency V;
  if (!TryStrToCurr(LocaliseDots(S, Sep, Store), V, Sep)) ConvertErrorFmt("'%s' is not a valid floating point value", S);
  return V;
}

// ---- user formats ----

int32_t GetCurrentYear() {
  int Y, M, D;
  DecodeDate(Now(), Y, M, D);
  return Y;
}

namespace {

// Cuts S at Sep into Count pieces; a piece with no separator after it takes
// the rest, missing pieces are empty. With AlsoDot, a piece ends at the
// first '.' when the rest holds no separator.
void CutPieces(std::string_view S, char Sep, bool AlsoDot, std::string_view* Pieces, int Count) {
  // With Sep ':' and AlsoDot, "13:05:09.7" gives "13", "05", "09" and "7", since "09.7" holds no
  // more colons. The last piece also ends at a separator, so with three pieces the "4" of
  // "1/2/3/4" is dropped. A Sep of 0 means the format named none.
  for (int I = 0; I < Count; ++I) {
    size_t P = Sep ? S.find(Sep) : std::string_view::npos;
    if (P == std::string_view::npos && AlsoDot) P = S.find('.');
    if (P == std::string_view::npos) {
      Pieces[I] = S;
      S = S.substr(S.size());
    } else {
      Pieces[I] = S.substr(0, P);
      S = S.substr(P + 1);
    }
  }
}

// Reads the field order from the format first, then assigns the pieces of S by position.
// "dd/mm/yyyy" gives the order D, M, Y with '/' as separator; a run of one letter counts as a
// single field.
bool TryFormatDate(std::string_view S, const std::string& Format, TDateTime& Result) {
  char Order[3] = {0, 0, 0};
  int Fields = 0;
  char Sep = 0;
  for (char C : Format) {
    char U = Upper(C);
    if (U == 'D' || U == 'M' || U == 'Y') {
      // Once the three fields are taken, later letters are ignored.
      if (Fields == 3 || (Fields > 0 && Order[Fields - 1] == U)) continue;
      Order[Fields++] = U;
    } else if (C != ' ' && Sep == 0) {
      // The first character that is neither a blank nor a field letter is the one separator used
      // for the whole text.
      Sep = C;
    }
  }
  std::string_view Pieces[3];
  CutPieces(S, Sep, false, Pieces, 3);
  int32_t Year = 0, Month = 0, Day = 0;
  bool ShortYear = false;
  for (int I = 0; I < 3; ++I) {
    // A field the format does not name stays 0, and TryEncodeDate decides on the result.
    if (Order[I] == 0) continue;
    int32_t V;
    if (!TryStrToInt(Pieces[I], V)) return false;
    if (Order[I] == 'D') Day = V;
    else if (Order[I] == 'M') Month = V;
    else {
      Year = V;
      // The length of the text decides, not the value: "0024" is the year 24, while "24" goes
      // through the century window.
      ShortYear = Pieces[I].size() <= 2;
    }
  }
  // Places a short year in the hundred years starting at Base. In 2024 with a window of 50, Base
  // is 1974: "80" gives 1980, and "30" first gives 1930, then 2030. With a window of 0 the year
  // stays in the current century.
  if (ShortYear) {
    int32_t Window = FormatSettings().TwoDigitYearCenturyWindow;
    int32_t Base = GetCurrentYear() - Window;
    Year = (Base / 100) * 100 + Year;
    if (Window != 0 && Year < Base) Year += 100;
  }
  return TryEncodeDate(Year, Month, Day, Result);
}

// Works like TryFormatDate, with up to four fields and an optional AM/PM marker. Minutes are named
// by M; the letter N is not a field here.
bool TryFormatTime(std::string_view S, const std::string& Format, TDateTime& Result) {
  char Order[4] = {0, 0, 0, 0};
  int Fields = 0;
  char Sep = 0;
  bool Twelve = false;
  for (size_t I = 0; I < Format.size(); ++I) {
    char U = Upper(Format[I]);
    // Must be tested before the field letters, or the M of "AM" would be taken as minutes.
    if ((U == 'A' || U == 'P') && I + 1 < Format.size() && Upper(Format[I + 1]) == 'M') {
      Twelve = true;
      ++I;  // the M of the marker is no field
      continue;
    }
    if (U == 'H' || U == 'M' || U == 'S' || U == 'Z') {
      if (Fields == 4 || (Fields > 0 && Order[Fields - 1] == U)) continue;
      Order[Fields++] = U;
    } else if (Format[I] != ' ' && Sep == 0) {
      Sep = Format[I];
    }
  }
  std::string_view Pieces[4];
  CutPieces(S, Sep, true, Pieces, 4);
  // -1 means the text holds no marker; its hour is then read on the 24-hour clock even if the
  // format asks for one.
  int Offset = -1;
  std::string Cleaned[4];
  if (Twelve) {
    // The marker may stand in whichever piece ends the text: "1:05 PM" is cut into "1" and "05
    // PM". The pieces are views and cannot be edited, so each is copied to Cleaned, which has to
    // live until the numbers are read.
    for (int I = 0; I < 4; ++I) {
      std::string U = UpperCase(Pieces[I]);
      size_t At = U.find("AM");
      if (At != std::string::npos) Offset = 0;
      else if ((At = U.find("PM")) != std::string::npos) Offset = 12;
      Cleaned[I].assign(Pieces[I]);
      if (At != std::string::npos) Cleaned[I].erase(At, 2);
      Pieces[I] = Trim(Cleaned[I]);
    }
  }
  // A piece at a position the format names no field for goes to the first
  // of seconds and milliseconds that the format does not name ("hh:nn"
  // reads its second piece as seconds).
  bool Named[4] = {false, false, false, false};
  for (char F : Order) {
    if (F == 'H') Named[0] = true;
    if (F == 'M') Named[1] = true;
    if (F == 'S') Named[2] = true;
    if (F == 'Z') Named[3] = true;
  }
  // Indexed by meaning, not by position: hours, minutes, seconds, milliseconds.
  int32_t Values[4] = {0, 0, 0, 0};
  for (int I = 0; I < 4; ++I) {
    int Field;
    switch (Order[I]) {
      case 'H': Field = 0; break;
      case 'M': Field = 1; break;
      case 'S': Field = 2; break;
      case 'Z': Field = 3; break;
      default:
        // Surplus positions count only if they hold text. With "hh:mm", the text "13:05:09.7" puts
        // 9 into seconds and 7 into milliseconds. The continue statements here go on with the loop
        // over the pieces.
        if (Pieces[I].empty()) continue;
        if (!Named[2]) Field = 2, Named[2] = true;
        else if (!Named[3]) Field = 3, Named[3] = true;
        else continue;
    }
    if (!TryStrToInt(Pieces[I], Values[Field])) return false;
  }
  int32_t H = Values[0];
  // Applies the same 12-hour rule as TryAnsiTime, provided that both the format and the text carry
  // a marker.
  if (Twelve && Offset >= 0) {
    if (H == 12) H = Offset == 0 ? 0 : 12;
    else if (H >= 0 && H <= 23) H += Offset;
  }
  return TryEncodeTime(H, Values[1], Values[2], Values[3], Result);
}

}  // namespace

TDateTime FormatStrToDate(std::string_view S, const std::string& DateFormat) {
  TDateTime R;
  if (!TryFormatDate(S, DateFormat, R)) ConvertErrorFmt("'%s' is not a valid date", S);
  return R;
}

TDateTime FormatStrToTime(std::string_view S, const std::string& TimeFormat) {
  TDateTime R;
  if (!TryFormatTime(S, TimeFormat, R)) ConvertErrorFmt("'%s' is not a valid time", S);
  return R;
}

// Needs a date and a time, unlike StrToAnsiDateTime, which accepts either alone. The first blank
// separates them, so the date text cannot contain one. A part that fails to parse raises with its
// own text, not with the whole of S.
TDateTime FormatStrToDateTime(std::string_view S, const std::string& DateFormat, const std::string& TimeFormat) {
  size_t Blank = S.find(' ');
  std::string_view D = S.substr(0, Blank), T = Blank == std::string_view::npos ? std::string_view() : S.substr(Blank + 1);
  if (D.empty() || T.empty() || DateFormat.empty() || TimeFormat.empty())
    ConvertErrorFmt("'%s' is not a valid date and time", S);
  return Compose(FormatStrToDate(D, DateFormat), FormatStrToTime(T, TimeFormat));
}

namespace {

std::string_view WithLocaleSeparator(std::string_view S, char Separator, char Sep, std::string& Store) {
  // As in LocaliseDots, the result is either S itself or a view into Store.
  if (Separator == Sep || S.find(Separator) == std::string_view::npos) return S;
  Store.assign(S);
  for (char& C : Store)
    if (C == Separator) C = Sep;
  return Store;
}

std::string ReplaceSeparator(std::string S, char From, char To) {
  if (From != To)
    for (char& C : S)
      if (C == From) C = To;
  return S;
}

}  // namespace

// The locale's own separator is still understood next to the given one: with ',' given and '.' in
// the locale, both "1,5" and "1.5" give 1.5.
double FormatStrToFloat(std::string_view S, char Separator) {
  char Sep = FormatSettings().DecimalSeparator;
  std::string Store;
  double V;
  if (!TryStrToFloat(WithLocaleSeparator(S, Separator, Sep, Store), V, Sep))
    ConvertErrorFmt("'%s' is not a valid floating point value", S);
  return V;
}

Currency FormatStrToCurr(std::string_view S, char Separator) {
  char Sep = FormatSettings().DecimalSeparator;
  std::string Store;
  Currency V;
  if (!TryStrToCurr(WithLocaleSeparator(S, Separator, Sep, Store), V, Sep))
    ConvertErrorFmt("'%s' is not a valid floating point value", S);
  return V;
}

// The reverse of FormatStrToFloat: the number is written with the locale's separator, which is
// then exchanged.
std::string FloatToFormatStr(double Value, char Separator) {
  const TFormatSettings& F = FormatSettings();
  return ReplaceSeparator(FloatToStr(Value, F), F.DecimalSeparator, Separator);
}

std::string CurrToFormatStr(Currency Value, char Separator) {
  const TFormatSettings& F = FormatSettings();
  return ReplaceSeparator(CurrToStr(Value, F), F.DecimalSeparator, Separator);
}

TDateTime StrToLocaleDate(std::string_view S) { return FormatStrToDate(S, FormatSettings().ShortDateFormat); }

// Tries the long format first and the short one after it, so a text that fits either is accepted.
TDateTime StrToLocaleTime(std::string_view S) {
  const TFormatSettings& F = FormatSettings();
  TDateTime R;
  if (TryFormatTime(S, F.LongTimeFormat, R) || TryFormatTime(S, F.ShortTimeFormat, R)) return R;
  ConvertErrorFmt("'%s' is not a valid time", S);
}

// The date is required, while a missing time means midnight. D may be unset when the date fails,
// but the raise comes before its use.
TDateTime StrToLocaleDateTime(std::string_view S) {
  const TFormatSettings& F = FormatSettings();
  size_t Blank = S.find(' ');
  TDateTime D, T = 0;
  bool Ok = TryFormatDate(S.substr(0, Blank), F.ShortDateFormat, D);
  if (Ok && Blank != std::string_view::npos) {
    std::string_view Rest = S.substr(Blank + 1);
    Ok = TryFormatTime(Rest, F.LongTimeFormat, T) || TryFormatTime(Rest, F.ShortTimeFormat, T);
  }
  if (!Ok) ConvertErrorFmt("'%s' is not a valid date and time", S);
  return Compose(D, T);
}

// ---- value buffers ----

namespace {

// Writes a stored date-time of the given type over the buffer's start.
void PutStored(char* Buffer, uint8_t DataType, TDateTime Value) {
  // Dates and times take 4 bytes, timestamps 8. The last branch takes whatever type is left, so
  // callers check IsDateTimeType first. memcpy is used because a char buffer need not be aligned
  // for these types.
  if (DataType == QORVEL_DATE) {
    int32_t D = DateTimeToStoredDate(Value);
    std::memcpy(Buffer, &D, 4);
  } else if (DataType == QORVEL_TIME) {
    int32_t T = DateTimeToStoredTime(Value);
    std::memcpy(Buffer, &T, 4);
  } else {
    double TS = DateTimeToStoredTimeStamp(Value);
    std::memcpy(Buffer, &TS, 8);
  }
}

bool IsDateTimeType(uint8_t T) { return T == QORVEL_DATE || T == QORVEL_TIME || T == QORVEL_TIMESTAMP; }

// Copies the terminator too. The buffer's size is not known here, so the caller must provide room
// for the longest text its formats can give.
void PutText(char* Buffer, const std::string& S) { std::memcpy(Buffer, S.c_str(), S.size() + 1); }

}  // namespace

bool ConvertStringToDateTime(char* Buffer, uint8_t DataType) {
  if (!IsDateTimeType(DataType)) return true;
  // The text is copied out first, because the stored value is written over the same buffer. For a
  // timestamp the buffer needs 8 bytes, however short the text is.
  std::string Text(Buffer);
  TDateTime V = 0;
  bool Ok = true;
  try {
    if (DataType == QORVEL_DATE) V = StrToAnsiDate(Text);
    else if (DataType == QORVEL_TIME) V = StrToAnsiTime(Text);
    else V = StrToAnsiDateTime(Text);
  } catch (const EConvertError&) {
    // Bad text stores date-time 0: the day number of 1899-12-30 for a date, 0 for a time.
    V = 0;
    Ok = false;
  }
  PutStored(Buffer, DataType, V);
  return Ok;
}

bool ConvertFormatToDateTime(char* Buffer, uint8_t DataType, const std::string& DateFormat,
                             const std::string& TimeFormat) {
  if (!IsDateTimeType(DataType)) return true;
  std::string Text(Buffer);
  TDateTime V = 0;
  bool Ok = true;
  try {
    if (DataType == QORVEL_DATE) V = FormatStrToDate(Text, DateFormat);
    else if (DataType == QORVEL_TIME) V = FormatStrToTime(Text, TimeFormat);
    else V = FormatStrToDateTime(Text, DateFormat, TimeFormat);
  } catch (const EConvertError&) {
    V = 0;
    Ok = false;
  }
  PutStored(Buffer, DataType, V);
  return Ok;
}

bool ConvertDateTimeToFormat(char* Buffer, uint8_t DataType, const std::string& DateFormat,
                             const std::string& TimeFormat) {
  if (!IsDateTimeType(DataType)) return true;
  // The separators of the formats are written as they stand, so that the
  // parsers above read the text back.
  TFormatSettings F = FormatSettings();
  F.DateSeparator = '/';
  F.TimeSeparator = ':';
  TDateTime V;
  std::string Format;
  if (DataType == QORVEL_DATE) {
    int32_t D;
    std::memcpy(&D, Buffer, 4);
    V = StoredDateToDateTime(D);
    Format = DateFormat;
  } else if (DataType == QORVEL_TIME) {
    int32_t T;
    std::memcpy(&T, Buffer, 4);
    V = StoredTimeToDateTime(T);
    Format = TimeFormat;
  } else {
    double TS;
    std::memcpy(&TS, Buffer, 8);
    V = StoredTimeStampToDateTime(TS);
    // The blank is where FormatStrToDateTime splits the text when it is read back.
    Format = DateFormat + ' ' + TimeFormat;
  }
  std::string Text;
  try {
    Text = FormatDateTime(Format, V, F);
  } catch (const Exception&) {
    // A failure leaves an empty text, so the stored bytes are not mistaken for one.
    Buffer[0] = '\0';
    return false;
  }
  PutText(Buffer, Text);
  return true;
}

// A float takes 8 bytes and a BCD the size of TBcd, whatever the length of the text was. The
// number is complete before the buffer that held its text is overwritten.
bool ConvertFormatToNumber(char* Buffer, uint8_t DataType, uint8_t Decimals, char Separator) {
  if (DataType == QORVEL_FLOAT) {
    double V = 0;
    bool Ok = true;
    try {
      V = FormatStrToFloat(Buffer, Separator);
    } catch (const EConvertError&) {
      V = 0;
      Ok = false;
    }
    std::memcpy(Buffer, &V, 8);
    return Ok;
  }
  if (DataType == QORVEL_BCD) {
    TBcd B;
    bool Ok = true;
    try {
      // The wider catch below also turns an exception raised by CurrToTBCD into the fallback
      // value.
      B = CurrToTBCD(FormatStrToCurr(Buffer, Separator), Decimals);
    } catch (const Exception&) {
      B = TBcd{};  // precision 0: the value 0, whatever the decimals
      CurrToBCD(0, B, 32, Decimals);
      Ok = false;
    }
    std::memcpy(Buffer, &B, sizeof B);
    return Ok;
  }
  return true;
}

bool ConvertNumberToFormat(char* Buffer, uint8_t DataType, char Separator) {
  std::string Text;
  try {
    if (DataType == QORVEL_FLOAT) {
      double V;
      std::memcpy(&V, Buffer, 8);
      Text = FloatToFormatStr(V, Separator);
    } else if (DataType == QORVEL_BCD) {
      TBcd B;
      std::memcpy(&B, Buffer, sizeof B);
      Text = CurrToFormatStr(TBCDToCurr(B), Separator);
    } else {
      return true;
    }
  } catch (const Exception&) {
    Buffer[0] = '\0';
    return false;
  }
  // Reached only after the conversion succeeded, so a failure cannot leave half a text behind.
  PutText(Buffer, Text);
  return true;
}

// Picks the unit from the exact count, before rounding: 1,048,575 bytes are still KB and show as
// 1024KB.
std::string BytesToStr(int64_t Count) {
  const char* Unit;
  double Q;
  if (Count < 1024) Unit = "B", Q = static_cast<double>(Count);
  else if (Count < 1048576) Unit = "KB", Q = static_cast<double>(Count) / 1024;
  else if (Count <= 1073741823LL) Unit = "MB", Q = static_cast<double>(Count) / 1048576;
  else if (Count <= 1099511627775LL) Unit = "GB", Q = static_cast<double>(Count) / 1073741824.0;
  else Unit = "TB", Q = static_cast<double>(Count) / 1099511627776.0;
  // A Currency counts ten-thousandths, hence the factor. 1536 bytes give 1.5, scaled to 15000, and
  // the text "1.5KB".
  Currency C = RoundCurr(RoundToInt64(Q * 10000), 2);
  return CurrToStr(C, FormatSettings()) + Unit;
}

}  // namespace qorvel
