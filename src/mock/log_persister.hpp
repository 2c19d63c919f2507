#pragma once
// The request log files of the mock server: one line (JSON or text) per record, appended to
// mock_YYYYMMDD_HHMMSS.log in the configured directory, a new file when the current one
// would pass max_size MiB, and the oldest files removed so that at most max_files remain.
//
// Records are handed over on the event loop (enqueue) and written in order by one job at a
// time on the blocking pool, so that file work never holds up the loop.
#include <boost/asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time_format.hpp"
#include "mock/config.hpp"
#include "mock/request_log.hpp"

namespace kestrove::mock {

namespace asio = boost::asio;

// The configuration with its defaults filled in: dir "./logs", max_size 100, max_files 10,
// format "json".
LogConfig withLogDefaults(LogConfig conf);

// The line a record becomes in a file of this format: the JSON and a line feed for "json";
// "[time] method url - status", the body and "---" on three lines for any other format.
std::string requestLogLine(const RequestLog& rec, const std::string& format);

class LogPersister : public std::enable_shared_from_this<LogPersister> {
 public:
  explicit LogPersister(LogConfig conf);
  ~LogPersister();
  LogPersister(const LogPersister&) = delete;
  LogPersister& operator=(const LogPersister&) = delete;

  const LogConfig& config() const { return config_; }

  // Closes the current file, prunes old files, opens a new one named by the current second
  // (an existing file of that name is appended to).
  Result<void> rotateFile();
  // Removes the oldest mock_*.log files so that fewer than max_files remain.
  void cleanOldFiles();
  // Writes one record now, rotating first when the line would pass the size limit.
  Result<void> writeLog(const RequestLog& rec);

  // Queues a record for writing; returns at once. Lines keep the order of the calls.
  void enqueue(const RequestLog& rec);
  // Stops taking records; the file is closed once the queued lines are written.
  void retire();
  // Blocks until every queued line is written (or dropped) and, when retired, the file is closed.
  void drain();

  // State, for callers that watch the persister.
  bool hasFile() const;
  std::string currentPath() const;
  std::int64_t fileSize() const;
  std::int64_t fileIndex() const;

  // Size limit in bytes (max_size MiB); tests may lower it.
  void setLimitBytes(std::int64_t n);
  // The clock that names files; the system clock when empty.
  std::function<SystemTime()> now;
  // Queued bytes beyond which records are dropped (a stalled disk must not exhaust memory).
  std::size_t maxQueuedBytes = 64u << 20;

 private:
  Result<void> rotateFileLocked();
  Result<void> writeLineLocked(std::string_view line);
  Result<void> writeOutLocked(std::string& out);
  void writeBatchLocked(const std::vector<std::string>& lines);
  void closeLocked();
  void drainJob();
  void scheduleLocked();

  const LogConfig config_;
  mutable std::mutex mu_;  // file state
  int fd_ = -1;
  std::string path_;
  std::int64_t fileSize_ = 0;
  std::int64_t fileIndex_ = 0;
  std::int64_t limit_ = 0;
  bool failing_ = false;  // the last write or open failed (logged once per streak)

  std::mutex queueMu_;  // records waiting for the writer
  std::condition_variable idle_;
  std::vector<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool scheduled_ = false;
  bool retired_ = false;
  bool closed_ = false;
};

// The persister in use (null until a configuration enables logging).
std::shared_ptr<LogPersister>& globalLogPersister();

// Sets up the log files for a start: with logging disabled (or no log section) the previous
// persister, if any, is retired and none is used; otherwise a new persister replaces it
// after its directory was created (mode 0755), and its first file is opened. Runs the file
// work on the blocking pool.
asio::awaitable<Result<void>> InitLogPersister(const std::optional<LogConfig>& conf);

}  // namespace kestrove::mock
