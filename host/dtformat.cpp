/*
 * Turns a date-time into text by walking the format once, taking each run of equal letters as one
 * specifier. The value is decoded into its parts first, and the format is scanned ahead for a
 * half-day marker, because an hour may come before the marker that makes it 12-hour. One flag,
 * AfterHour, carries context between specifiers and decides whether m means month or minute.
 */
#include "host/dtformat.h"

#include <cmath>
#include <cstring>

namespace qorvel {

namespace {

char Up(char C) { return (C >= 'a' && C <= 'z') ? static_cast<char>(C - 32) : C; }

bool StartsWithNoCase(const std::string& S, size_t I, const char* Word) {
  size_t N = std::strlen(Word);
  if (I + N > S.size()) return false;
  for (size_t K = 0; K < N; ++K)
    if (Up(S[I + K]) != Up(Word[K])) return false;
  return true;
}

void AppendNum(std::string& Out, int V, int Width) {
  // The sign is not counted in the width: 5 at width 2 gives 05, -5 gives -05, and 123 stays
  // whole.
  std::string D = std::to_string(V < 0 ? -V : V);
  if (V < 0) Out += '-';
  if (static_cast<int>(D.size()) < Width) Out.append(static_cast<size_t>(Width) - D.size(), '0');
  Out += D;
}

bool HasHalfDayMarker(const std::string& F) {
  char Quote = 0;
  for (size_t I = 0; I < F.size(); ++I) {
    // Quoted text is skipped, so an am/pm inside a literal does not switch the hours to 12.
    if (Quote) {
      if (F[I] == Quote) Quote = 0;
      continue;
    }
    if (F[I] == '"' || F[I] == '\'') {
      Quote = F[I];
      continue;
    }
    if (StartsWithNoCase(F, I, "am/pm") || StartsWithNoCase(F, I, "a/p") || StartsWithNoCase(F, I, "ampm")) return true;
  }
  return false;
}

}  // namespace

std::string FormatDateTime(const std::string& F, TDateTime Value, const TFormatSettings& Settings) {
  int Year, Month, Day, Hour, Min, Sec, MSec;
  if (!std::isfinite(Value) || std::fabs(Value) >= 2147483647.0) Value = 0;  // no calendar date
  // The whole days: before 1899-12-30 the time of day counts away from zero.
  const TDateTime Date = std::trunc(Value);
  // For -1.25 the date part is -1, where rounding down would give -2 and the wrong day.
  DecodeDate(Date, Year, Month, Day);
  DecodeTime(Value, Hour, Min, Sec, MSec);
  const bool Twelve = HasHalfDayMarker(F);
  std::string Out;
  bool AfterHour = false;
  size_t I = 0;
  while (I < F.size()) {
    char C = F[I];
    char U = Up(C);
    size_t Run = 1;
    while (I + Run < F.size() && Up(F[I + Run]) == U) ++Run;
    if (C == '"' || C == '\'') {
      size_t End = F.find(C, I + 1);
      // An unclosed quote runs to the end of the format.
      if (End == std::string::npos) End = F.size();
      Out.append(F, I + 1, End - I - 1);
      I = End < F.size() ? End + 1 : End;
      continue;
    }
    if (U == 'A') {
      bool Pm = Hour >= 12;
      if (StartsWithNoCase(F, I, "am/pm")) {
        // The marker's first letter sets the case of the output.
        Out += Pm ? (F[I] == 'a' ? "pm" : "PM") : (F[I] == 'a' ? "am" : "AM");
        I += 5;
        continue;
      }
      if (StartsWithNoCase(F, I, "a/p")) {
        Out += Pm ? (F[I] == 'a' ? 'p' : 'P') : (F[I] == 'a' ? 'a' : 'A');
        I += 3;
        continue;
      }
      if (StartsWithNoCase(F, I, "ampm")) {
        Out += Pm ? Settings.TimePMString : Settings.TimeAMString;
        I += 4;
        continue;
      }
      // Copies one letter, not the run: in "aam/pm" the second a still has to start the marker.
      Out += C;
      ++I;
      continue;
    }
    switch (U) {
      case 'D': {
        // A value beyond the calendar has no weekday (0): no name then.
        const int Weekday = Run >= 3 ? DayOfWeek(Date) : 0;
        if (Run == 1) AppendNum(Out, Day, 1);
        else if (Run == 2) AppendNum(Out, Day, 2);
        else if (Weekday >= 1 && Weekday <= 7)
          Out += Run == 3 ? Settings.ShortDayNames[Weekday - 1] : Settings.LongDayNames[Weekday - 1];
        AfterHour = false;
        break;
      }
      case 'M':
        // In "hh:mm" the hour sets the flag, the colon leaves it alone, and mm prints minutes; the
        // flag is then cleared, so a further mm is the month.
        if (AfterHour && Run <= 2) {
          AppendNum(Out, Min, static_cast<int>(Run));
        } else if (Run <= 2) {
          AppendNum(Out, Month, static_cast<int>(Run));
        } else if (Month >= 1 && Month <= 12) {
          Out += Run == 3 ? Settings.ShortMonthNames[Month - 1] : Settings.LongMonthNames[Month - 1];
        }
        AfterHour = false;
        break;
      case 'Y':
        // 2005 % 100 is 5, padded to 05.
        if (Run <= 2) AppendNum(Out, Year % 100, 2);
        else AppendNum(Out, Year, 4);
        AfterHour = false;
        break;
      case 'H': {
        int H = Hour;
        if (Twelve) {
          // Hours 0 and 12 both show as 12, and 13 as 1.
          H %= 12;
          if (H == 0) H = 12;
        }
        AppendNum(Out, H, Run >= 2 ? 2 : 1);
        AfterHour = true;
        I += Run;
        continue;
      }
      case 'N':
        AppendNum(Out, Min, Run >= 2 ? 2 : 1);
        AfterHour = false;
        break;
      case 'S':
        AppendNum(Out, Sec, Run >= 2 ? 2 : 1);
        AfterHour = false;
        break;
      case 'Z':
        AppendNum(Out, MSec, Run >= 3 ? 3 : 1);
        AfterHour = false;
        break;
      case '/':
        Out.append(Run, Settings.DateSeparator);
        break;
      case ':':
        Out.append(Run, Settings.TimeSeparator);
        break;
      default:
        Out.append(Run, C);
        break;
    }
    I += Run;
  }
  return Out;
}

}  // namespace qorvel
