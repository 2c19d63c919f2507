#include "ws/async_mutex.hpp"

#include <algorithm>

namespace kestrove::ws {

bool AsyncMutex::tryLock() {
  if (locked_) return false;
  locked_ = true;
  return true;
}

asio::awaitable<bool> AsyncMutex::lock(clock::time_point deadline) {
  if (!locked_) {
    locked_ = true;
    co_return true;
  }
  if (deadline != clock::time_point{} && clock::now() >= deadline) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline == clock::time_point{} ? clock::time_point::max() : deadline);
  Waiter w{&timer};
  waiters_.push_back(&w);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The grant decides, not the timer: unlock() may hand over the token just as the
  // deadline fires.
  if (w.granted) co_return true;
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &w), waiters_.end());
  co_return false;
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the token straight to the next waiter; it stays taken.
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->granted = true;
  w->timer->cancel();
}

}  // namespace kestrove::ws
