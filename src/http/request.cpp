/*
 * Holds the request side of a connection: query values, the body reader and the per-request state.
 * Query text is split and decoded by one loop whose callback decides whether a bad pair is skipped
 * or ends the parse. A Request is reused, so reset() has to run between two requests to drop the
 * cached query and the cancel state.
 */
#include "http/request.hpp"

#include <algorithm>

#include "http/path.hpp"

namespace kestrove::http {

// The pointer refers into items_, so adding, setting or deleting values can invalidate it.
const std::string* Values::find(std::string_view key) const {
  for (auto& it : items_)
    if (it.first == key) return &it.second;
  return nullptr;
}

std::string Values::get(std::string_view key) const {
  auto* v = find(key);
  return v ? *v : std::string();
}

std::vector<std::string> Values::all(std::string_view key) const {
  std::vector<std::string> out;
  for (auto& it : items_)
    if (it.first == key) out.push_back(it.second);
  return out;
}

// Removes all values of the key and appends the new one, so the key moves to the end: "a=1&b=2"
// with a set to 3 becomes b=2, a=3.
void Values::set(std::string key, std::string value) {
  del(key);
  items_.emplace_back(std::move(key), std::move(value));
}

void Values::del(std::string_view key) {
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](auto& it) { return it.first == key; }), items_.end());
}

std::map<std::string, std::vector<std::string>> Values::toMap() const {
  std::map<std::string, std::vector<std::string>> out;
  for (auto& it : items_) out[it.first].push_back(it.second);
  return out;
}

std::string Values::encode() const {
  std::string out;
  for (auto& [k, vs] : toMap())
    for (auto& v : vs) {
      // Once a pair is written out holds at least its "=", so this is empty only before the first
      // pair, even with empty keys.
      if (!out.empty()) out.push_back('&');
      out += escapeQuery(k);
      out.push_back('=');
      out += escapeQuery(v);
    }
  return out;
}

namespace {
// Calls onBad with the text of each pair that cannot be decoded; decodes the others.
template <class OnBad>
Values decodeQuery(std::string_view raw, OnBad onBad) {
  Values out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Tested on the raw text, so an escaped "%3B" is accepted as part of a value.
    if (pair.find(';') != std::string_view::npos) {
      if (!onBad("invalid semicolon separator in query")) break;
      continue;
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Decoding comes after splitting, so "%26" and "%3D" stay data. Without "=" the whole pair is
    // the key and the value is empty.
    auto k = unescapeQuery(pair.substr(0, eq));
    auto v = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) {
      if (!onBad("invalid URL escape in \"" + std::string(pair) + "\"")) break;
      continue;
    }
    out.add(std::move(*k), std::move(*v));
  }
  return out;
}
}  // namespace

Values parseQuery(std::string_view raw) {
  return decodeQuery(raw, [](const std::string&) { return true; });
}

Result<Values> parseQueryStrict(std::string_view raw) {
  std::optional<Error> bad;
  auto values = decodeQuery(raw, [&](std::string text) {
    // Returning false stops the loop at the first bad pair; the values gathered so far are then
    // discarded.
    bad = Error(std::make_error_code(std::errc::bad_message), std::move(text));
    return false;
  });
  if (bad) return std::unexpected(std::move(*bad));
  return values;
}

asio::awaitable<std::string> Body::readAll(error_code& ec, std::size_t limit) {
  std::string out;
  ec = {};
  char buf[16384];
  for (;;) {
    auto n = co_await readSome(asio::buffer(buf), ec);
    if (ec) co_return out;
    if (n == 0) break;
    // Exactly limit bytes are accepted. On overflow the result holds the earlier chunks without
    // this one, which has already been taken from the body.
    if (out.size() + n > limit) {
      ec = asio::error::message_size;
      co_return out;
    }
    out.append(buf, n);
  }
  co_return out;
}

// The parse is cached: a later change to rawQuery is not seen until reset(), which also ends the
// life of the returned reference.
const Values& Request::query() {
  if (!query_) query_ = parseQuery(rawQuery);
  return *query_;
}

// The addresses, tls and body are left as they are. The flag is cleared in place, so other holders
// of the shared pointer see the change too.
void Request::reset() {
  method.clear();
  target.clear();
  path.clear();
  rawPath.clear();
  rawQuery.clear();
  proto = "HTTP/1.1";
  protoMajor = protoMinor = 1;
  header.clear();
  host.clear();
  contentLength = -1;
  chunked = false;
  transferEncoding.clear();
  context.clear();
  query_.reset();
  *cancelledFlag_ = false;
  // Unbinds a wait left from the finished request, so a later cancel cannot reach it.
  cancel_->slot().clear();
}

// Emits at most once per request. The flag is set first, so a handler run by emit already sees
// cancelled(). A wait bound afterwards is not woken and has to check cancelled() itself.
void Request::raiseCancel() {
  if (*cancelledFlag_) return;
  *cancelledFlag_ = true;
  cancel_->emit(asio::cancellation_type::terminal);
}

}  // namespace kestrove::http
