/*
 * Appends log lines to a file, renames it with a time stamp when the next line would pass the size
 * limit, and tidies the renamed files in the background. Lines go straight to the file under mu_,
 * or gather in pending_ until flushPending() writes them as a batch. Opening or rotating the file
 * sets a flag that wakes millLoop(), whose millOnce() deletes and compresses old files without
 * taking mu_, so compression does not hold up writers. Locks nest in the order flushMu_, then
 * pendMu_ or mu_, then millMu_.
 */
#include "core/log/rotating_file.hpp"

#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kestrove::log {
namespace fs = std::filesystem;

namespace {

// "what path: <errno text>" for the current errno; the file is written from several threads.
std::string errnoText(const char* what, const fs::path& p) {
  return errnoError(errno, std::string(what) + " " + p.string()).text;
}

}  // namespace

RotatingFileSink::RotatingFileSink(RotatingFileOptions opts) : o_(std::move(opts)) {
  // The threads start in the body, once the mutexes and conditions their loops use have been
  // constructed.
  miller_ = std::jthread([this](std::stop_token st) { millLoop(st); });
  if (o_.flushInterval.count() > 0) flusher_ = std::jthread([this](std::stop_token st) { flushLoop(st); });
}

RotatingFileSink::~RotatingFileSink() {
  // The flusher leaves its loop without a last write, so flushPending() must follow its join. That
  // flush may open or rotate the file and call requestMill(), so the clean-up thread is stopped
  // after it.
  if (flusher_.joinable()) {
    flusher_.request_stop();
    pendCv_.notify_all();
    flusher_.join();
  }
  flushPending();
  miller_.request_stop();
  millCv_.notify_all();
  if (miller_.joinable()) miller_.join();
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
}

// A custom clock is called by rotating threads and by the clean-up thread, so it must tolerate
// concurrent calls.
SystemTime RotatingFileSink::now() const { return o_.now ? o_.now() : std::chrono::system_clock::now(); }

std::string RotatingFileSink::lastError() const {
  std::lock_guard lk(mu_);
  return err_;
}

bool RotatingFileSink::openLocked(std::size_t incoming) {
  // Called with mu_ held and no file open.
  struct stat st{};
  if (::stat(o_.path.c_str(), &st) == 0) {
    // Reaching the limit exactly is allowed: with maxSize 100 and 95 bytes on disk, a 5-byte line
    // is appended and a 10-byte line rotates first. An empty file is not rotated for size.
    if (st.st_size > 0 && st.st_size + incoming > o_.maxSize) return rotateLocked();
    int fd = ::open(o_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      fd_ = fd;
      size_ = static_cast<std::uint64_t>(st.st_size);
      // Also picks up rotated files that an earlier run left uncompressed or that have since grown
      // too old.
      requestMill();
      return true;
    }
    // Unwritable existing file: start a new one in its place.
    return rotateLocked();
  }
  if (o_.path.has_parent_path()) (void)makeDirectories(o_.path.parent_path().string());  // failures show up at the open
  int fd = ::open(o_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    err_ = errnoText("open", o_.path);
    return false;
  }
  fd_ = fd;
  size_ = 0;
  requestMill();
  return true;
}

bool RotatingFileSink::rotateLocked() {
  mode_t mode = 0600;
  struct stat st{};
  bool exists = ::stat(o_.path.c_str(), &st) == 0;
  if (exists) mode = st.st_mode & 07777;
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the file closed, so that if no file can be opened below, the next write goes through
    // openLocked() again.
    fd_ = -1;
  }
  if (o_.path.has_parent_path()) (void)makeDirectories(o_.path.parent_path().string());  // failures show up at the open
  if (exists) {
    // Two rotations in one millisecond would share a name; move the stamp on instead of
    // overwriting the earlier file.
    auto t = now();
    fs::path dst;
    for (int i = 0; i < 1000; ++i) {
      std::string stamp = fileStampUtc(t);
      dst = o_.path.parent_path() / (o_.path.stem().string() + "-" + stamp + o_.path.extension().string());
      fs::path gz = dst;
      gz += ".gz";
      std::error_code ec;
      // The .gz name counts as taken too, because the clean-up may already have replaced the plain
      // file. If the stamp ending in .123 is in use, .124 is tried next.
      if (!fs::exists(dst, ec) && !fs::exists(gz, ec)) break;
      t += std::chrono::milliseconds(1);
    }
    if (::rename(o_.path.c_str(), dst.c_str()) != 0) {
      err_ = errnoText("rename", o_.path);
      // Keep appending to the old file rather than losing lines.
      int fd = ::open(o_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (fd >= 0) {
        fd_ = fd;
        size_ = static_cast<std::uint64_t>(st.st_size);
        return true;
      }
      return false;
    }
  }
  int fd = ::open(o_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    err_ = errnoText("open", o_.path);
    return false;
  }
  ::fchmod(fd, mode);  // the creation mask must not narrow the old file's bits
  fd_ = fd;
  size_ = 0;
  requestMill();
  return true;
}

