/*
 * Routes a request by its path. serve() first redirects a path that is not in clean form, then
 * asks match() for a row, and answers with a redirect, a not-found reply or the row's handler. The
 * rows sit in a sorted map filled through handle(), and handler() ties the table to a server by a
 * lambda that holds the table's address.
 */
#include "workbench/path_table.hpp"

#include "http/path.hpp"
#include "http/reply.hpp"

namespace kestrove::workbench {

namespace {
// True when p is rooted and has no empty, "." or ".." segment (the common case).
bool isClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  std::size_t start = 1;
  // The bound is <= so that the empty piece after a final slash is looked at too: for "/a/" start
  // reaches 3, the segment is empty but ends at p.size(), and the path passes.
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && end != p.size()) return false;  // "//"
    start = end + 1;
  }
  return true;
}
}  // namespace

std::string cleanRequestPath(std::string_view p) {
  if (isClean(p)) return std::string(p);
  if (p.empty()) return "/";
  std::string np = http::cleanPath(p);
  if (p.back() == '/' && !np.ends_with('/')) np.push_back('/');
  return np;
}

void PathTable::handle(const std::string& pattern, http::Handler h) { rows_[pattern] = std::move(h); }

const http::Handler* PathTable::match(std::string_view path, std::string* redirect) const {
  if (auto it = rows_.find(path); it != rows_.end()) return &it->second;
  if (redirect && !path.ends_with('/')) {
    std::string withSlash = std::string(path) + "/";
    // This test comes before the prefix scan; otherwise a "/" row would take "/x" and the redirect
    // to an existing "/x/" row would never be offered.
    if (rows_.count(withSlash)) {
      *redirect = withSlash;
      return nullptr;
    }
  }
  const http::Handler* best = nullptr;
  std::size_t bestLen = 0;
  for (auto& [pat, h] : rows_) {
    if (pat.empty() || pat.back() != '/') continue;
    if (path.starts_with(pat) && pat.size() > bestLen) {
      best = &h;
      bestLen = pat.size();
    }
  }
  return best;
}

asio::awaitable<void> PathTable::serve(http::ResponseWriter& w, http::Request& r) const {
  const std::string& path = r.path;
  if (r.method != "CONNECT" && !isClean(path)) {
    std::string clean = cleanRequestPath(path);
    // Redirecting to an unchanged path would send the client round in a loop.
    if (clean != path) {
      std::string url = http::escapePath(clean);
      if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
      co_await http::redirect(w, r, url, 301);
      co_return;
    }
  }
  std::string redirect;
  const http::Handler* h = match(path, &redirect);
  if (!h && !redirect.empty()) {
    std::string url = http::escapePath(redirect);
    if (!r.rawQuery.empty()) url += "?" + r.rawQuery;
    co_await http::redirect(w, r, url, 301);
    co_return;
  }
  if (!h) {
    co_await http::notFound(w, r);
    co_return;
  }
  co_await (*h)(w, r);
}

http::Handler PathTable::handler() const {
  return [this](http::ResponseWriter& w, http::Request& r) { return serve(w, r); };
}

}  // namespace kestrove::workbench
