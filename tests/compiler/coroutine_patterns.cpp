// Four coroutine patterns that the code avoids, each with the compiler fault it shows under
// g++ 12 (run scripts/coroutine-patterns, which builds this file with AddressSanitizer once per
// pattern). When a newer compiler runs all four cleanly, the matching workarounds in src/
// (named locals for offloaded lambdas, reference parameters, split conditionals, no braced
// lists next to co_await) can go.
#include <boost/asio.hpp>
#include <cstdio>
#include <expected>
#include <string>
#include <vector>

namespace asio = boost::asio;

asio::awaitable<void> tick() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await t.async_wait(asio::use_awaitable);
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> takeWork(F fn) {
  co_await tick();
  co_return fn();
}

struct Pair {
  std::string a, b;
};
asio::awaitable<std::size_t> takePair(Pair p) {
  co_await tick();
  co_return p.a.size() + p.b.size();
}

asio::awaitable<std::size_t> takeList(std::vector<std::string> v) { co_return v.size(); }

using Text = std::expected<std::string, std::string>;
asio::awaitable<Text> slowText() {
  co_await tick();
  co_return std::string(100, 'a');
}
asio::awaitable<Text> quickText() { co_return std::string(100, 'b'); }

asio::awaitable<void> run() {
  std::string owned(100, 'x');
#if PATTERN == 1
  // A capturing lambda temporary that owns a string, passed by value into a coroutine.
  auto n = co_await takeWork([s = owned] { return s.size(); });
#elif PATTERN == 2
  // A class-type temporary passed by value into a coroutine.
  auto n = co_await takePair(Pair{std::string(50, 'a'), std::string(60, 'b')});
#elif PATTERN == 3
  // A braced list next to co_await.
  auto n = co_await takeList({std::string(40, 'a'), owned});
#elif PATTERN == 4
  // A conditional over two co_awaits with a class-type result.
  bool slow = owned.size() == 100;
  Text t = slow ? co_await slowText() : co_await quickText();
  auto n = t->size();
#endif
  std::printf("pattern %d ran: %zu\n", PATTERN, static_cast<std::size_t>(n));
}

int main() {
  asio::io_context io;
  asio::co_spawn(io, run(), asio::detached);
  io.run();
}
