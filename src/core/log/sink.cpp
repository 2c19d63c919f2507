#include "core/log/sink.hpp"
#include "core/fs.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kestrove::log {

bool writeAll(int fd, std::string_view data) { return writeFully(fd, data) == 0; }

void FdSink::write(std::string_view line) { writeAll(fd_, line); }

BufferedFdSink::BufferedFdSink(int fd, std::chrono::milliseconds flushInterval, std::size_t limit)
    : fd_(fd), interval_(flushInterval), limit_(limit) {
  buf_.reserve(limit_ * 2);
  spare_.reserve(limit_ * 2);
  flusher_ = std::jthread([this](const std::stop_token& st) { run(st); });
}

BufferedFdSink::~BufferedFdSink() {
  flusher_.request_stop();
  cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  sync();
}

void BufferedFdSink::writeOut(std::string& data) {
  if (data.empty()) return;
  writeAll(fd_, data);
  data.clear();
}

void BufferedFdSink::write(std::string_view line) {
  std::unique_lock lk(mu_);
  bool wasEmpty = buf_.empty();
  buf_.append(line);
  std::size_t size = buf_.size();
  lk.unlock();
  if (size >= limit_ * 16) {
    // The writer cannot keep up (a blocked terminal or disk): write from this thread so
    // that memory stays bounded.
    sync();
    return;
  }
  // A full batch is written by the writer thread at once, without waiting for the interval.
  if (wasEmpty || size >= limit_) cv_.notify_one();
}

void BufferedFdSink::sync() {
  std::unique_lock out(outMu_);
  std::unique_lock lk(mu_);
  std::swap(buf_, spare_);
  lk.unlock();
  writeOut(spare_);
}

void BufferedFdSink::run(const std::stop_token& st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    cv_.wait(lk, st, [&] { return !buf_.empty(); });
    if (st.stop_requested()) break;
    // Let a few more lines gather (until the interval ends or a batch is full), then write.
    cv_.wait_for(lk, st, interval_, [&] { return buf_.size() >= limit_; });
    lk.unlock();
    sync();
    lk.lock();
  }
}

std::shared_ptr<BufferedFdSink> stdoutSink() {
  // Never destroyed: lines may be logged while the process exits.
  static auto* s = [] {
    auto* p = new std::shared_ptr<BufferedFdSink>(std::make_shared<BufferedFdSink>(1));
    std::atexit([] { stdoutSink()->sync(); });
    return p;
  }();
  return *s;
}

}  // namespace kestrove::log
