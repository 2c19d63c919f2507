/*
 * Writes request records to size-limited log files and prunes the old ones. enqueue() formats a
 * record and queues it under queueMu_; drainJob() swaps the queue out on the blocking pool and
 * writes the batch under mu_, opening a new file when needed. The two mutexes are never held
 * together, so enqueue() does not wait for the disk. Methods ending in Locked expect the caller to
 * hold the mutex, queueMu_ for scheduleLocked() and mu_ for the others; only the destructor goes
 * without.
 */
#include "mock/log_persister.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <utility>

#include "core/fs.hpp"
#include "core/offload.hpp"
#include "mock/feed_hub.hpp"
#include "mock/log.hpp"

namespace kestrove::mock {

namespace {

constexpr std::int64_t mib = 1048576;

// Clamps instead of overflowing; 100 MiB gives 104857600 bytes.
std::int64_t limitFor(std::int64_t maxSizeMiB) {
  if (maxSizeMiB > std::numeric_limits<std::int64_t>::max() / mib) return std::numeric_limits<std::int64_t>::max();
  return maxSizeMiB * mib;
}

// Names resolve to one second, so two rotations within the same second yield the same name and the
// second one appends to that file.
std::string fileNameFor(SystemTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "mock_%Y%m%d_%H%M%S.log", &tm);
  return buf;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  std::string p = dir;
  p.push_back('/');
  p += name;
  return p;
}

}  // namespace

// Zero and negative numbers count as unset. cleanOldFiles() relies on maxFiles being at least 1.
LogConfig withLogDefaults(LogConfig conf) {
  if (conf.dir.empty()) conf.dir = "./logs";
  if (conf.maxSize <= 0) conf.maxSize = 100;
  if (conf.maxFiles < 1) conf.maxFiles = 10;
  if (conf.format.empty()) conf.format = "json";
  return conf;
}

std::string requestLogLine(const RequestLog& rec, const std::string& format) {
  std::string line;
  if (format == "json") {
    line.reserve(128 + rec.body.size());
    appendRequestLogJson(line, rec);
    line.push_back('\n');
    return line;
  }
  line.reserve(64 + rec.url.size() + rec.body.size());
  line.push_back('[');
  line += rec.time;
  line += "] ";
  line += rec.method;
  line.push_back(' ');
  line += rec.url;
  line += " - ";
  line += std::to_string(rec.status);
  line.push_back('\n');
  line += rec.body;
  line += "\n---\n";
  return line;
}

// limit_ is computed from the defaulted config_, which works because config_ is declared before
// it.
LogPersister::LogPersister(LogConfig conf) : config_(withLogDefaults(std::move(conf))), limit_(limitFor(config_.maxSize)) {}

LogPersister::~LogPersister() {
  // At process exit the writer job may never run again: what is still queued is written now.
  if (!queue_.empty()) writeBatchLocked(queue_);
  if (fd_ >= 0) ::close(fd_);
}

void LogPersister::setLimitBytes(std::int64_t n) {
  std::lock_guard lk(mu_);
  limit_ = n;
}

bool LogPersister::hasFile() const {
  std::lock_guard lk(mu_);
  return fd_ >= 0;
}

std::string LogPersister::currentPath() const {
  std::lock_guard lk(mu_);
  return path_;
}

std::int64_t LogPersister::fileSize() const {
  std::lock_guard lk(mu_);
  return fileSize_;
}

std::int64_t LogPersister::fileIndex() const {
  std::lock_guard lk(mu_);
  return fileIndex_;
}

void LogPersister::closeLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<void> LogPersister::rotateFile() {
  std::lock_guard lk(mu_);
  return rotateFileLocked();
}

// When the open fails, fd_ stays -1 and path_ keeps the previous name; the next line to be written
// tries again.
Result<void> LogPersister::rotateFileLocked() {
  closeLocked();
  cleanOldFiles();
  std::string path = joinPath(config_.dir, fileNameFor(now ? now() : std::chrono::system_clock::now()));
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return failErrno(errno, "open " + path);
  fd_ = fd;
  path_ = std::move(path);
  fileSize_ = 0;
  ++fileIndex_;
  return {};
}

