// stream_load: load client for bench/workbench_streams.
//   stream_load ws URL [--ids FILE] [--conns 64] [--size 1024] [--seconds 8] [--window 64]
//     Each connection dials URL (with the next connect_id of FILE appended, when given), skips
//     a leading {"type":"headers",...} message, then repeatedly writes `window` masked 1 KiB
//     text frames in one write and reads their echoes. Prints msgs_per_sec and client_cpu.
//   stream_load sse HOST:PORT PATH --conns N [--hold SECONDS]
//     Opens N event-stream requests, waits until each has its first event, prints "HELD n"
//     and keeps them open for the given time (default 30 s).
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ws/dialer.hpp"
#include "ws/mask.hpp"

using namespace kestrove;
using namespace kestrove::ws;
namespace asio = boost::asio;

namespace {

// Command line after the mode word: positional words in their order, and options keyed without the
// leading dashes.
struct Args {
  std::vector<std::string> pos;
  std::map<std::string, std::string> opt;
  // Gives the default when the option is absent. std::stol throws on a value that doesn't start
  // with a number.
  long num(const std::string& k, long def) const {
    auto it = opt.find(k);
    return it == opt.end() ? def : std::stol(it->second);
  }
};

// Starts at 2 because argv[1] is the mode. An option takes the next word as its value, so "--size
// 512 URL" gives size=512 and one positional word.
Args parse(int argc, char** argv) {
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    if (s.rfind("--", 0) == 0 && i + 1 < argc) a.opt[s.substr(2)] = argv[++i];
    else a.pos.push_back(s);
  }
  return a;
}

// User plus system time of the whole process since it started; callers subtract two readings to
// get the cost of an interval.
double cpuSeconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

// Shared by all connections without a lock, since a single thread runs the io_context. Echoes
// count only while `measuring` is set; errors count at any time.
struct Stats {
  std::uint64_t received = 0, errors = 0;
  bool measuring = false;
};

// Builds `count` complete client frames back to back, so that one write can send them all. 0x81
// marks a final text frame, and 0x80 in the second byte says that a mask key follows. Lengths up
// to 125 fit in that byte; above that, 126 announces a 16-bit length, high byte first: 1024
// becomes 0x04 0x00. A 1024-byte payload thus makes a frame of 2 + 2 + 4 + 1024 = 1032 bytes.
std::string maskedFrames(const std::string& payload, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string f;
    f += static_cast<char>(0x81);
    std::size_t n = payload.size();
    if (n <= 125) {
      f += static_cast<char>(0x80 | n);
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    }
    auto key = newMaskKey();
    f.append(reinterpret_cast<const char*>(key.data()), 4);
    // Masking works in place, so it is done on a copy; the next frame needs the plain payload
    // again with its own key.
    std::string p = payload;
    maskBytes(key, 0, p.data(), p.size());
    out += f + p;
  }
  return out;
}

// Runs one connection in lockstep: write a whole batch, read all its echoes, then look at the
// clock. A batch begun before `end` is finished after it, and the closing handshake follows the
// last one.
asio::awaitable<void> wsConn(std::string url, std::size_t size, int window, std::chrono::steady_clock::time_point end,
                             Stats& st) {
  Dialer d;
  d.HandshakeTimeout = std::chrono::seconds(10);
  auto res = co_await d.DialContext(url);
  if (!res) {
    std::fprintf(stderr, "dial: %s\n", res.error->message().c_str());
    ++st.errors;
    co_return;
  }
  ConnPtr c = res.conn;
  std::string payload(size, 'x');
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::string frames = maskedFrames(payload, window);
  bool first = true;
  while (std::chrono::steady_clock::now() < end) {
    http::error_code ec;
    // Writes to the stream below the connection, because the frames already carry their headers
    // and masks. This coroutine is the connection's only user, so no other frame can land in the
    // middle of the batch.
    co_await c->NetConn().write(asio::buffer(frames), ec);
    if (ec) {
      ++st.errors;
      break;
    }
    for (int i = 0; i < window; ++i) {
      auto m = co_await c->ReadMessage();
      // The headers message is not an echo. Stepping i back keeps the loop waiting for `window`
      // real echoes; `first` limits the skip to the very first message.
      if (m && first && m->data.rfind("{\"type\":\"headers\"", 0) == 0) {
        first = false;
        --i;
        continue;
      }
      first = false;
      // Only the length is compared, which keeps the client cheap. After a failed read or a wrong
      // length the connection is given up without a close message.
      if (!m || m->data.size() != size) {
        ++st.errors;
        co_return;
      }
      if (st.measuring) ++st.received;
    }
  }
  (void)co_await c->WriteControl(CloseMessage, FormatCloseMessage(1000, ""), Clock::now() + std::chrono::seconds(1));
  c->Close();
}

