#pragma once
#include "core/error.hpp"
#include <any>
#include <boost/asio.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/headers.hpp"
#include "http/stream.hpp"

namespace kestrove::http {

// Ordered multi-map of query or form values ("a=1&a=2&b=3").
class Values {
 public:
  using Item = std::pair<std::string, std::string>;
  std::string get(std::string_view key) const;  // first value or ""
  const std::string* find(std::string_view key) const;
  std::vector<std::string> all(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
  void add(std::string key, std::string value) { items_.emplace_back(std::move(key), std::move(value)); }
  void set(std::string key, std::string value);
  void del(std::string_view key);
  // Keys in sorted order, each with its values in the order they arrived (how echoes and logs show a query).
  std::map<std::string, std::vector<std::string>> toMap() const;
  // "a=1&b=2" with keys sorted, values percent-encoded as in a form.
  std::string encode() const;
  const std::vector<Item>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<Item> items_;
};

// Parses "a=1&b=%20x+y"; pairs with a bad escape or a ";" are skipped.
Values parseQuery(std::string_view raw);
// The same, but the first bad pair fails the whole text (std::errc::bad_message, with a
// text such as "invalid URL escape in \"%zz\"").
Result<Values> parseQueryStrict(std::string_view raw);

// The request body, read incrementally. readSome returns 0 at the end of the body.
class Body {
 public:
  virtual ~Body() = default;
  virtual asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, error_code& ec) = 0;
  // Reads the rest of the body; fails with message_size when it exceeds limit.
  asio::awaitable<std::string> readAll(error_code& ec, std::size_t limit = SIZE_MAX);
};

struct Request {
  std::string method;         // "GET"
  std::string target;         // raw request target as sent: "/a%2Fb?x=1"
  std::string path;           // decoded path: "/a/b"
  std::string rawPath;        // escaped path as sent: "/a%2Fb" (for CONNECT: empty)
  std::string rawQuery;       // "x=1"
  std::string proto = "HTTP/1.1";
  int protoMajor = 1, protoMinor = 1;
  Headers header;
  std::string host;           // Host header (or the authority of an absolute target)
  std::string remoteAddr;     // peer "ip:port"
  std::string localAddr;      // "ip:port" the connection arrived on
  bool tls = false;
  int64_t contentLength = -1;  // -1: unknown (chunked); 0 also for no body
  bool chunked = false;
  std::vector<std::string> transferEncoding;
  Body* body = nullptr;       // never null while the handler runs

  // The decoded path, then "?" and the raw query when there is one (as request logs show it).
  std::string pathWithQuery() const { return rawQuery.empty() ? path : path + "?" + rawQuery; }

  // Raised when the server sees the client go away while the handler runs (or at shutdown).
  // Bind it to waits: co_await timer.async_wait(asio::bind_cancellation_slot(req.cancelSlot(), ...)).
  asio::cancellation_slot cancelSlot() { return cancel_->slot(); }
  bool cancelled() const { return *cancelledFlag_; }

  // Per-request values shared between steps (route variables, recorded errors, ...).
  std::map<std::string, std::any> context;

  // Parsed query, computed on first use.
  const Values& query();
  // Scheme seen by the client: "https" or "http".
  std::string scheme() const { return tls ? "https" : "http"; }

  // Set up by the server.
  std::shared_ptr<asio::cancellation_signal> cancel_ = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<bool> cancelledFlag_ = std::make_shared<bool>(false);
  void raiseCancel();
  // Clears everything for the next request on the same connection (buffers are kept).
  void reset();

 private:
  std::optional<Values> query_;
};

}  // namespace kestrove::http
