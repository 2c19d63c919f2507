#pragma once
#include <boost/asio.hpp>
#include <chrono>
#include <deque>

namespace kestrove::ws {

namespace asio = boost::asio;

// A binary token that coroutines on one event loop take and give back; waiting for it
// can be bounded by a deadline. Waiters are served in arrival order. Not thread-safe:
// all users run on the same loop.
class AsyncMutex {
 public:
  using clock = std::chrono::steady_clock;

  // Takes the token. With deadline == time_point{} waits as long as needed; returns false
  // when the deadline passes (or the wait is cancelled) before the token is free.
  asio::awaitable<bool> lock(clock::time_point deadline = {});
  bool tryLock();
  void unlock();
  bool locked() const { return locked_; }

 private:
  struct Waiter {
    asio::steady_timer* timer;
    bool granted = false;
  };
  bool locked_ = false;
  std::deque<Waiter*> waiters_;
};

}  // namespace kestrove::ws