int wsLoad(const Args& a) {
  if (a.pos.empty()) return 2;
  int conns = static_cast<int>(a.num("conns", 64));
  std::size_t size = static_cast<std::size_t>(a.num("size", 1024));
  int seconds = static_cast<int>(a.num("seconds", 8));
  int window = static_cast<int>(a.num("window", 64));
  std::vector<std::string> ids;
  if (auto it = a.opt.find("ids"); it != a.opt.end()) {
    std::ifstream in(it->second);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) ids.push_back(l);
    // Each connection uses up one id, and this check keeps ids[i] below in range.
    if (static_cast<int>(ids.size()) < conns) {
      std::fprintf(stderr, "need %d ids, have %zu\n", conns, ids.size());
      return 2;
    }
  }
  asio::io_context io(1);
  Stats st;
  auto start = std::chrono::steady_clock::now();
  // The first second covers dialing and settling and is not counted, so the default of 8 seconds
  // makes a run of about 9.
  auto warm = start + std::chrono::seconds(1);
  auto end = warm + std::chrono::seconds(seconds);
  for (int i = 0; i < conns; ++i)
    asio::co_spawn(io, wsConn(a.pos[0] + (ids.empty() ? "" : ids[i]), size, window, end, st), asio::detached);
  double cpu0 = 0, cpu1 = 0;
  std::chrono::steady_clock::time_point t0, t1;
  asio::steady_timer w(io, warm), e(io, end);
  // Counter gate, wall clock and CPU reading are switched together, here and in the timer below,
  // so the rate and the CPU share cover the same interval.
  w.async_wait([&](auto) {
    st.measuring = true;
    t0 = std::chrono::steady_clock::now();
    cpu0 = cpuSeconds();
  });
  e.async_wait([&](auto) {
    st.measuring = false;
    t1 = std::chrono::steady_clock::now();
    cpu1 = cpuSeconds();
  });
  // Returns once all connections have ended and both timers have fired, so t0 and t1 are set even
  // when no dial succeeded.
  io.run();
  double wall = std::chrono::duration<double>(t1 - t0).count();
  double rate = wall > 0 ? st.received / wall : 0;
  // client_cpu is CPU time over wall time: 2 CPU seconds in 8 seconds print as 25%. Near 100% the
  // single client thread is itself the limit.
  std::printf("msgs_per_sec=%.0f client_cpu=%.0f%% errors=%llu\n", rate, wall > 0 ? (cpu1 - cpu0) / wall * 100 : 0,
              static_cast<unsigned long long>(st.errors));
  return st.errors == 0 ? 0 : 1;
}

// Speaks plain HTTP over a socket, counts itself in `held` or `failed`, and in the first case
// stays suspended so that its socket remains open.
asio::awaitable<void> sseConn(asio::ip::tcp::endpoint ep, std::string request, int& held, int& failed,
                              std::shared_ptr<asio::steady_timer> hold) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  boost::system::error_code ec;
  co_await s.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await asio::async_write(s, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  std::string got;
  char buf[4096];
  // Looks for the blank line that ends an event, but only from the end of the response headers on.
  // Until "\r\n\r\n" has arrived the search starts at got.size(), finds nothing and the loop reads
  // on. A connection closed before the first event sets ec and counts as failed.
  while (!ec && got.find("\n\n", got.find("\r\n\r\n") == std::string::npos ? got.size() : got.find("\r\n\r\n")) ==
                    std::string::npos) {
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    got.append(buf, n);
  }
  if (ec) {
    ++failed;
    co_return;
  }
  ++held;
  // The shared timer is set to the largest time point and nobody cancels it; this wait lasts until
  // sseLoad stops the io_context.
  co_await hold->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

int sseLoad(const Args& a) {
  if (a.pos.size() < 2) return 2;
  auto hp = a.pos[0];
  auto colon = hp.rfind(':');
  // HOST must be a literal IP address, since make_address resolves no names and throws on one. The
  // last colon separates the port.
  asio::ip::tcp::endpoint ep(asio::ip::make_address(hp.substr(0, colon)),
                             static_cast<unsigned short>(std::stoi(hp.substr(colon + 1))));
  int conns = static_cast<int>(a.num("conns", 1000));
  int holdSeconds = static_cast<int>(a.num("hold", 30));
  std::string request = "GET " + a.pos[1] + " HTTP/1.1\r\nHost: " + hp + "\r\nAccept: text/event-stream\r\n\r\n";
  asio::io_context io(1);
  auto hold = std::make_shared<asio::steady_timer>(io, std::chrono::steady_clock::time_point::max());
  int held = 0, failed = 0;
  for (int i = 0; i < conns; ++i) asio::co_spawn(io, sseConn(ep, request, held, failed, hold), asio::detached);
  asio::steady_timer poll(io);
  std::function<void()> check;
  bool announced = false;
  // Upper bound for the opening phase: after 60 seconds the counts are announced even if some
  // connections are still undecided.
  auto give = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 50 ms until each connection is held or failed, then prints the counts once and
  // re-arms the timer for the hold time. Stopping the io_context is what ends the run, as the held
  // coroutines would otherwise keep it busy.
  check = [&] {
    if (!announced && (held + failed == conns || std::chrono::steady_clock::now() > give)) {
      announced = true;
      std::printf("HELD %d FAILED %d\n", held, failed);
      std::fflush(stdout);
      poll.expires_after(std::chrono::seconds(holdSeconds));
      poll.async_wait([&](auto) { io.stop(); });
      return;
    }
    poll.expires_after(std::chrono::milliseconds(50));
    poll.async_wait([&](auto) { check(); });
  };
  check();
  io.run();
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: stream_load ws|sse ...\n");
    return 2;
  }
  Args a = parse(argc, argv);
  std::string mode = argv[1];
  if (mode == "ws") return wsLoad(a);
  if (mode == "sse") return sseLoad(a);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
