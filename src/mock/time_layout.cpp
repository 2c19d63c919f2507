// Time written by example: a layout shows how the reference moment
// Mon Jan 2 15:04:05 MST 2006 would look, and each element is replaced by the current value.
#include <ctime>

#include "mock/template.hpp"

namespace kestrove::mock {

namespace {

// Turns a time point into text by walking a layout string and swapping the reference elements in
// it for local-time values. formatTimeLayout first splits the time into whole seconds and
// nanoseconds and breaks the seconds down with localtime_r. It then calls nextChunk in a loop,
// copies the plain text before the element found, writes the value and goes on behind the element.
// Text that is no element passes through unchanged, written values are not scanned again, and no
// state is kept between calls.
const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                             "July",    "August",   "September", "October", "November", "December"};
// Starts at Sunday because tm_wday counts from there. The first three characters of a name also
// serve as its short form.
const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Ties nextChunk, which picks the value, to the switch in formatTimeLayout. The ten zone offset
// forms have no case of their own there and share the default branch, so a new kind of element
// needs its own case or it is written as an offset.
enum class Std {
  None, LongMonth, Month, NumMonth, ZeroMonth, LongWeekDay, WeekDay, Day, UnderDay, ZeroDay, ZeroYearDay,
  Hour, Hour12, ZeroHour12, Minute, ZeroMinute, Second, ZeroSecond, LongYear, Year, PM, pm, TZ,
  ISO8601TZ, ISO8601SecondsTZ, ISO8601ShortTZ, ISO8601ColonTZ, ISO8601ColonSecondsTZ,
  NumTZ, NumSecondsTz, NumShortTZ, NumColonTZ, NumColonSecondsTZ, FracZero, FracNine
};

bool isDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Tells an abbreviation from the start of a longer word: in "Month" the text after "Mon" is "th",
// so no weekday is put there.
bool startsLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// Finds the next element: prefix before it, the element, its length and, for fractional
// seconds, the number of digits.
Std nextChunk(std::string_view layout, std::size_t& pos, std::size_t& len, int& digits) {
  for (std::size_t i = pos; i < layout.size(); ++i) {
    std::string_view rest = layout.substr(i);
    auto is = [&](std::string_view p) { return rest.starts_with(p); };
    char c = layout[i];
    switch (c) {
      case 'J':
        if (is("Jan")) {
          if (is("January")) { pos = i; len = 7; return Std::LongMonth; }
          if (!startsLower(rest.substr(3))) { pos = i; len = 3; return Std::Month; }
        }
        break;
      case 'M':
        if (is("Mon")) {
          if (is("Monday")) { pos = i; len = 6; return Std::LongWeekDay; }
          if (!startsLower(rest.substr(3))) { pos = i; len = 3; return Std::WeekDay; }
        }
        if (is("MST")) { pos = i; len = 3; return Std::TZ; }
        break;
      case '0':
        // Without this test the first 0 would pass as plain text and the "02" behind it would be
        // read as the day of the month.
        if (is("002")) { pos = i; len = 3; return Std::ZeroYearDay; }
        if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
          // Indexed by the second digit less one: "05" gives index 4, the seconds with a leading
          // zero.
          static const Std t[] = {Std::ZeroMonth, Std::ZeroDay, Std::ZeroHour12, Std::ZeroMinute, Std::ZeroSecond, Std::Year};
          pos = i; len = 2; return t[rest[1] - '1'];
        }
        break;
      case '1':
        if (is("15")) { pos = i; len = 2; return Std::Hour; }
        // A 1 that does not begin "15" is the month wherever it stands. The digits 2 to 5 are
        // taken in the same way, so a layout cannot carry them as plain text.
        pos = i; len = 1; return Std::NumMonth;
      case '2':
        if (is("2006")) { pos = i; len = 4; return Std::LongYear; }
        pos = i; len = 1; return Std::Day;
      case '_':
        if (is("_2")) {
          // pos skips the underscore, which the caller then copies as text, so "_2006" becomes
          // "_2024" and not a padded day followed by "006".
          if (is("_2006")) { pos = i + 1; len = 4; return Std::LongYear; }
          pos = i; len = 2; return Std::UnderDay;
        }
        break;
      case '3': pos = i; len = 1; return Std::Hour12;
      case '4': pos = i; len = 1; return Std::Minute;
      case '5': pos = i; len = 1; return Std::Second;
      case 'P':
        if (is("PM")) { pos = i; len = 2; return Std::PM; }
        break;
      case 'p':
        if (is("pm")) { pos = i; len = 2; return Std::pm; }
        break;
      case '-':
        // Longer forms come before their own beginnings: if "-0700" were tried first, "-070000"
        // would leave a stray "00" in the output. A hyphen not followed by 07, as in "2006-01-02",
        // stays plain text.
        if (is("-070000")) { pos = i; len = 7; return Std::NumSecondsTz; }
        if (is("-07:00:00")) { pos = i; len = 9; return Std::NumColonSecondsTZ; }
        if (is("-0700")) { pos = i; len = 5; return Std::NumTZ; }
        if (is("-07:00")) { pos = i; len = 6; return Std::NumColonTZ; }
        if (is("-07")) { pos = i; len = 3; return Std::NumShortTZ; }
        break;
      case 'Z':
        if (is("Z070000")) { pos = i; len = 7; return Std::ISO8601SecondsTZ; }
        if (is("Z07:00:00")) { pos = i; len = 9; return Std::ISO8601ColonSecondsTZ; }
        if (is("Z0700")) { pos = i; len = 5; return Std::ISO8601TZ; }
        if (is("Z07:00")) { pos = i; len = 6; return Std::ISO8601ColonTZ; }
        if (is("Z07")) { pos = i; len = 3; return Std::ISO8601ShortTZ; }
        break;
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // A run that ends at another digit is no fraction. In "15.04" the run after the dot is a
          // single 0 followed by 4, so the dot is copied and "04" becomes the minute.
          if (!isDigitAt(layout, j)) {
            // The separator belongs to the element but not to the digit count: ".000" has length 4
            // and 3 digits.
            pos = i; len = j - i; digits = static_cast<int>(j - i - 1);
            return ch == '0' ? Std::FracZero : Std::FracNine;
          }
        }
        break;
      default: break;
    }
  }
  // Puts all the remaining text before pos, so the caller copies it and stops.
  pos = layout.size();
  len = 0;
  return Std::None;
}

