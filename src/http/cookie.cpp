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
}  // namespace

std::string Cookie::string() const {
  if (!validCookieName(name)) return "";
  std::string v;
  for (unsigned char c : value)
    if (validCookieValueByte(c)) v.push_back(char(c));
  std::string out = name + "=";
  if (v.find(' ') != std::string::npos || v.find(',') != std::string::npos) {
    out += "\"" + v + "\"";
  } else {
    out += v;
  }
  if (!path.empty()) {
    std::string p;
    for (unsigned char c : path)
      if (c >= 0x20 && c < 0x7f && c != ';') p.push_back(char(c));
    out += "; Path=" + p;
  }
  if (!domain.empty()) {
    std::string d = domain;
    if (d[0] == '.') d.erase(0, 1);
    out += "; Domain=" + d;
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
      auto eq = part.find('=');
      std::string_view name = part.substr(0, eq), val = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!validCookieName(name)) continue;
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      out.emplace_back(std::string(name), std::string(val));
    }
  }
  return out;
}

}  // namespace kestrove::http
