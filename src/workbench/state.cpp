/*
 * Holds the process-wide state that request handlers and start-up share: paths, connection
 * parameters, user items and the shutdown counter. Each object is a function-local static returned
 * by reference, so it is built on first use and callers change the one copy. The connection tables
 * and user queues guard their contents with a mutex; the path strings have no lock and are set
 * during start-up.
 */
#include "workbench/state.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <random>

namespace kestrove::workbench {

std::string& webroot() {
  static std::string s;
  return s;
}
std::string& uploadDir() {
  static std::string s;
  return s;
}
std::string& mockConfigPath() {
  static std::string s = "mock.json";
  return s;
}

// Callers must hold mu_. There is no timer: expired entries go when a later store, load, take or
// size call passes through here. An entry exactly ttl_ old counts as expired.
void ConnParamsTable::dropExpired(std::chrono::steady_clock::time_point now) const {
  std::erase_if(m_, [&](auto& kv) { return now - kv.second.stored >= ttl_; });
}

void ConnParamsTable::store(const std::string& id, ForwardParams p) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  dropExpired(now);
  // Storing under a known id replaces that entry and evicts nothing, even when the table is full.
  // A new id in a full table pushes out the entry stored longest ago; a maxEntries_ of 0 means no
  // limit.
  if (!m_.count(id) && maxEntries_ > 0 && m_.size() >= maxEntries_) {
    auto oldest = std::min_element(m_.begin(), m_.end(),
                                   [](auto& a, auto& b) { return a.second.stored < b.second.stored; });
    m_.erase(oldest);
  }
  m_[id] = Entry{std::move(p), now};
}
std::optional<ForwardParams> ConnParamsTable::load(const std::string& id) const {
  std::lock_guard lk(mu_);
  dropExpired(std::chrono::steady_clock::now());
  auto it = m_.find(id);
  if (it == m_.end()) return std::nullopt;
  // Returns a copy and leaves the stored time alone, so reading does not prolong an entry's life.
  return it->second.params;
}
std::optional<ForwardParams> ConnParamsTable::take(const std::string& id) {
  std::lock_guard lk(mu_);
  dropExpired(std::chrono::steady_clock::now());
  auto it = m_.find(id);
  if (it == m_.end()) return std::nullopt;
  // The parameters are moved out before the erase destroys their entry; under the one lock, two
  // callers cannot both take the same id.
  ForwardParams p = std::move(it->second.params);
  m_.erase(it);
  return p;
}
void ConnParamsTable::erase(const std::string& id) {
  std::lock_guard lk(mu_);
  m_.erase(id);
}
std::vector<std::string> ConnParamsTable::clear() {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  for (auto& [k, v] : m_) ids.push_back(k);
  m_.clear();
  return ids;
}
std::size_t ConnParamsTable::size() const {
  std::lock_guard lk(mu_);
  dropExpired(std::chrono::steady_clock::now());
  return m_.size();
}

ConnParamsTable& wsConnParams() {
  static ConnParamsTable t;
  return t;
}
ConnParamsTable& sseConnParams() {
  static ConnParamsTable t;
  return t;
}

std::string genConnectID() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string id(32, 'a');
  std::size_t filled = 0;
  while (filled < id.size()) {
    unsigned char buf[64];
    // If the library's generator fails, the buffer is refilled from random_device, one draw per
    // byte.
    if (RAND_bytes(buf, sizeof buf) != 1) {
      std::random_device rd;
      for (auto& b : buf) b = static_cast<unsigned char>(rd());
    }
    for (unsigned char b : buf) {
      // 248 = 4 * 62: rejecting larger bytes keeps every character equally likely.
      if (b >= 248) continue;
      // Byte 61 gives '9', 62 wraps to 'a' and 247 gives '9' again, so each of the 62 characters
      // has four byte values.
      id[filled++] = alphabet[b % 62];
      if (filled == id.size()) break;
    }
  }
  return id;
}

WaitGroup& shutdownWg() {
  static WaitGroup wg;
  return wg;
}

const std::set<std::string>& controlParams() {
  static const std::set<std::string> s = {"url",       "time_out",        "retry_count", "retry_delay", "method",
                                          "body_type", "headers",         "body",        "file_info",   "files",
                                          "follow_redirect", "verify_ssl", "stream"};
  return s;
}

void UserQueue::replace(std::vector<nlohmann::json> items) {
  std::lock_guard lk(mu_);
  items_ = std::move(items);
}
std::vector<nlohmann::json> UserQueue::copy() const {
  std::lock_guard lk(mu_);
  // The copy is made while the lock is held, so a caller can walk it at leisure while replace()
  // installs a new list.
  return items_;
}

UserQueue& sseUserQueue() {
  static UserQueue q;
  return q;
}
UserQueue& wsUserQueue() {
  static UserQueue q;
  return q;
}

}  // namespace kestrove::workbench
