/*
 * Steps per-key counters: the lock covers the map lookup, then a compare-and-swap loop advances
 * the atomic.
 */
#include "mock/counter.hpp"

namespace kestrove::mock {

int64_t CounterManager::Increment(const std::string& key, int64_t max, bool loop, bool reset) {
  std::shared_ptr<std::atomic<int64_t>> c;
  {
    std::lock_guard lk(mu_);
    if (reset) counters_.erase(key);
    auto& slot = counters_[key];
    if (!slot) slot = std::make_shared<std::atomic<int64_t>>(0);
    // The shared_ptr copy keeps the counter alive if a concurrent reset erases its map entry.
    c = slot;
  }
  int64_t old = c->load();
  int64_t next;
  do {
    next = old + 1;
    if (max > 0 && next > max) next = loop ? 1 : max;
  } while (!c->compare_exchange_weak(old, next));
  return next;
}

CounterManager& globalCounterManager() {
  static CounterManager m;
  return m;
}

}  // namespace kestrove::mock
