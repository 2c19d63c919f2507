#include "core/offload.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrove {

namespace {
struct InFlight {
  std::mutex m;
  std::condition_variable idle;
  std::size_t count = 0;
};
// Never destroyed: a pool thread still leaving offloadEnded (its result already handed to
// the loop) may outlive main's return, and must not find the mutex and condition gone.
InFlight& inFlight() {
  static InFlight* f = new InFlight;
  return *f;
}
}  // namespace

void offloadBegun() {
  auto& f = inFlight();
  std::lock_guard lock(f.m);
  ++f.count;
}

void offloadEnded() {
  auto& f = inFlight();
  std::lock_guard lock(f.m);
  assert(f.count > 0 && "offloadEnded without offloadBegun");
  if (--f.count == 0) f.idle.notify_all();
}

std::size_t offloadsInFlight() {
  auto& f = inFlight();
  std::lock_guard lock(f.m);
  return f.count;
}

bool waitForOffloads(std::chrono::milliseconds timeout) {
  auto& f = inFlight();
  std::unique_lock lock(f.m);
  return f.idle.wait_for(lock, timeout, [&] { return f.count == 0; });
}

namespace {
// Set once a pool exists, so that stopping the pools does not start them first.
std::atomic<bool> gBlockingMade{false}, gProcessMade{false};
}  // namespace

asio::thread_pool& blockingPool() {
  // Blocking work is mostly waiting (processes, disks, remote servers), so the pool is
  // larger than the core count.
  static asio::thread_pool pool(std::max(8u, std::thread::hardware_concurrency() * 4));
  gBlockingMade = true;
  return pool;
}

asio::thread_pool& processPool() {
  // Every process run has a time limit, so a few threads are enough.
  static asio::thread_pool pool(4);
  gProcessMade = true;
  return pool;
}

void drainOffloads(const std::function<void(std::size_t)>& stillWaiting) {
  while (!waitForOffloads(std::chrono::seconds(10))) stillWaiting(offloadsInFlight());
}

void stopPools() {
  for (auto [made, pool] : {std::pair{&gBlockingMade, &blockingPool}, std::pair{&gProcessMade, &processPool}}) {
    if (!made->load()) continue;
    pool().stop();
    pool().join();
  }
}

}  // namespace kestrove
