/*
 * Implements waiting primitives for coroutines on top of asio timers: a waiter sleeps on a timer,
 * and whoever wakes it changes the state and cancels the timer. Latch, Signal, AsyncMutex and
 * KeyedLock use no thread lock, so calls on one object must not run concurrently. WaitGroup guards
 * its state with a mutex and posts wake-ups to the executor of each waiter.
 */
#include "core/async.hpp"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log/logger.hpp"

namespace kestrove::async {

namespace {
// Expiry and cancellation both return normally, so callers must look at their own state to learn
// why they woke.
asio::awaitable<void> sleepOn(asio::steady_timer& t) {
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}
}  // namespace

// ---- Latch ----

asio::awaitable<bool> Latch::wait(Clock::time_point deadline) {
  if (set_) co_return true;
  if (deadline == Clock::time_point::max()) {
    co_await sleepOn(timer_);
    co_return set_;
  }
  // A wait with a deadline needs a timer of its own. It lives in the coroutine frame, so its
  // pointer must leave timed_ before the function returns.
  asio::steady_timer t(timer_.get_executor(), deadline);
  timed_.push_back(&t);
  co_await sleepOn(t);
  std::erase(timed_, &t);
  co_return set_;
}

// ---- Signal ----

asio::awaitable<bool> Signal::wait(Clock::time_point deadline) {
  if (!pending_) {
    // Setting the expiry cancels waits already pending on timer_, so a Signal supports one waiter
    // at a time.
    timer_.expires_at(deadline);
    co_await sleepOn(timer_);
  }
  bool notified = pending_;
  // Consumes the notification; several that arrive before a wait count as one.
  pending_ = false;
  co_return notified;
}

// ---- AsyncMutex ----

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    release();
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

void Lock::release() {
  // Clears m_ before unlocking, so a second release does nothing.
  if (m_) std::exchange(m_, nullptr)->unlock();
}

asio::awaitable<Lock> AsyncMutex::lock(Clock::time_point deadline) {
  if (!locked_) {
    locked_ = true;
    co_return Lock(this);
  }
  // Comes after the free case, so an expired deadline still obtains a free mutex.
  if (Clock::now() >= deadline) co_return Lock();
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  Waiter w{&timer};
  waiters_.push_back(&w);
  co_await sleepOn(timer);
  // The grant decides, not the timer: the holder may hand over the token just as the
  // deadline fires.
  if (w.granted) co_return Lock(this);
  // Needed after a timeout only; a granted waiter was already removed by unlock.
  std::erase(waiters_, &w);
  co_return Lock();
}

Lock AsyncMutex::tryLock() {
  if (locked_) return Lock();
  locked_ = true;
  return Lock(this);
}

void AsyncMutex::unlock() {
  assert(locked_ && "unlock of a mutex nobody holds");
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Straight to the next waiter; the token stays taken.
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->granted = true;
  w->timer->cancel();
}

// ---- KeyedLock ----

KeyedLock::Guard::Guard(Guard&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)), lock_(std::move(o.lock_)) {}

KeyedLock::Guard& KeyedLock::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    owner_ = std::exchange(o.owner_, nullptr);
    key_ = std::move(o.key_);
    lock_ = std::move(o.lock_);
  }
  return *this;
}

void KeyedLock::Guard::release() {
  if (!owner_) return;
  // The lock goes first because leave may erase the entry that contains the mutex.
  lock_.release();
  std::exchange(owner_, nullptr)->leave(key_);
}

asio::awaitable<KeyedLock::Guard> KeyedLock::acquire(std::string key, Clock::time_point deadline) {
  auto it = entries_.find(key);
  if (it == entries_.end()) it = entries_.emplace(key, std::make_unique<Entry>()).first;
  Entry* e = it->second.get();
  // Counted before the wait, so the entry cannot be erased while this coroutine sleeps. With one
  // holder and one waiter users is 2; the entry disappears when the second of them leaves.
  ++e->users;
  Lock l = co_await e->mu.lock(deadline);
  if (!l) {
    leave(key);
    co_return Guard();
  }
  Guard g;
  g.owner_ = this;
  g.key_ = std::move(key);
  g.lock_ = std::move(l);
  co_return g;
}

void KeyedLock::leave(const std::string& key) {
  auto it = entries_.find(key);
  assert(it != entries_.end() && it->second->users > 0);
  if (it != entries_.end() && --it->second->users == 0) entries_.erase(it);
}

// ---- WaitGroup ----

struct WaitGroup::Waiter {
  asio::any_io_executor ex;
  asio::steady_timer* timer = nullptr;  // set while the waiter sleeps; touched on ex only
};

void WaitGroup::add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
}

void WaitGroup::done() {
  std::vector<std::shared_ptr<Waiter>> wake;
  {
    std::lock_guard lk(mu_);
    assert(count_ > 0 && "WaitGroup::done without a matching add");
    if (--count_ == 0) wake.swap(waiters_);
  }
  // Runs outside the mutex on the swapped-out list. The shared pointer keeps a Waiter alive if its
  // wait has timed out meanwhile; its timer is then null and the wake does nothing.
  for (auto& w : wake)
    asio::post(w->ex, [w] {
      if (w->timer) w->timer->cancel();
    });
}

int WaitGroup::count() const {
  std::lock_guard lk(mu_);
  return count_;
}

asio::awaitable<bool> WaitGroup::wait(Clock::duration limit) {
  auto w = std::make_shared<Waiter>();
  w->ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lk(mu_);
    if (count_ == 0) co_return true;
    waiters_.push_back(w);
  }
  // A wake posted by done() runs on this executor, so only after this coroutine sleeps.
  asio::steady_timer t(w->ex, Clock::now() + limit);
  w->timer = &t;
  co_await sleepOn(t);
  w->timer = nullptr;
  std::lock_guard lk(mu_);
  // Removes the entry after a timeout; after a wake the list no longer holds it.
  std::erase(waiters_, w);
  co_return count_ == 0;
}

// ---- spawn ----

void reportEscaped(std::string_view task, const std::exception_ptr& e) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
  }
  if (auto lg = log::defaultLogger()) {
    lg->error("task ended by an exception", {log::String("task", task), log::String("error", what)});
    return;
  }
  std::string line = "task " + std::string(task) + " ended by an exception: " + what + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace kestrove::async
