#include "core/offload.hpp"

#include <algorithm>
#include <thread>

namespace kestrove {

asio::thread_pool& blockingPool() {
  // Blocking work is mostly waiting (processes, disks, remote servers), so the pool is
  // larger than the core count.
  static asio::thread_pool pool(std::max(8u, std::thread::hardware_concurrency() * 4));
  return pool;
}

asio::thread_pool& processPool() {
  // Every process run has a time limit, so a few threads are enough.
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace kestrove
