// Work handed to the blocking pool and the loop that waits for it: the in-flight count lets
// a service keep its loop until every job has handed its completion back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/offload.hpp"

namespace kestrove {
namespace {

using namespace std::chrono_literals;

TEST(Offload, ResultAndExceptionComeBackToTheCoroutine) {
  asio::io_context io;
  int got = 0;
  std::string thrown;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await offload([] { return 41 + 1; });
        try {
          co_await offload([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::exception& e) {
          thrown = e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, 42);
  EXPECT_EQ(thrown, "boom");
  EXPECT_TRUE(waitForOffloads(1s));
}

// A loop stopped while a job runs: the job still posts its completion to the loop, so the
// loop may only go once the count says the job has let go of it. (Without the wait, the
// address sanitizer sees the post into the destroyed loop.)
TEST(Offload, CountCoversJobsThatOutliveTheirLoop) {
  std::atomic<bool> finished{false};
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await offload([&] {
            std::this_thread::sleep_for(300ms);
            finished = true;
          });
        },
        asio::detached);
    asio::steady_timer stop(io, 20ms);
    stop.async_wait([&](auto) { io.stop(); });
    io.run();
    EXPECT_FALSE(finished.load()) << "the loop stopped before the job ended";
    EXPECT_EQ(offloadsInFlight(), 1u);
    std::size_t reported = 0;
    drainOffloads([&](std::size_t n) { reported = n; });
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(offloadsInFlight(), 0u);
    EXPECT_EQ(reported, 0u) << "no ten-second wait for a 300 ms job";
  }
  // The loop is gone; the pool has nothing left that refers to it.
  std::this_thread::sleep_for(50ms);
}

TEST(Offload, WaitTimesOutWhileWorkRuns) {
  asio::io_context io;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await offload([] { std::this_thread::sleep_for(200ms); }); },
      asio::detached);
  std::thread runner([&] { io.run(); });
  // Until the job is on the pool (a loaded machine may start the loop late).
  for (int i = 0; i < 500 && offloadsInFlight() == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(waitForOffloads(10ms));
  EXPECT_TRUE(waitForOffloads(5s));
  runner.join();
}

}  // namespace
}  // namespace kestrove