// Needs no lock, as it reads only the constant config_.
void LogPersister::cleanOldFiles() {
  DIR* d = ::opendir(config_.dir.c_str());
  if (!d) return;
  struct Entry {
    std::string name;
    struct timespec mtime;
  };
  std::vector<Entry> files;
  while (auto* e = ::readdir(d)) {  // NOLINT(concurrency-mt-unsafe): this stream is read by one thread
    std::string_view name(e->d_name);
    if (!name.starts_with("mock_") || !name.ends_with(".log")) continue;
    struct stat st {};
    // A symbolic link is judged by its own type and time, not by its target's, and unlink later
    // removes just the link.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    files.push_back({std::string(name), st.st_mtim});
  }
  ::closedir(d);
  if (static_cast<std::int64_t>(files.size()) < config_.maxFiles) return;
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec < b.mtime.tv_nsec;
    return a.name < b.name;
  });
  // Leaves room for the file about to be opened: with maxFiles 10 and 12 files found, 3 go and 9
  // stay. As maxFiles is at least 1, this never exceeds the files found.
  std::size_t remove = files.size() - static_cast<std::size_t>(config_.maxFiles) + 1;
  for (std::size_t i = 0; i < remove; ++i) ::unlink(joinPath(config_.dir, files[i].name).c_str());
}

// Counts the bytes that were written even when the write fails partway. The buffer is emptied
// either way, so a failed write is not repeated.
Result<void> LogPersister::writeOutLocked(std::string& out) {
  std::size_t off = 0;
  Result<void> res;
  if (int e = writeFully(fd_, out, &off)) res = failErrno(e, "write " + path_);
  fileSize_ += static_cast<std::int64_t>(off);
  out.clear();
  return res;
}

Result<void> LogPersister::writeLineLocked(std::string_view line) {
  // Without a file (a failed open earlier), every record tries to open one again.
  if (closed_) return {};
  auto len = static_cast<std::int64_t>(line.size());
  // Subtracting from the limit avoids an overflow when limit_ is near the maximum. With a limit of
  // 100 and 90 bytes written, a line of 10 still fits and one of 11 rotates. A line longer than
  // the whole limit is written uncut after the rotation.
  if (fd_ < 0 || fileSize_ > limit_ - len) {
    if (auto r = rotateFileLocked(); !r) return r;
  }
  std::string out(line);
  return writeOutLocked(out);
}

Result<void> LogPersister::writeLog(const RequestLog& rec) {
  std::string line = requestLogLine(rec, config_.format);
  std::lock_guard lk(mu_);
  return writeLineLocked(line);
}

void LogPersister::enqueue(const RequestLog& rec) {
  std::string line = requestLogLine(rec, config_.format);
  std::lock_guard lk(queueMu_);
  if (retired_) return;
  // The bound covers waiting lines only, not a batch the writer has already swapped out. Drops are
  // counted here and logged by drainJob().
  if (queuedBytes_ + line.size() > maxQueuedBytes) {
    ++dropped_;
    return;
  }
  queuedBytes_ += line.size();
  queue_.push_back(std::move(line));
  scheduleLocked();
}

// At most one job exists at a time, which keeps the lines in order. The job shares ownership, so
// the persister must be held by a shared_ptr and outlives its release by others until the job is
// done.
void LogPersister::scheduleLocked() {
  if (scheduled_) return;
  scheduled_ = true;
  asio::post(blockingPool(), [self = shared_from_this()] { self->drainJob(); });
}

void LogPersister::retire() {
  std::lock_guard lk(queueMu_);
  if (retired_) return;
  retired_ = true;
  scheduleLocked();
}

void LogPersister::drain() {
  std::unique_lock lk(queueMu_);
  idle_.wait(lk, [this] { return !scheduled_ && queue_.empty(); });
}

