#include "http/helpers.hpp"
#include "http/server.hpp"

namespace kestrove::http {

asio::awaitable<void> error(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body.push_back('\n');
  co_await w.write(body);
}

asio::awaitable<void> notFound(ResponseWriter& w, Request&) { co_await error(w, "404 page not found", 404); }

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

asio::awaitable<void> redirect(ResponseWriter& w, Request& r, std::string_view urlIn, int status) {
  std::string url(urlIn);
  // A URL without a scheme is made absolute against the request path.
  bool hasScheme = false;
  if (auto colon = url.find(':'); colon != std::string::npos) {
    auto slash = url.find('/');
    hasScheme = slash == std::string::npos || colon < slash;
  }
  if (!hasScheme && !url.starts_with("//")) {
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    if (url.empty() || url[0] != '/') {
      std::string dir = r.path.empty() ? "/" : r.path;
      auto slash = dir.rfind('/');
      dir = dir.substr(0, slash + 1);
      url = dir + url;
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = cleanPath(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  auto& h = w.header();
  bool hadType = h.has("Content-Type");
  h.set("Location", url);
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (!hadType && r.method == "GET") {
    std::string body = "<a href=\"" + htmlEscape(url) + "\">" + std::string(statusText(status)) + "</a>.\n\n";
    co_await w.write(body);
  }
}

asio::awaitable<error_code> reply(ResponseWriter& w, int status, std::string_view contentType, std::string_view body) {
  if (!contentType.empty()) w.header().set("Content-Type", contentType);
  w.writeHeader(status);
  co_return co_await w.write(body);
}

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
