#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kestrove::log {

// Where encoded lines go. write() receives one complete line and must keep it whole.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) = 0;
  virtual void sync() {}
};

// Writes each line straight to a file descriptor with one write call.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write(std::string_view line) override;

 private:
  int fd_;
};

// Collects lines and has one writer thread write them out in batches: when the buffer grows
// past a limit, or at the latest flushInterval after the first unwritten line arrived.
// Readers of the stream therefore see every line within flushInterval. Callers never write
// to the descriptor themselves unless the writer falls far behind (16 batches), which
// keeps memory bounded.
class BufferedFdSink : public Sink {
 public:
  explicit BufferedFdSink(int fd, std::chrono::milliseconds flushInterval = std::chrono::milliseconds(20),
                          std::size_t limit = std::size_t{64} * 1024);
  ~BufferedFdSink() override;
  void write(std::string_view line) override;
  void sync() override;

 private:
  void run(const std::stop_token& st);
  void writeOut(std::string& data);

  int fd_;
  std::chrono::milliseconds interval_;
  std::size_t limit_;
  std::mutex mu_;
  std::mutex outMu_;  // keeps batches in order
  std::condition_variable_any cv_;
  std::string buf_, spare_;
  std::jthread flusher_;
};

// The process-wide buffered standard output shared by every console line writer, so
// that lines of different writers keep their order.
std::shared_ptr<BufferedFdSink> stdoutSink();

// Writes all of data to fd, retrying short writes and interruptions. False on failure.
bool writeAll(int fd, std::string_view data);

}  // namespace kestrove::log