void RotatingFileSink::write(std::string_view line) {
  if (o_.flushInterval.count() == 0) {
    std::lock_guard lk(mu_);
    writeLocked(line);
    return;
  }
  std::unique_lock lk(pendMu_);
  bool wasEmpty = pending_.empty();
  pending_.append(line);
  // Stores where the line ends in the gathered text: lines of 10 and 20 bytes give 10 and 30.
  // flushPending() needs these offsets to split a batch only between lines.
  ends_.push_back(pending_.size());
  bool big = pending_.size() >= 64 * 1024;
  lk.unlock();
  if (big)
    flushPending();
  else if (wasEmpty)
    pendCv_.notify_one();
}

void RotatingFileSink::flushPending() {
  std::lock_guard order(flushMu_);
  {
    std::lock_guard lk(pendMu_);
    if (pending_.empty()) return;
    // spare_ and spareEnds_ are empty here, since the previous batch cleared them under flushMu_.
    // Swapping lets other threads go on gathering during the file write, and reuses the capacity
    // of both buffers.
    std::swap(pending_, spare_);
    std::swap(ends_, spareEnds_);
  }
  std::lock_guard lk(mu_);
  std::string_view data = spare_;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < spareEnds_.size()) {
    if (fd_ < 0 && !openLocked(spareEnds_[i] - start)) break;
    // As many whole lines as fit before the size limit; a single line always goes in an empty file.
    std::size_t end = start;
    std::size_t j = i;
    // With maxSize 100, size_ 70 and two 20-byte lines, the first fits (90) and the second does
    // not (110), so one line is written and the next round finds end == start and rotates. In an
    // empty file the second condition admits a first line longer than maxSize.
    while (j < spareEnds_.size() && (size_ + (spareEnds_[j] - start) <= o_.maxSize || (end == start && size_ == 0))) {
      end = spareEnds_[j];
      ++j;
    }
    if (end == start) {
      if (!rotateLocked()) break;
      continue;
    }
    if (!writeAll(fd_, data.substr(start, end - start))) {
      err_ = errnoText("write", o_.path);
      break;
    }
    size_ += end - start;
    start = end;
    i = j;
  }
  // After a break this also discards the lines of the batch that were not written.
  spare_.clear();
  spareEnds_.clear();
}

void RotatingFileSink::flushLoop(std::stop_token st) {
  std::unique_lock lk(pendMu_);
  while (!st.stop_requested()) {
    pendCv_.wait(lk, st, [&] { return !pending_.empty(); });
    if (st.stop_requested()) break;
    // The constant false predicate makes this a plain pause that only the interval or a stop
    // request ends, so more lines can join the batch.
    pendCv_.wait_for(lk, st, o_.flushInterval, [] { return false; });
    lk.unlock();
    flushPending();
    lk.lock();
  }
}

void RotatingFileSink::writeLocked(std::string_view line) {
  if (fd_ < 0 && !openLocked(line.size())) return;
  // Without the size_ > 0 test, a line longer than maxSize would rotate an empty file.
  if (size_ > 0 && size_ + line.size() > o_.maxSize) {
    if (!rotateLocked()) return;
  }
  if (!writeAll(fd_, line)) {
    err_ = errnoText("write", o_.path);
    return;
  }
  size_ += line.size();
}

void RotatingFileSink::sync() {
  flushPending();
  std::lock_guard lk(mu_);
  // Holding mu_ keeps a rotation from closing the descriptor during the fsync.
  if (fd_ >= 0) ::fsync(fd_);
}

bool RotatingFileSink::rotate() {
  flushPending();
  std::lock_guard lk(mu_);
  return rotateLocked();
}

void RotatingFileSink::requestMill() {
  {
    std::lock_guard lk(millMu_);
    // A flag is enough, because millOnce() scans the whole directory: several requests before the
    // thread wakes become one pass.
    millPending_ = true;
  }
  // waitIdle() waits on the same condition, so waking a single waiter could miss the clean-up
  // thread.
  millCv_.notify_all();
}

void RotatingFileSink::waitIdle() {
  std::unique_lock lk(millMu_);
  millCv_.wait(lk, [&] { return !millPending_ && !millBusy_; });
}

