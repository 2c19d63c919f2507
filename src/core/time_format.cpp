/*
 * Turns system clock times into text in three layouts, reads the UTC layout back, and prints
 * durations in short form. The formatters first split the time through breakDown into calendar
 * fields and milliseconds. The two that append then write digits into a stack buffer, while the
 * file stamp goes through snprintf. Local conversions share a per-thread cache of the last second
 * converted, so threads need no lock among themselves for it.
 */
#include <cstring>
#include "core/time_format.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

namespace kestrove {
namespace {

// millis stays within 0 to 999, also for times before the epoch, because std::tm has no field
// below the second.
struct Broken {
  std::tm tm{};
  int millis = 0;
};

Broken breakDown(SystemTime t, bool local) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  auto secs = ms / 1000;
  int frac = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before the epoch need a borrow: -1 ms gives secs 0
  // and frac -1, which become -1 and 999.
  if (frac < 0) {
    frac += 1000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  Broken b;
  if (local) {
    // Log lines ask for the same second many times over; the zone conversion takes a lock.
    // The cache also follows changes of TZ made through setenv+tzset.
    thread_local std::time_t cachedSec = -1;
    thread_local std::tm cachedTm{};
    thread_local std::string cachedZone;
    const char* tz = std::getenv("TZ");
    // The marker keeps an unset TZ distinct from one set to an empty string.
    std::string_view zone = tz ? tz : "\x01unset";
    if (tt != cachedSec || zone != cachedZone) {
      localtime_r(&tt, &cachedTm);
      cachedSec = tt;
      cachedZone.assign(zone);
    }
    b.tm = cachedTm;
  } else {
    gmtime_r(&tt, &b.tm);
  }
  b.millis = frac;
  return b;
}

// Writes exactly two digits and no terminator; higher digits are lost, so 123 would come out as
// "23".
void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// At least four digits, as "%04d" writes them; returns the end.
char* putYear(char* p, int y) {
  // Two put2 calls cover only four digits, so negative or longer years go through snprintf.
  if (y >= 0 && y <= 9999) {
    put2(p, y / 100);
    put2(p + 2, y % 100);
    return p + 4;
  }
  return p + std::snprintf(p, 16, "%04d", y);
}

}  // namespace

void appendIso8601Local(std::string& out, SystemTime t, bool offsetColon) {
  Broken b = breakDown(t, true);
  char buf[40];
  char* p = putYear(buf, b.tm.tm_year + 1900);
  *p++ = '-';
  put2(p, b.tm.tm_mon + 1), p[2] = '-', p += 3;
  put2(p, b.tm.tm_mday), p[2] = 'T', p += 3;
  put2(p, b.tm.tm_hour), p[2] = ':', p += 3;
  put2(p, b.tm.tm_min), p[2] = ':', p += 3;
  put2(p, b.tm.tm_sec), p[2] = '.', p += 3;
  p[0] = static_cast<char>('0' + b.millis / 100);
  put2(p + 1, b.millis % 100);
  p += 3;
  // The offset is in seconds east of UTC: 19800 gives 330 minutes, written as "+0530", or "+05:30"
  // with offsetColon.
  long off = b.tm.tm_gmtoff;
  if (off == 0) {
    *p++ = 'Z';
  } else {
    *p++ = off < 0 ? '-' : '+';
    // The sign is already written, so the division and remainder below work on a positive value.
    if (off < 0) off = -off;
    long minutes = off / 60;
    put2(p, static_cast<int>(minutes / 60));
    p += 2;
    if (offsetColon) *p++ = ':';
    put2(p, static_cast<int>(minutes % 60));
    p += 2;
  }
  out.append(buf, static_cast<std::size_t>(p - buf));
}

std::string iso8601Local(SystemTime t) {
  std::string s;
  appendIso8601Local(s, t);
  return s;
}

std::string fileStampUtc(SystemTime t) {
  Broken b = breakDown(t, false);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec, b.millis);
  return buf;
}

// out is written only on success. The shape check runs first, so num meets nothing but digits.
bool parseFileStampUtc(const std::string& s, SystemTime& out) {
  // YYYY-MM-DDTHH-MM-SS.mmm
  static constexpr const char* shape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != 23) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char want = shape[i];
    if (want == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != want) return false;
  }
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = 0; i < len; ++i) v = v * 10 + (s[pos + i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // Second 60 is let through, and timegm carries it into the next minute.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    return false;
  std::time_t tt = timegm(&tm);
  out = std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(num(20, 3));
  return true;
}

void appendSlashDateTime(std::string& out, SystemTime t, std::string_view between) {
  Broken b = breakDown(t, true);
  // "2006/01/02 - 15:04:05"
  char buf[40];
  char* p = putYear(buf, b.tm.tm_year + 1900);
  *p++ = '/';
  put2(p, b.tm.tm_mon + 1), p[2] = '/', p += 3;
  put2(p, b.tm.tm_mday), p += 2;
  out.append(buf, static_cast<std::size_t>(p - buf));
  out.append(between);
  // The buffer is reused for the time, since between can have any length and goes straight to out.
  p = buf;
  put2(p, b.tm.tm_hour), p[2] = ':', p += 3;
  put2(p, b.tm.tm_min), p[2] = ':', p += 3;
  put2(p, b.tm.tm_sec), p += 2;
  out.append(buf, static_cast<std::size_t>(p - buf));
}

namespace {
// Writes v / 10^digits with trailing zeros of the fraction removed.
std::string fixedTrim(int64_t v, int digits) {
  int64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string s = std::to_string(v / scale);
  int64_t frac = v % scale;
  if (frac) {
    // The fraction with leading zeros to the full width.
    std::string f(static_cast<std::size_t>(digits), '0');
    // Digits are filled from the right, which keeps leading zeros: v = 1050000 with 6 digits has
    // fraction 50000, giving "050000", then "05" and finally "1.05".
    for (int i = digits - 1; i >= 0 && frac > 0; --i, frac /= 10) f[static_cast<std::size_t>(i)] = static_cast<char>('0' + frac % 10);
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += '.';
    s += f;
  }
  return s;
}
}  // namespace

std::string humanDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  if (ns == 0) return "0s";
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + fixedTrim(ns, 3) + "µs";
  if (ns < 1000000000) return sign + fixedTrim(ns, 6) + "ms";
  int64_t secs = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  // Tested on the total seconds, so a full hour still shows its minutes: 3600 s prints "1h0m0s".
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  // Seconds and remainder are joined again as nanoseconds for fixedTrim: 90.5 s leaves
  // 30500000000, printed as "30.5s" after "1m".
  out += fixedTrim((secs % 60) * 1000000000 + rest, 9) + "s";
  return out;
}

}  // namespace kestrove
