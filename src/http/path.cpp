/*
 * Turns URL text into usable strings and back: rooted path cleaning, percent-decoding and
 * encoding, and HTTP dates in both directions. The two decoders share one routine and differ in
 * how they treat '+', and each encoder chooses the bytes it keeps to suit its decoder. Nothing is
 * kept between calls, and text that cannot be decoded or parsed comes back as nullopt.
 */
#include <charconv>
#include <chrono>
#include <ctime>

#include "http/path.hpp"

namespace kestrove::http {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Rooted lexical cleaning; ".." never climbs above "/".
  std::string out = "/";
  out.reserve(p.size() + 1);
  std::size_t r = 0, n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && r + 1 < n && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      // Drops the last segment together with its slash: in "/a/b" w stops at 2 and leaves "/a"; in
      // "/a" it stops at 0, where the root slash must stay.
      std::size_t w = out.size() - 1;
      while (w > 0 && out[w] != '/') --w;
      out.resize(w == 0 ? 1 : w);
    } else {
      // Inside the loop out ends in a slash only while it is the bare root, so the separator goes
      // in front of a segment.
      if (out.size() != 1) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  // A trailing slash of the input is kept, as routers and browsers expect.
  if (p.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

namespace {
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Decodes exactly once: "%252F" gives "%2F", not "/". Decoded bytes are not checked, so "%00"
// yields a zero byte.
std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: for "%4" i + 2 equals the size, and s[i + 2] would
      // be past the end.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(char(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}
const char* hexdig = "0123456789ABCDEF";
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
}  // namespace

std::optional<std::string> unescapePath(std::string_view s) { return unescape(s, false); }
std::optional<std::string> unescapeQuery(std::string_view s) { return unescape(s, true); }

std::string escapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0..15 as an index into hexdig; byte 0xE9 becomes "%E9".
  for (unsigned char c : s) {
    bool keep = unreserved(c);
    switch (c) {
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        keep = true;
        break;
      default: break;
    }
    if (keep) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hexdig[c >> 4]);
      out.push_back(hexdig[c & 15]);
    }
  }
  return out;
}

std::string escapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(char(c));
    } else if (c == ' ') {
      // A blank becomes '+', so a literal '+' has to take the branch below and go out as "%2B".
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hexdig[c >> 4]);
      out.push_back(hexdig[c & 15]);
    }
  }
  return out;
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view s) {
  std::string str(s);
  std::tm tm{};
  // RFC 1123, RFC 850 and asctime forms.
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // A failed strptime may leave some fields filled, so each format starts from zero.
    tm = {};
    const char* end = strptime(str.c_str(), fmt, &tm);
    // The format must use up the whole text. timegm reads the fields as UTC, where mktime would
    // apply the local time zone.
    if (end && *end == '\0') return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace kestrove::http
