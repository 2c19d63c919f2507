/*
 * Turns a Cookie into the text of a Set-Cookie header and splits a request's Cookie headers back
 * into name and value pairs. Both directions share one name check. When writing, a bad name yields
 * an empty string, which setCookie takes as "send nothing", while bad value bytes are dropped and
 * a bad path or domain is left out. Reading is lenient: an unusable pair is skipped and parsing
 * goes on.
 */
#include "http/cookie.hpp"

#include "http/http_date.hpp"

namespace kestrove::http {

namespace {
bool validCookieName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= ' ' || c >= 127) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(char(c)) != std::string_view::npos) return false;
  }
  return true;
}
bool validCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// A Path attribute: printable ASCII without ';'.
bool validCookiePath(std::string_view p) {
  for (unsigned char c : p)
    if (c < 0x20 || c >= 0x7f || c == ';') return false;
  return true;
}

bool isIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + unsigned(s[n++] - '0');
    if (n == 0 || n > 3 || v > 255) return false;
    s.remove_prefix(n);
    if (++parts == 4) return s.empty();
    if (s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
  }
}

// A Domain attribute (its leading dot already dropped): a host name of letters, digits,
// '-' and '_' in dot-separated labels of at most 63 bytes (none starting or ending with
// '-', the last not all digits), at most 255 bytes in all; or an IPv4 address.
bool validCookieDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  // Must come before the label rules, which would refuse an address for its all-digit last label.
  if (isIPv4(d)) return true;
  bool lastAllDigits = true;
  std::size_t label = 0;
  // Starting as if after a dot makes a leading '.' or '-' fail by the same tests as inside the
  // name.
  char prev = '.';
  for (char c : d) {
    if (c == '.') {
      if (prev == '.' || prev == '-') return false;
      label = 0;
      lastAllDigits = true;
    } else {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
      bool digit = c >= '0' && c <= '9';
      if (!letter && !digit && c != '-') return false;
      if (c == '-' && prev == '.') return false;
      if (++label > 63) return false;
      if (!digit) lastAllDigits = false;
    }
    prev = c;
  }
  return prev != '.' && prev != '-' && !lastAllDigits;
}
}  // namespace

std::string Cookie::string() const {
  if (!validCookieName(name)) return "";
  std::string v;
  // Unfit bytes are dropped and the rest kept, so a;b is sent as ab.
  for (unsigned char c : value)
    if (validCookieValueByte(c)) v.push_back(char(c));
  std::string out = name + "=";
  // v can no longer hold a quote, so the added pair is unambiguous, and readCookies strips it
  // again.
  if (v.find(' ') != std::string::npos || v.find(',') != std::string::npos) {
    out += "\"" + v + "\"";
  } else {
    out += v;
  }
  // An attribute that would not read back as what it says is left out, so the text of one
  // can never add another.
  if (!path.empty() && validCookiePath(path)) out += "; Path=" + path;
  if (!domain.empty()) {
    std::string_view d = domain;
    if (d[0] == '.') d.remove_prefix(1);
    if (validCookieDomain(d)) {
      out += "; Domain=";
      out += d;
    }
  }
  if (expires) out += "; Expires=" + httpDate(*expires);
  if (maxAge > 0) {
    out += "; Max-Age=" + std::to_string(maxAge);
  } else if (maxAge < 0) {
    out += "; Max-Age=0";
  }
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (sameSite) {
    case SameSite::Lax: out += "; SameSite=Lax"; break;
    case SameSite::Strict: out += "; SameSite=Strict"; break;
    case SameSite::None: out += "; SameSite=None"; break;
    default: break;
  }
  return out;
}

void setCookie(ResponseWriter& w, const Cookie& c) {
  auto s = c.string();
  // Added rather than set, so several cookies can go out in one response.
  if (!s.empty()) w.header().add("Set-Cookie", s);
}

std::vector<std::pair<std::string, std::string>> readCookies(const Request& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& line : r.header.values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      auto part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      if (part.empty()) continue;
      // The first '=' splits, so a=b=c has the value b=c. A part without '=' becomes a name with
      // an empty value.
      auto eq = part.find('=');
      std::string_view name = part.substr(0, eq), val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!validCookieName(name)) continue;
      // The size test keeps a lone quote from counting as both opening and closing one.
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      out.emplace_back(std::string(name), std::string(val));
    }
  }
  return out;
}

}  // namespace kestrove::http
