/*
 * Builds complete answers on top of a ResponseWriter. Each one sets its header fields first, then
 * calls writeHeader with the status, then awaits the write of the body. The functions are
 * coroutines that start when awaited, so the views passed in must stay valid until then.
 */
#include "http/http_date.hpp"
#include "http/path.hpp"
#include "http/reply.hpp"
#include "http/server.hpp"

namespace kestrove::http {

asio::awaitable<void> error(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.header();
  // A length set earlier for another body would not match the error text.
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
    // The query is set aside so that cleanPath does not treat dots and slashes in it as path
    // segments.
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    if (url.empty() || url[0] != '/') {
      // Relative to the directory of the request path: "b?x=1" requested from "/a/c" gets dir
      // "/a/" and ends as "/a/b?x=1".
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
  // Read before anything is set: a handler that chose its own Content-Type gets neither the HTML
  // type nor the link body.
  bool hadType = h.has("Content-Type");
  h.set("Location", url);
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(status);
  if (!hadType && r.method == "GET") {
    // The URL lands inside a double-quoted attribute, so a quote in it must not end the attribute.
    std::string body = "<a href=\"" + htmlEscape(url) + "\">" + std::string(statusText(status)) + "</a>.\n\n";
    co_await w.write(body);
  }
}

// An empty contentType leaves the header field as the caller set it. The result is the error code
// of the body write.
asio::awaitable<error_code> reply(ResponseWriter& w, int status, std::string_view contentType, std::string_view body) {
  if (!contentType.empty()) w.header().set("Content-Type", contentType);
  w.writeHeader(status);
  co_return co_await w.write(body);
}

}  // namespace kestrove::http
