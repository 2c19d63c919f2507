#pragma once
// State of the workbench shared between its handlers: settings copied from the options at
// start-up, the pending streaming sessions, the running-session counter and the echo queues.
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async.hpp"

namespace kestrove::workbench {

namespace asio = boost::asio;

// Written once before the listener starts, read afterwards.
std::string& webroot();
std::string& uploadDir();
std::string& mockConfigPath();

// Parameters of a WebSocket or SSE session prepared through /api/forward.
struct ForwardParams {
  std::string URL;
  std::string Headers;  // the raw "headers" field: a JSON array of {"name","value"}
  std::string VerifySSL = "Y";
  std::string FollowRedirect = "Y";
  int64_t Timeout = 0;     // seconds
  int64_t RetryCount = 0;
  int64_t RetryDelay = 0;  // seconds
};

// connect_id -> ForwardParams, safe to use from any thread. Bounded: an entry not taken
// within its time to live is dropped, and a full table drops its oldest entry to make room.
class ConnParamsTable {
 public:
  static constexpr std::size_t kMaxEntries = 1000;
  static constexpr std::chrono::steady_clock::duration kTimeToLive = std::chrono::minutes(5);

  explicit ConnParamsTable(std::size_t maxEntries = kMaxEntries,
                           std::chrono::steady_clock::duration ttl = kTimeToLive)
      : maxEntries_(maxEntries), ttl_(ttl) {}

  void store(const std::string& id, ForwardParams p);
  std::optional<ForwardParams> load(const std::string& id) const;
  // load and erase in one step.
  std::optional<ForwardParams> take(const std::string& id);
  void erase(const std::string& id);
  // Removes every entry and returns the ids removed.
  std::vector<std::string> clear();
  std::size_t size() const;

 private:
  struct Entry {
    ForwardParams params;
    std::chrono::steady_clock::time_point stored;
  };
  void dropExpired(std::chrono::steady_clock::time_point now) const;

  std::size_t maxEntries_;
  std::chrono::steady_clock::duration ttl_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Entry> m_;
};

ConnParamsTable& wsConnParams();
ConnParamsTable& sseConnParams();

// 32 characters from a-z, A-Z, 0-9 drawn from the system's random source.
std::string genConnectID();

// Counts running streaming sessions; the shutdown waits for it to reach zero.
using WaitGroup = async::WaitGroup;
WaitGroup& shutdownWg();

// Field names of /api/forward that steer the forwarder and are never forwarded as form fields.
const std::set<std::string>& controlParams();

// A process-wide list of user items for the user mode of the SSE and WebSocket echoes.
class UserQueue {
 public:
  void replace(std::vector<nlohmann::json> items);
  std::vector<nlohmann::json> copy() const;

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> items_;
};

UserQueue& sseUserQueue();
UserQueue& wsUserQueue();

}  // namespace kestrove::workbench