void LogPersister::drainJob() {
  for (;;) {
    std::vector<std::string> lines;
    std::uint64_t dropped = 0;
    bool retiring = false;
    {
      std::lock_guard lk(queueMu_);
      lines.swap(queue_);
      queuedBytes_ = 0;
      dropped = std::exchange(dropped_, 0);
      if (lines.empty()) retiring = retired_;
    }
    if (dropped > 0)
      mockLog(LogLevel::Warn, "request log backlog full, records dropped", {{"dropped", static_cast<long long>(dropped)}});
    if (lines.empty()) {
      // retiring is read only when the swap found no lines, and enqueue() refuses lines once
      // retired_ is set, so no queued line can follow this close. closed_ belongs to mu_, like the
      // file state.
      if (retiring) {
        std::lock_guard lk(mu_);
        closeLocked();
        closed_ = true;
      }
      std::lock_guard lk(queueMu_);
      // A line queued since the swap found scheduled_ still set and posted no job, so the queue
      // must be checked again before the flag is cleared.
      if (!queue_.empty()) continue;
      scheduled_ = false;
      idle_.notify_all();
      return;
    }
    std::lock_guard lk(mu_);
    writeBatchLocked(lines);
  }
}

void LogPersister::writeBatchLocked(const std::vector<std::string>& lines) {
  auto report = [this](const Error& e) {
    // Once per run of failures; the records themselves are lost.
    if (!failing_) mockLog(LogLevel::Warn, "request log write failed", {{"error", e.text}});
    failing_ = true;
  };
  // Consecutive lines that go to the same file leave in one write.
  std::string out;
  for (const auto& line : lines) {
    if (closed_) break;
    auto len = static_cast<std::int64_t>(line.size());
    // Counts the text gathered in out as if already written. With a limit of 100, 50 bytes in the
    // file and two lines of 30, the first is gathered; for the second 50 > 40, so the first is
    // flushed and the second starts after a rotation.
    if (fd_ < 0 || fileSize_ > limit_ - len - static_cast<std::int64_t>(out.size())) {
      if (fd_ >= 0 && !out.empty()) {
        if (auto w = writeOutLocked(out); !w) report(w.error());
      }
      // Checked again because a flush that failed partway can leave room for the line in the
      // current file.
      if (fd_ < 0 || fileSize_ > limit_ - len) {
        if (auto o = rotateFileLocked(); !o) {
          report(o.error());
          // Only this line is lost; the next one tries to open a file again.
          continue;
        }
      }
    }
    out += line;
  }
  // Only success of this last write ends a streak of failures, after which the next failure is
  // logged again.
  if (fd_ >= 0 && !out.empty()) {
    if (auto w = writeOutLocked(out); !w) report(w.error());
    else failing_ = false;
  }
}

std::shared_ptr<LogPersister>& globalLogPersister() {
  static std::shared_ptr<LogPersister> p;
  return p;
}

asio::awaitable<Result<void>> InitLogPersister(const std::optional<LogConfig>& conf) {
  auto& global = globalLogPersister();
  if (!conf || !conf->enable) {
    // Logging is off for this start: the previous files stop receiving records.
    if (global) {
      global->retire();
      global.reset();
    }
    co_return Result<void>{};
  }
  auto p = std::make_shared<LogPersister>(*conf);
  const std::string& dir = p->config().dir;
  auto made = co_await offload([&dir] { return makeDirectories(dir, 0755); });
  // Returning here leaves the previous persister in use.
  if (!made) co_return made;
  // Opened before the new persister is published, so no record reaches it earlier. If the open
  // fails it still takes over, and the error goes to the caller.
  auto opened = co_await offload([&p] { return p->rotateFile(); });
  // The previous persister writes what it still holds, then closes its file.
  if (auto old = std::exchange(global, p)) old->retire();
  co_return opened;
}

}  // namespace kestrove::mock