// The width counts digits only and the sign comes before the zeros: 7 at width 2 gives "07", -7
// gives "-07". Longer numbers are not cut.
void pad(std::string& out, long v, int width) {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int k = static_cast<int>(s.size()); k < width; ++k) out += '0';
  out += s;
}

}  // namespace

std::string formatTimeLayout(std::string_view layout, std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast truncates toward zero, which before 1970 lands after t. For t = -0.3 s it gives 0;
  // stepping back to -1 leaves 700000000 nanoseconds, so the remainder is never negative.
  if (secs > t) secs -= std::chrono::seconds(1);
  long nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count());
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  long off = tm.tm_gmtoff;  // seconds east of UTC
  std::string out;
  std::size_t start = 0;
  while (start < layout.size()) {
    std::size_t pos = start, len = 0;
    int digits = 0;
    Std std = nextChunk(layout, pos, len, digits);
    out.append(layout.substr(start, pos - start));
    if (std == Std::None) break;
    // An element is at least one character long, so each round moves forward and the loop ends.
    start = pos + len;
    // Midnight and noon both read 12, and 13 reads 1.
    int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    switch (std) {
      case Std::LongMonth: out += kLongMonths[tm.tm_mon]; break;
      case Std::Month: out.append(kLongMonths[tm.tm_mon], 3); break;
      case Std::NumMonth: out += std::to_string(tm.tm_mon + 1); break;
      case Std::ZeroMonth: pad(out, tm.tm_mon + 1, 2); break;
      case Std::LongWeekDay: out += kLongDays[tm.tm_wday]; break;
      case Std::WeekDay: out.append(kLongDays[tm.tm_wday], 3); break;
      case Std::Day: out += std::to_string(tm.tm_mday); break;
      // Keeps the column two wide with a space: the 9th is written " 9".
      case Std::UnderDay:
        if (tm.tm_mday < 10) out += ' ';
        out += std::to_string(tm.tm_mday);
        break;
      case Std::ZeroDay: pad(out, tm.tm_mday, 2); break;
      // tm_yday counts from 0, so 1 January is "001".
      case Std::ZeroYearDay: pad(out, tm.tm_yday + 1, 3); break;
      case Std::Hour: pad(out, tm.tm_hour, 2); break;
      case Std::Hour12: out += std::to_string(hour12); break;
      case Std::ZeroHour12: pad(out, hour12, 2); break;
      case Std::Minute: out += std::to_string(tm.tm_min); break;
      case Std::ZeroMinute: pad(out, tm.tm_min, 2); break;
      case Std::Second: out += std::to_string(tm.tm_sec); break;
      case Std::ZeroSecond: pad(out, tm.tm_sec, 2); break;
      case Std::LongYear: pad(out, tm.tm_year + 1900, 4); break;
      case Std::Year: pad(out, (tm.tm_year + 1900) % 100, 2); break;
      case Std::PM: out += tm.tm_hour >= 12 ? "PM" : "AM"; break;
      case Std::pm: out += tm.tm_hour >= 12 ? "pm" : "am"; break;
      case Std::TZ:
        // Without a zone name the offset stands in for it: -16200 seconds is written "-0430".
        if (tm.tm_zone && *tm.tm_zone) {
          out += tm.tm_zone;
        } else {
          out += off < 0 ? '-' : '+';
          long a = off < 0 ? -off : off;
          pad(out, a / 3600, 2);
          pad(out, (a / 60) % 60, 2);
        }
        break;
      case Std::FracZero:
      case Std::FracNine: {
        std::string f;
        // The leading zeros carry the place value. 70000000 ns becomes "070000000", which ".000"
        // cuts to ".070" and ".999" trims to ".07". Digits are cut, not rounded, and there are at
        // most nine.
        pad(f, nanos, 9);
        f.resize(static_cast<std::size_t>(std::min(digits, 9)));
        if (std == Std::FracNine) {
          while (!f.empty() && f.back() == '0') f.pop_back();
          // With nothing left after trimming, the separator is dropped as well, so a whole second
          // shows no fraction.
          if (f.empty()) break;
        }
        // Keeps the dot or comma that the layout used.
        out += layout[pos];
        out += f;
        break;
      }
      default: {
        // Zone offsets; the ISO forms write "Z" for UTC.
        bool iso = std == Std::ISO8601TZ || std == Std::ISO8601SecondsTZ || std == Std::ISO8601ShortTZ ||
                   std == Std::ISO8601ColonTZ || std == Std::ISO8601ColonSecondsTZ;
        if (iso && off == 0) {
          out += 'Z';
          break;
        }
        // The sign is taken off first so that the divisions below work on a positive number: 19800
        // gives 5 hours and 30 minutes, "+05:30" with a colon and "+0530" without.
        long a = off < 0 ? -off : off;
        out += off < 0 ? '-' : '+';
        pad(out, a / 3600, 2);
        bool colon = std == Std::ISO8601ColonTZ || std == Std::NumColonTZ || std == Std::ISO8601ColonSecondsTZ ||
                     std == Std::NumColonSecondsTZ;
        bool shortTz = std == Std::ISO8601ShortTZ || std == Std::NumShortTZ;
        bool withSecs = std == Std::ISO8601SecondsTZ || std == Std::NumSecondsTz || std == Std::ISO8601ColonSecondsTZ ||
                        std == Std::NumColonSecondsTZ;
        // The short forms write hours only, so the minutes of a zone such as +05:30 do not appear.
        if (!shortTz) {
          if (colon) out += ':';
          pad(out, (a / 60) % 60, 2);
        }
        if (withSecs) {
          if (colon) out += ':';
          pad(out, a % 60, 2);
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace kestrove::mock
