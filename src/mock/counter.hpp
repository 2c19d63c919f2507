#pragma once
// Request counters shared by every route that names the same key; never cleared.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kestrove::mock {

class CounterManager {
 public:
  // The next value of key's counter: with reset the counter starts over (1); with max > 0 a
  // value above max becomes 1 (loop) or stays at max.
  int64_t Increment(const std::string& key, int64_t max, bool loop, bool reset);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::atomic<int64_t>>, std::less<>> counters_;
};

CounterManager& globalCounterManager();

}  // namespace kestrove::mock
