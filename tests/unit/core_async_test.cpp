/*
 * Tests the coroutine building blocks for waiting, locking, counting and starting tasks. Each test
 * puts its coroutines on one io_context, runAll() drives them on the test's own thread, and the
 * vectors they filled are compared afterwards. Sleeps of a few milliseconds fix the order of
 * events, while the limits that would mean failure are whole seconds, so a slow machine doesn't
 * upset the result. The coroutines hold references to locals of the test, so runAll() has to
 * finish before those go away.
 */
#include "core/async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/log/encoder.hpp"
#include "core/log/logger.hpp"

using namespace kestrove;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Runs the tasks on one loop until nothing is left; fails the test past a limit.
void runAll(asio::io_context& io) {
  // Returns early once no work is left, and the context then counts as stopped. If the 10 seconds
  // run out first, it doesn't, which is how a stuck task is found.
  io.run_for(10s);
  ASSERT_TRUE(io.stopped()) << "tasks still waiting after 10 s";
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  // The timer uses the executor of the coroutine that awaits it, so only that coroutine pauses and
  // the others keep running.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(Latch, WakesEveryWaiterAndLaterWaitsPassAtOnce) {
  asio::io_context io;
  async::Latch latch(io.get_executor());
  std::vector<std::string> seen;
  // The name and deadline are parameters and so live in the coroutine itself; the latch and the
  // list are reached by reference.
  auto waiter = [&](std::string name, async::Clock::time_point deadline) -> asio::awaitable<void> {
    bool set = co_await latch.wait(deadline);
    seen.push_back(name + (set ? ":set" : ":timeout"));
  };
  auto far = async::Clock::now() + 5s;
  // time_point::max() stands for no deadline.
  asio::co_spawn(io, waiter("a", async::Clock::time_point::max()), asio::detached);
  asio::co_spawn(io, waiter("b", far), asio::detached);
  // Its 10 ms end well before the latch is set at 50 ms, so this waiter must report a timeout.
  asio::co_spawn(io, waiter("short", async::Clock::now() + 10ms), asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await sleepFor(50ms);
    latch.set();
    // (Arguments of a coroutine awaited in place are lvalues: g++ 12 frees a class-type
    // temporary passed by value into a coroutine twice.)
    std::string late = "late";
    // The deadline has already come, but a latch that is set lets the waiter pass all the same.
    co_await waiter(late, async::Clock::now());
  }, asio::detached);
  auto start = async::Clock::now();
  runAll(io);
  // The waiter with a far deadline woke at the set, not at its deadline.
  EXPECT_LT(async::Clock::now() - start, 3s);
  // Sorted because the order in which the waiters wake is not part of this test.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a:set", "b:set", "late:set", "short:timeout"}));
}

TEST(Signal, KeepsANotifyGivenWhileNobodyWaits) {
  asio::io_context io;
  async::Signal sig(io.get_executor());
  std::vector<bool> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    sig.notify();  // before anyone waits
    // Returns true at once: the notify given before the wait was remembered.
    got.push_back(co_await sig.wait(async::Clock::now() + 1s));
    // Consumed: the next wait runs to its deadline.
    got.push_back(co_await sig.wait(async::Clock::now() + 20ms));
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await sleepFor(10ms);
      sig.notify();
    }, asio::detached);
    // Has no deadline, so only the notify from the second coroutine, 10 ms later, can end it.
    got.push_back(co_await sig.wait());
  }, asio::detached);
  runAll(io);
  EXPECT_EQ(got, (std::vector<bool>{true, false, true}));
}

TEST(AsyncMutex, ServesWaitersInOrderAndADeadlineLeavesTheQueue) {
  asio::io_context io;
  async::AsyncMutex mu;
  std::vector<std::string> order;
  auto worker = [&](std::string name, async::Clock::time_point deadline) -> asio::awaitable<void> {
    // Held until the coroutine ends, so the 20 ms sleep below happens under the lock and makes the
    // others queue.
    async::Lock lock = co_await mu.lock(deadline);
    // An empty lock means that the deadline passed before the mutex was free.
    if (!lock) {
      order.push_back(name + ":gave up");
      co_return;
    }
    order.push_back(name);
    co_await sleepFor(20ms);
  };
  {
    async::Lock first = mu.tryLock();
    ASSERT_TRUE(first);
    // The mutex is taken, so the attempt fails at once instead of waiting.
    EXPECT_FALSE(mu.tryLock());
    first.release();
  }
  EXPECT_FALSE(mu.locked());
  asio::co_spawn(io, worker("a", async::Clock::time_point::max()), asio::detached);
  asio::co_spawn(io, worker("b", async::Clock::time_point::max()), asio::detached);
  asio::co_spawn(io, worker("impatient", async::Clock::now() + 5ms), asio::detached);
  asio::co_spawn(io, worker("c", async::Clock::now() + 5s), asio::detached);
  runAll(io);
  // "a" holds the lock for 20 ms. "impatient" gives up after 5 ms and so comes second in the list,
  // and its place in the queue must not hold up "b" and "c" behind it.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "impatient:gave up", "b", "c"}));
  EXPECT_FALSE(mu.locked());
}

