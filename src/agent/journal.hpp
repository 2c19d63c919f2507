#pragma once
// The deploy journal: one JSON line per deploy, replacement or rollback in logs/deploys.log,
// beside the request log and rotated like it. GET /deploys answers the newest entries.
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/log/logger.hpp"

namespace kestrove::log {
class RotatingFileSink;
}

namespace kestrove::agent {

namespace asio = boost::asio;

inline constexpr const char* kJournalFile = "logs/deploys.log";

struct JournalStep {
  std::string step;    // "unpack", "copy", "stop", "start", "healthCheck", "restore"
  std::string target;  // path or application
  std::chrono::nanoseconds duration{0};
  std::string error;   // "" on success
};

struct JournalTarget {
  std::string target;    // absolute path
  std::string kept;      // id under which the replaced version was kept ("" when none)
  std::string restored;  // for rollbacks: the version put back
  std::string app;       // pm2 application restarted around it ("" when none)
};

struct DeployRecord {
  std::string route;    // "/formatData", "/replaceResource", "/rollback"
  std::string trigger;  // "" for a request; "healthCheck" for an automatic rollback
  std::string remote;   // client address
  std::string user;     // authenticated user or token subject ("" when none)
  std::string upload;   // upload file name, or the rollback target
  int64_t size = -1;    // upload bytes (-1: no upload)
  std::string sha256;   // of the upload
  std::vector<JournalTarget> targets;
  std::vector<JournalStep> steps;
  bool ok = false;
  std::string error;
};

// The line for rec at time t (UTC, milliseconds), without the line feed.
std::string journalLine(const DeployRecord& rec, std::chrono::system_clock::time_point t);

class Journal {
 public:
  explicit Journal(std::string path = kJournalFile);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends one line (blocking). A failure is logged on lg once, until a write succeeds
  // again; it never reaches the caller.
  void append(const std::string& line, const std::shared_ptr<log::Logger>& lg);
  // The newest entries, newest first, at most limit; lines that do not parse are skipped.
  // Blocking.
  Result<std::vector<nlohmann::ordered_json>> recent(std::size_t limit) const;
  void sync();

 private:
  std::string path_;
  std::shared_ptr<log::RotatingFileSink> sink_;
  std::mutex mu_;
  bool failing_ = false;
};

// The agent's journal, set by the service for its lifetime (null otherwise).
std::shared_ptr<Journal> DeployJournal();
void SetDeployJournal(std::shared_ptr<Journal> j);

// Writes rec to the journal on the blocking pool (nothing when there is no journal).
asio::awaitable<void> journal(DeployRecord rec);

}  // namespace kestrove::agent
