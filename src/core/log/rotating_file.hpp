#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/log/sink.hpp"
#include "core/time_format.hpp"

namespace kestrove::log {

struct RotatingFileOptions {
  std::filesystem::path path;                 // e.g. logs/app.log
  std::uint64_t maxSize = 10ull * 1024 * 1024;  // a write that would pass this size rotates first
  int maxBackups = 7;                         // rotated files kept (0: no limit)
  int maxAgeDays = 7;                         // rotated files older than this are removed (0: no limit)
  bool compress = true;                       // gzip rotated files (name + ".gz")
  std::function<SystemTime()> now;            // clock for names and ages; system clock when empty
  // Zero: every line is written at once. Otherwise lines are gathered and written out at
  // the latest this long after the first of them (or when 64 KiB are waiting), whole
  // lines only; rotation still happens between lines at the same sizes.
  std::chrono::milliseconds flushInterval{0};
};

// A log file that is appended to and, when it would grow past maxSize, is renamed to
// <stem>-<UTC time>.<ext> (e.g. app-2024-03-05T07-08-09.123.log) and started afresh.
// Compression and removal of rotated files run on a background thread after each
// rotation (and once when the file is first opened). Writes are serialised; each line is
// written with one write call.
class RotatingFileSink : public Sink {
 public:
  explicit RotatingFileSink(RotatingFileOptions opts);
  ~RotatingFileSink() override;
  void write(std::string_view line) override;
  void sync() override;

  // Rotates now (for tests and operators). Returns false when the file could not be reopened.
  bool rotate();
  // Waits until the background clean-up has nothing left to do (for tests).
  void waitIdle();
  // Last open/write error text ("" when none).
  std::string lastError() const;

 private:
  void writeLocked(std::string_view line);
  void flushPending();
  void flushLoop(std::stop_token st);
  bool openLocked(std::size_t incoming);
  bool rotateLocked();
  void requestMill();
  void millLoop(std::stop_token st);
  void millOnce();
  SystemTime now() const;

  RotatingFileOptions o_;
  mutable std::mutex mu_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string err_;

  std::mutex millMu_;
  std::condition_variable_any millCv_;
  bool millPending_ = false, millBusy_ = false;
  std::jthread miller_;

  // Gathered lines (flushInterval > 0): bytes and the end offset of each line.
  std::mutex pendMu_;
  std::mutex flushMu_;  // keeps batches in order; held while one is written
  std::condition_variable_any pendCv_;
  std::string pending_, spare_;
  std::vector<std::size_t> ends_, spareEnds_;
  std::jthread flusher_;
};

// gzip-compresses src into dst (dst is replaced); on failure dst is removed.
Result<void> gzipFile(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace kestrove::log