TEST(KeyedLock, SameKeyWaitsOtherKeysRunAndIdleKeysAreDropped) {
  asio::io_context io;
  async::KeyedLock locks;
  std::vector<std::string> events;
  auto job = [&](std::string key, std::string name, std::chrono::milliseconds takes) -> asio::awaitable<void> {
    // The guard lives to the end of the job, so both of its events are recorded under the lock for
    // its key.
    auto g = co_await locks.acquire(key);
    EXPECT_TRUE(g);
    events.push_back(name + "+");
    co_await sleepFor(takes);
    events.push_back(name + "-");
  };
  asio::co_spawn(io, job("/srv/a", "a1", 60ms), asio::detached);
  asio::co_spawn(io, job("/srv/a", "a2", 10ms), asio::detached);
  asio::co_spawn(io, job("/srv/b", "b1", 10ms), asio::detached);
  runAll(io);
  // b1 runs beside a1; a2 starts only after a1 ended.
  EXPECT_EQ(events, (std::vector<std::string>{"a1+", "b1+", "b1-", "a1-", "a2+", "a2-"}));
  // A key is forgotten when its last user leaves, so the table doesn't grow with every path ever
  // locked.
  EXPECT_EQ(locks.size(), 0u);
}

TEST(KeyedLock, AMovedGuardReleasesOnce) {
  asio::io_context io;
  async::KeyedLock locks;
  int granted = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    async::KeyedLock::Guard outer;
    const std::string key = "k";
    {
      auto g = co_await locks.acquire(key);
      // Ownership moves to the outer guard. The emptied one is destroyed at the end of the block
      // and must not release the key.
      outer = std::move(g);
    }
    EXPECT_EQ(locks.size(), 1u);
    // The key is still held by the outer guard, so this attempt has to time out and return an
    // empty guard.
    auto timedOut = co_await locks.acquire(key, async::Clock::now() + 10ms);
    EXPECT_FALSE(timedOut);
    outer.release();
    EXPECT_EQ(locks.size(), 0u);
    // Succeeds only if the release freed the key and the attempt that timed out left nothing
    // behind in the queue.
    auto again = co_await locks.acquire(key, async::Clock::now() + 10ms);
    if (again) ++granted;
  }, asio::detached);
  runAll(io);
  EXPECT_EQ(granted, 1);
}

TEST(WaitGroup, ReachingZeroOnAnotherThreadWakesTheWaiterAtOnce) {
  asio::io_context io;
  async::WaitGroup wg;
  // Counted before the waiter and the thread start, so the waiter can't find zero too early.
  wg.add(2);
  bool reached = false;
  async::Clock::duration took{};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto start = async::Clock::now();
    reached = co_await wg.wait(10s);
    took = async::Clock::now() - start;
  }, asio::detached);
  std::thread worker([&] {
    std::this_thread::sleep_for(30ms);
    wg.done();
    // The second call brings the count to zero, from a thread that doesn't run the loop, and the
    // waiting coroutine has to be woken across threads.
    wg.done();
  });
  runAll(io);
  worker.join();
  EXPECT_TRUE(reached);
  // Far below the 10 s limit of the wait, so it was the count and not the limit that ended it.
  EXPECT_LT(took, 5s);
  EXPECT_EQ(wg.count(), 0);
}

TEST(WaitGroup, ALimitEndsTheWaitAndAZeroCountPassesAtOnce) {
  asio::io_context io;
  async::WaitGroup wg;
  std::vector<bool> got;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    got.push_back(co_await wg.wait(1s));  // zero already
    // Adds one for as long as it lives, so the next wait can only run into its 20 ms limit. Its
    // destructor brings the count back to zero.
    async::WaitGroup::Guard g(wg);
    got.push_back(co_await wg.wait(20ms));
  }, asio::detached);
  runAll(io);
  EXPECT_EQ(got, (std::vector<bool>{true, false}));
  EXPECT_EQ(wg.count(), 0);
}

namespace {
struct AsyncTestSink : log::Sink {
  std::vector<std::string> lines;
  void write(std::string_view l) override { lines.emplace_back(l); }
};
}  // namespace

TEST(Spawn, AnEscapedExceptionIsLoggedWithTheTaskName) {
  auto sink = std::make_shared<AsyncTestSink>();
  // The default logger is shared by the whole process, so it is kept and put back later.
  auto previous = log::defaultLogger();
  log::setDefaultLogger(std::make_shared<log::Logger>(
      std::vector<log::Output>{{std::make_shared<log::JsonEncoder>(), sink, log::Level::Info}}));
  asio::io_context io;
  async::spawn(io, []() -> asio::awaitable<void> {
    // Gives control back to the loop once, so the exception is thrown when the task is resumed and
    // not while it is being started.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("disk on fire");
  }, "cleanup");
  bool ran = false;
  auto quiet = [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  };
  async::spawn(io.get_executor(), quiet(), "quiet");  // quiet outlives the task
  runAll(io);
  // Restored before the checks, so that a fatal failure there can't leave the test's sink in
  // place.
  log::setDefaultLogger(previous);
  EXPECT_TRUE(ran);
  // Exactly one line: the failed task is logged, and the one that ended normally logs nothing.
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_NE(sink->lines[0].find("\"task\":\"cleanup\""), std::string::npos) << sink->lines[0];
  EXPECT_NE(sink->lines[0].find("\"error\":\"disk on fire\""), std::string::npos) << sink->lines[0];
}