void RotatingFileSink::millLoop(std::stop_token st) {
  std::unique_lock lk(millMu_);
  while (true) {
    millCv_.wait(lk, st, [&] { return millPending_; });
    if (st.stop_requested()) return;
    // Cleared before the work, so a request arriving during millOnce() causes another pass.
    // millBusy_ is set under the same lock, so waitIdle() cannot see both flags false in between.
    millPending_ = false;
    millBusy_ = true;
    lk.unlock();
    millOnce();
    lk.lock();
    millBusy_ = false;
    millCv_.notify_all();
  }
}

void RotatingFileSink::millOnce() {
  struct Backup {
    fs::path path;
    SystemTime when;
    bool gz;
  };
  const std::string prefix = o_.path.stem().string() + "-";
  const std::string ext = o_.path.extension().string();
  fs::path dir = o_.path.has_parent_path() ? o_.path.parent_path() : fs::path(".");
  std::vector<Backup> all;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    // For app.log the prefix is "app-", which the live file lacks. From
    // app-2024-03-05T07-08-09.123.log.gz the steps below strip prefix, ".gz" and ".log", and the
    // rest must parse as a stamp; other files are left alone.
    if (name.rfind(prefix, 0) != 0) continue;
    bool gz = false;
    std::string rest = name.substr(prefix.size());
    if (rest.size() > 3 && rest.ends_with(".gz")) {
      gz = true;
      rest.resize(rest.size() - 3);
    }
    if (!rest.ends_with(ext)) continue;
    rest.resize(rest.size() - ext.size());
    SystemTime when;
    if (!parseFileStampUtc(rest, when)) continue;
    all.push_back({it->path(), when, gz});
  }
  std::sort(all.begin(), all.end(), [](const Backup& a, const Backup& b) { return a.when > b.when; });

  // A file and its compressed copy (left over by an interrupted compression) count once.
  auto baseName = [](const Backup& b) {
    std::string n = b.path.filename().string();
    if (b.gz) n.resize(n.size() - 3);
    return n;
  };
  std::vector<std::string> groups;  // newest first
  for (auto& b : all)
    if (std::find(groups.begin(), groups.end(), baseName(b)) == groups.end()) groups.push_back(baseName(b));
  std::vector<Backup> keep, drop;
  for (auto& b : all) {
    // The rank counts distinct rotations, newest as 0. With maxBackups 2 and files A, A.gz, B.gz,
    // C the ranks are 0, 0, 1, 2, so only C is dropped.
    auto rank = std::find(groups.begin(), groups.end(), baseName(b)) - groups.begin();
    (o_.maxBackups > 0 && rank >= o_.maxBackups ? drop : keep).push_back(b);
  }
  if (o_.maxAgeDays > 0) {
    auto cutoff = now() - std::chrono::hours(24) * o_.maxAgeDays;
    std::vector<Backup> young;
    for (auto& b : keep) (b.when < cutoff ? drop : young).push_back(b);
    keep.swap(young);
  }
  for (auto& b : drop) fs::remove(b.path, ec);

  if (!o_.compress) return;
  for (auto& b : keep) {
    // A plain file beside a leftover .gz is compressed again, and gzipFile() truncates the
    // leftover first.
    if (b.gz) continue;
    fs::path gz = b.path;
    gz += ".gz";
    if (auto r = gzipFile(b.path, gz)) {
      // The source goes only after gzipFile() reports success.
      fs::remove(b.path, ec);
    } else {
      // The log cannot log about itself; the uncompressed file is kept.
      std::string line = "log: " + r.error().text + "\n";
      writeAll(2, line);
    }
  }
}

Result<void> gzipFile(const fs::path& src, const fs::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return failErrno(errno, "open " + src.string());
  struct stat st{};
  ::fstat(in, &st);
  int outFd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
  if (outFd < 0) {
    auto e = failErrno(errno, "open " + dst.string());
    ::close(in);
    return e;
  }
  gzFile gz = gzdopen(outFd, "wb");
  bool ok = gz != nullptr;
  std::vector<char> buf(64 * 1024);
  while (ok) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) ok = false;
  }
  if (gz) {
    // gzclose() writes the remaining compressed data and closes outFd, so its result counts as
    // well. If gzdopen() failed, the descriptor is still ours to close.
    if (gzclose(gz) != Z_OK) ok = false;
  } else {
    ::close(outFd);
  }
  ::close(in);
  if (!ok) {
    std::error_code ec;
    fs::remove(dst, ec);
    return fail("gzip " + src.string() + " failed", std::make_error_code(std::errc::io_error));
  }
  return {};
}

}  // namespace kestrove::log
