#pragma once
// Reading a request body so that later readers still see all of it.
#include <atomic>
#include <memory>
#include <string>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace kestrove::mock {

namespace asio = boost::asio;

// Bodies are held in memory; beyond this many bytes the rest is left unread, so that one
// request cannot take the process's memory.
inline constexpr std::size_t kMaxBodyBytes = 64u << 20;
// All bodies held at once by the mock routes, together: so that many requests cannot take
// the process's memory either. A body that does not fit is refused (413).
inline constexpr std::size_t kBodyBudgetBytes = 256u << 20;

// Bytes that may still be held; shared by every request of every listener.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}
  // Takes n bytes when they fit, else nothing.
  bool take(std::size_t n);
  void give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::atomic<std::size_t> held_{0};
};

// The budget of the process (kBodyBudgetBytes).
BodyBudget& bodyBudget();

// The whole body (up to the limit). Read once per request; afterwards the request reads
// from a fresh in-memory reader over the same bytes, as many times as needed. A body that
// the budget cannot hold is not read: the result is empty and bodyRefused tells.
asio::awaitable<std::string_view> bufferedBody(http::Request& r);
// True when bufferedBody left the body unread because the budget was spent.
bool bodyRefused(const http::Request& r);
// Answers a request whose body was refused: 413, and the connection closes afterwards since
// the body stays unread.
asio::awaitable<void> answerBodyRefused(http::ResponseWriter& w);
// Gives the request a fresh reader over its buffered body (after bufferedBody).
void rewindBody(http::Request& r);

}  // namespace kestrove::mock
