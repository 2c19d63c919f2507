#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/log/sink.hpp"

using namespace std::chrono_literals;
using kestrove::log::BufferedFdSink;

namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // Everything that can be read now, without blocking.
  std::string drainNow() {
    int fl = ::fcntl(r, F_GETFL);
    ::fcntl(r, F_SETFL, fl | O_NONBLOCK);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(r, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::fcntl(r, F_SETFL, fl);
    return out;
  }
};

std::string line(int i) { return "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n"; }

}  // namespace

TEST(BufferedFdSink, HoldsLinesUntilTheIntervalOrSync) {
  Pipe p;
  BufferedFdSink sink(p.w, 1h, 64 * 1024);
  sink.write("a\n");
  sink.write("b\n");
  EXPECT_EQ(p.drainNow(), "") << "below the batch size nothing is written before the interval";
  sink.sync();
  EXPECT_EQ(p.drainNow(), "a\nb\n");
}

TEST(BufferedFdSink, WritesWithinTheInterval) {
  Pipe p;
  BufferedFdSink sink(p.w, 10ms, 64 * 1024);
  sink.write("soon\n");
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    got += p.drainNow();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(got, "soon\n");
}

// A reader that does not keep up (a full pipe, a stalled terminal) blocks the writer
// thread, never the thread that logs, until far more than one batch is waiting.
TEST(BufferedFdSink, CallersDoNotWriteWhenTheReaderStalls) {
  Pipe p;
  ASSERT_GT(::fcntl(p.w, F_SETPIPE_SZ, 4096), 0);
  constexpr std::size_t kLimit = 1024;
  BufferedFdSink sink(p.w, 1h, kLimit);
  std::vector<std::string> lines;
  std::string expected;
  for (int i = 0; expected.size() < 8 * kLimit; ++i) {
    lines.push_back(line(i));
    expected += lines.back();
  }
  auto writer = std::async(std::launch::async, [&] {
    for (auto& l : lines) sink.write(l);
  });
  bool returned = writer.wait_for(10s) == std::future_status::ready;
  // Read everything, so that a blocked caller (the fault) is released before failing.
  std::string got;
  auto reader = std::async(std::launch::async, [&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p.r, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  writer.wait();
  sink.sync();
  EXPECT_TRUE(returned) << "logging blocked on a stalled reader";
  ::close(p.w);
  p.w = -1;
  // The sink is destroyed after the descriptor closes; its last writes fail quietly.
  reader.wait();
  EXPECT_EQ(got, expected);
}
