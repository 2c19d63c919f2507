// Coordination between coroutines of one event loop: a set-once latch, an auto-reset signal,
// an async mutex whose lock is a guard, a lock per key, a wait group, and spawn, which starts
// a detached coroutine whose escaped exception is logged instead of lost.
//
// Every type here except WaitGroup is used on its loop's thread only. A wait takes an
// optional deadline and reports whether it ended by the awaited event (true) or by the
// deadline or a cancellation (false).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestrove::async {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Set once; every waiter, present and future, wakes.
class Latch {
 public:
  explicit Latch(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  void set() {
    set_ = true;
    timer_.cancel();
    for (auto* t : timed_) t->cancel();
  }
  bool isSet() const { return set_; }
  // True when the latch is set, false when the deadline passed first.
  asio::awaitable<bool> wait(Clock::time_point deadline = Clock::time_point::max());

 private:
  // Waiters without a deadline share this timer; the others each use one of their own.
  asio::steady_timer timer_;
  std::vector<asio::steady_timer*> timed_;
  bool set_ = false;
};

// Wakes the one coroutine that waits on it; a notify while nobody waits is kept for the next
// wait (so a waiter that re-checks its condition never misses one).
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}
  void notify() {
    pending_ = true;
    timer_.cancel();
  }
  // True when notified, false when the deadline passed first.
  asio::awaitable<bool> wait(Clock::time_point deadline = Clock::time_point::max());

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

class AsyncMutex;

// Holds an AsyncMutex until it goes (or release()); empty when the lock was not granted.
class [[nodiscard]] Lock {
 public:
  Lock() = default;
  Lock(Lock&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  ~Lock() { release(); }
  explicit operator bool() const { return m_ != nullptr; }
  void release();

 private:
  friend class AsyncMutex;
  explicit Lock(AsyncMutex* m) : m_(m) {}
  AsyncMutex* m_ = nullptr;
};

// A token that coroutines take in arrival order. The holder hands it straight to the next
// waiter; a waiter whose deadline passes (or whose wait is cancelled) leaves the queue
// without it.
class AsyncMutex {
 public:
  // The lock, or an empty one when the deadline passed first.
  asio::awaitable<Lock> lock(Clock::time_point deadline = Clock::time_point::max());
  Lock tryLock();
  bool locked() const { return locked_; }

 private:
  friend class Lock;
  struct Waiter {
    asio::steady_timer* timer;
    bool granted = false;
  };
  void unlock();
  bool locked_ = false;
  std::deque<Waiter*> waiters_;
};

// One AsyncMutex per key, made on first use and dropped when nobody holds or awaits it:
// work on the same key runs one at a time, work on different keys side by side.
class KeyedLock {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept;
    Guard& operator=(Guard&&) noexcept;
    Guard(const Guard&) = delete;
    ~Guard() { release(); }
    explicit operator bool() const { return static_cast<bool>(lock_); }
    void release();

   private:
    friend class KeyedLock;
    KeyedLock* owner_ = nullptr;
    std::string key_;
    Lock lock_;
  };

  asio::awaitable<Guard> acquire(std::string key, Clock::time_point deadline = Clock::time_point::max());
  // Keys held or awaited now.
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    AsyncMutex mu;
    std::size_t users = 0;
  };
  void leave(const std::string& key);
  std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

// Counts running tasks; wait() completes when the count is zero. add and done may be called
// from any thread; a waiter is woken on its own executor.
class WaitGroup {
 public:
  void add(int n = 1);
  void done();
  int count() const;
  // True when the count reached zero, false when limit passed first.
  asio::awaitable<bool> wait(Clock::duration limit);

  // Holds one count for its lifetime.
  class Guard {
   public:
    explicit Guard(WaitGroup& wg) : wg_(&wg) { wg_->add(); }
    ~Guard() {
      if (wg_) wg_->done();
    }
    Guard(Guard&& o) noexcept : wg_(o.wg_) { o.wg_ = nullptr; }
    Guard(const Guard&) = delete;

   private:
    WaitGroup* wg_;
  };

 private:
  struct Waiter;
  mutable std::mutex mu_;
  int count_ = 0;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Logs (on the default logger, else on stderr) an exception that escaped a spawned task.
void reportEscaped(std::string_view task, const std::exception_ptr& e);

// Starts task on ex (an executor or an io_context) without waiting for it; an exception that escapes it is logged with the
// task's name (a string literal) instead of vanishing.
template <class Where>
void spawn(Where&& ex, asio::awaitable<void> task, const char* name) {
  asio::co_spawn(ex, std::move(task), [name](const std::exception_ptr& e) {
    if (e) reportEscaped(name, e);
  });
}

// The same for a function that makes the task; it lives as long as the task runs (a lambda
// coroutine's captures stay valid).
template <class Where, class F>
  requires std::is_invocable_r_v<asio::awaitable<void>, F>
void spawn(Where&& ex, F make, const char* name) {
  asio::co_spawn(ex, std::move(make), [name](const std::exception_ptr& e) {
    if (e) reportEscaped(name, e);
  });
}

}  // namespace kestrove::async
