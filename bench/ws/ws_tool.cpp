// ws_tool: a small program on the WebSocket layer for interoperability tests and the
// benchmark.
//   ws_tool serve [--port N] [--compress] [--read-buffer N]   echo server; prints "PORT n"
//   ws_tool client URL [--compress]               runs the exchange script against an echo server
//   ws_tool load URL [--conns 64] [--size 1024] [--seconds 10] [--binary] [--window 4] [--batch]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "ws/dialer.hpp"
#include "ws/mask.hpp"
#include "ws/upgrader.hpp"

using namespace kestrove;
using namespace kestrove::ws;
namespace asio = boost::asio;

namespace {

// Options are keyed without their dashes; the valueless ones are stored as "1", so flag() only has
// to ask whether the key exists.
struct Args {
  std::vector<std::string> pos;
  std::map<std::string, std::string> opt;
  bool flag(const std::string& k) const { return opt.count(k) > 0; }
  long num(const std::string& k, long def) const {
    auto it = opt.find(k);
    return it == opt.end() ? def : std::stol(it->second);
  }
};

// The three flag names take no value, so in "load --batch URL" the URL stays positional. Any other
// option takes the next word, and one at the very end with no word after it is dropped.
Args parse(int argc, char** argv) {
  Args a;
  for (int i = 2; i < argc; ++i) {
    std::string s = argv[i];
    if (s.rfind("--", 0) == 0) {
      std::string k = s.substr(2);
      if (k == "compress" || k == "binary" || k == "batch")
        a.opt[k] = "1";
      else if (i + 1 < argc)
        a.opt[k] = argv[++i];
    } else {
      a.pos.push_back(s);
    }
  }
  return a;
}

// WS_TCP_CC names a congestion control for the tool's sockets (e.g. "cubic"), to see how
// much the system default's pacing of loopback traffic weighs in a run.
void applyCongestionControl(http::tcp::socket& s) {
  const char* cc = std::getenv("WS_TCP_CC");
  // An unset or empty variable leaves the system default in place, and so does a name the kernel
  // doesn't accept.
  if (cc && *cc) ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_CONGESTION, cc, std::strlen(cc));
}

// Echoes every message. A text message "close-me:CODE:REASON" makes the server start the
// closing handshake with that code and reason instead.
asio::awaitable<void> echoHandler(bool compress, std::size_t readBuffer, http::ResponseWriter& w, http::Request& r) {
  Upgrader u;
  u.ReadBufferSize = readBuffer;
  u.CheckOrigin = [](const http::Request&) { return true; };
  u.EnableCompression = compress;
  auto c = co_await u.Upgrade(w, r);
  if (!c) co_return;
  ConnPtr conn = *c;
  applyCongestionControl(conn->NetConn().socket());
  // Replies to messages that arrived together leave together (off with WS_COALESCE=0).
  const char* coalesce = std::getenv("WS_COALESCE");
  conn->EnableWriteCoalescing(!(coalesce && std::string_view(coalesce) == "0"));
  for (;;) {
    auto m = co_await conn->ReadMessage();
    if (!m) break;
    if (m->type == TextMessage && m->data.rfind("close-me:", 0) == 0) {
      auto rest = m->data.substr(9);
      auto colon = rest.find(':');
      int code = std::stoi(rest.substr(0, colon));
      std::string reason = colon == std::string::npos ? "" : rest.substr(colon + 1);
      (void)co_await conn->WriteControl(CloseMessage, FormatCloseMessage(code, reason), Clock::now() + std::chrono::seconds(2));
      continue;  // the peer's answer ends the loop
    }
    if (!co_await conn->WriteMessage(m->type, m->data)) break;
  }
  conn->Close();
}

int serve(const Args& a) {
  asio::io_context io(1);
  bool compress = a.flag("compress");
  auto readBuffer = static_cast<std::size_t>(a.num("read-buffer", 0));
  auto server = std::make_shared<http::Server>(io, [compress, readBuffer](http::ResponseWriter& w, http::Request& r) {
    return echoHandler(compress, readBuffer, w, r);
  });
  http::error_code ec;
  // Port 0, the default, lets the system pick a free port; listen returns the endpoint actually
  // bound, and its port is what gets printed.
  auto ep = server->listen("127.0.0.1:" + std::to_string(a.num("port", 0)), ec);
  if (ec) {
    std::cerr << "listen: " << ec.message() << "\n";
    return 1;
  }
  server->start();
  std::printf("PORT %u\n", ep.port());
  // Whoever started the server reads the port from this line, so it must leave the buffer before
  // run() blocks.
  std::fflush(stdout);
  asio::signal_set sigs(io, SIGINT, SIGTERM);
  // Stopping the io_context makes run() return, so a signal ends the server with exit status 0.
  sigs.async_wait([&](auto, int) { io.stop(); });
  io.run();
  return 0;
}

// ---- interoperability script --------------------------------------------------------------

struct Script {
  int failures = 0;
  // Records a result without ending the script, so one run reports as many failures as it can. The
  // flush keeps the lines already printed if a later step hangs.
  void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!ok) ++failures;
  }
};

// The steps run in a fixed order on one connection: echoes, fragments, ping, then a close started
// by the peer. That close uses the connection up, so the close started from this side needs a
// second dial. Only a failed dial ends the script early, with result 1.
asio::awaitable<int> clientScript(std::string url, bool compress) {
  Script s;
  Dialer d;
  d.EnableCompression = compress;
  d.HandshakeTimeout = std::chrono::seconds(10);
  auto res = co_await d.DialContext(url);
  if (!res) {
    s.check(false, "dial: " + res.error->message());
    co_return 1;
  }
  ConnPtr c = res.conn;
  // Must agree in both directions: with --compress the server has to run with it too, and without
  // it nothing may be negotiated.
  s.check(c->compressionNegotiated() == compress, "compression negotiated: " + std::to_string(c->compressionNegotiated()));

  // Sends one message and expects the same type and bytes back. After a failed write it returns at
  // once, since no echo would come to end the read. The string parameters are references, often to
  // temporaries, so each call has to be awaited in the same expression.
  auto roundTrip = [&](int type, const std::string& data, const std::string& name) -> asio::awaitable<void> {
    auto w = co_await c->WriteMessage(type, data);
    if (!w) {
      s.check(false, name + ": write: " + w.error().message());
      co_return;
    }
    auto m = co_await c->ReadMessage();
    if (!m) {
      s.check(false, name + ": read: " + m.error().message());
      co_return;
    }
    s.check(m->type == type && m->data == data, name + " (" + std::to_string(data.size()) + " bytes)");
  };
  co_await roundTrip(TextMessage, "hello, 世界", "text");
  std::string bin;
  // Every byte value once, including zero and sequences that are not valid UTF-8, so any text
  // handling of binary data would show.
  for (int i = 0; i < 256; ++i) bin += static_cast<char>(i);
  co_await roundTrip(BinaryMessage, bin, "binary");
  co_await roundTrip(TextMessage, "", "empty text");
  co_await roundTrip(BinaryMessage, "", "empty binary");

  // Fragmented: several writes on one writer, over several frames.
  {
    std::string whole;
    auto w = co_await c->NextWriter(TextMessage);
    // Five pieces of 3000 bytes, 15000 in all, each with its own letter, so a lost, repeated or
    // swapped piece changes the result.
    for (int i = 0; i < 5; ++i) {
      std::string piece(3000, static_cast<char>('a' + i));
      whole += piece;
      (void)co_await (*w)->Write(piece);
    }
    // Closing the writer ends the message; until then the server can't have a whole message to
    // echo.
    auto cl = co_await (*w)->Close();
    auto m = co_await c->ReadMessage();
    s.check(cl && m && m->data == whole, "fragmented text");
  }
  // The fixed seed gives the same 5 MiB on every run. Sixteen letters carry 4 bits per byte, so
  // compression can save about half but not collapse the data.
  std::mt19937 rng(42);
  std::string large(5 << 20, '\0');
  for (auto& ch : large) ch = static_cast<char>('a' + rng() % 16);  // compressible, not trivially
  co_await roundTrip(BinaryMessage, large, "large binary");

  // Ping: the pong arrives while the next message is read.
  std::string pong;
  // The handler keeps a reference to `pong`, so the string has to live as long as the connection
  // is read.
  c->SetPongHandler([&](std::string d) -> asio::awaitable<ws::Result<>> {
    pong = d;
    co_return ws::Result<>{};
  });
  (void)co_await c->WriteControl(PingMessage, "are-you-there", Clock::now() + std::chrono::seconds(2));
  co_await roundTrip(TextMessage, "after ping", "message after ping");
  // The protocol requires a pong to repeat the payload of its ping. An empty string here means
  // that no pong arrived before the echo.
  s.check(pong == "are-you-there", "pong payload '" + pong + "'");

  // The peer closes with a code and reason; our side answers.
  (void)co_await c->WriteMessage(TextMessage, "close-me:4002:peer reason");
  auto closed = co_await c->ReadMessage();
  // A failed read is the expected outcome. The order of the tests matters: error() only has
  // meaning when there is no message, and closeError() must be non-null before its code and text
  // are read.
  s.check(!closed && closed.error().closeError() && closed.error().closeError()->code == 4002 &&
              closed.error().closeError()->text == "peer reason",
          "peer close: " + (closed ? std::string("message") : closed.error().message()));
  c->Close();

  // We close with a code and reason; the peer answers with the same code.
  auto res2 = co_await d.DialContext(url);
  if (!res2) {
    s.check(false, "second dial: " + res2.error->message());
    co_return 1;
  }
  auto c2 = res2.conn;
  auto wc = co_await c2->WriteControl(CloseMessage, FormatCloseMessage(4001, "bye"), Clock::now() + std::chrono::seconds(2));
  s.check(bool(wc), "close sent");
  // No data message may follow a close frame, so this write must be refused on our side with
  // ErrCloseSent.
  auto after = co_await c2->WriteMessage(TextMessage, "late");
  s.check(!after && after.error() == ErrCloseSent, "write after close refused");
  // Reading goes on after our close frame, because the peer's answer is what completes the
  // handshake; it must carry 4001 again.
  auto answer = co_await c2->ReadMessage();
  s.check(!answer && answer.error().closeError() && answer.error().closeError()->code == 4001,
          "close answered: " + (answer ? std::string("message") : answer.error().message()));
  c2->Close();
  std::printf("%d failures\n", s.failures);
  co_return s.failures == 0 ? 0 : 1;
}

int client(const Args& a) {
  if (a.pos.empty()) return 2;
  asio::io_context io(1);
  // Stays 1 unless the completion handler runs. An exception leaving the script, such as one from
  // parsing, becomes 3, to be told apart from failed checks.
  int rc = 1;
  asio::co_spawn(io, clientScript(a.pos[0], a.flag("compress")), [&](std::exception_ptr e, int r) {
    rc = e ? 3 : r;
  });
  io.run();
  return rc;
}

// ---- load client ----------------------------------------------------------------------------

struct LoadStats {
  std::uint64_t received = 0;
  std::uint64_t errors = 0;
  // Opens and closes the counting interval. Errors are counted regardless of it, so a failed dial
  // during the warm-up still shows in the exit status.
  bool measuring = false;
};

// Frames as a client sends them, masked, for the batched load mode.
std::string maskedFrames(int type, const std::string& payload, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string f;
    // 0x80 marks the frame as final and the message type goes in as the opcode; opcode 1, text,
    // gives 0x81.
    f += static_cast<char>(0x80 | type);
    std::size_t n = payload.size();
    // The shortest length form that fits is chosen, each with the mask bit 0x80: 125 fits in the
    // byte itself, 1024 becomes 126 then 04 00, and 70000 becomes 127 then 00 00 00 00 00 01 11
    // 70.
    if (n <= 125) {
      f += static_cast<char>(0x80 | n);
    } else if (n <= 65535) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      // Eight bytes, highest first. The cast to 64 bits keeps shifts of up to 56 defined where
      // size_t is narrower.
      for (int k = 7; k >= 0; --k) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * k)) & 0xff);
    }
    auto key = newMaskKey();
    f.append(reinterpret_cast<const char*>(key.data()), 4);
    // Masked on a copy, since maskBytes changes its buffer and every frame starts from the plain
    // payload with a new key.
    std::string p = payload;
    maskBytes(key, 0, p.data(), p.size());
    out += f + p;
  }
  return out;
}

// Runs one load connection in either mode until `end`. Both modes check echoes by length only, and
// a successful run leaves through the close message at the bottom.
asio::awaitable<void> loadConn(std::string url, int type, std::size_t size, int window, bool batch, Clock::time_point end,
                               LoadStats& st) {
  Dialer d;
  d.HandshakeTimeout = std::chrono::seconds(10);
  d.NetDialContext = [](std::string, std::string address) -> asio::awaitable<StreamResult> {
    auto ex = co_await asio::this_coro::executor;
    auto colon = address.rfind(':');
    http::tcp::socket sock(ex);
    // Opened explicitly because socket options need an existing descriptor, and connecting would
    // otherwise be what creates it.
    sock.open(http::tcp::v4());
    applyCongestionControl(sock);
    http::error_code ec;
    co_await sock.async_connect(http::tcp::endpoint(asio::ip::make_address(address.substr(0, colon)),
                                                    static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))),
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ws::fail(ws::Error(ws::Error::Kind::Io, "dial tcp " + address + ": " + ec.message()));
    // Without this, small messages could be held back while earlier data awaits its
    // acknowledgement, which would distort the rate.
    sock.set_option(http::tcp::no_delay(true));
    co_return http::makeTcpStream(std::move(sock));
  };
  auto res = co_await d.DialContext(url);
  if (!res) {
    std::fprintf(stderr, "dial: %s\n", res.error->message().c_str());
    ++st.errors;
    co_return;
  }
  ConnPtr c = res.conn;
  std::string payload(size, 'x');
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
  if (batch) {
    // Batched: `window` masked frames leave in one write, then their echoes are read
    // through the connection. The sender stays cheap, so the server is what is measured.
    std::string frames = maskedFrames(type, payload, window);
    // The clock is checked between batches only, so a batch that has been sent is always read back
    // before the close, unless an error ends it.
    while (Clock::now() < end) {
      http::error_code ec;
      co_await c->NetConn().write(asio::buffer(frames), ec);
      if (ec) {
        ++st.errors;
        break;
      }
      for (int i = 0; i < window; ++i) {
        auto m = co_await c->ReadMessage();
        if (!m || m->data.size() != size) {
          ++st.errors;
          co_return;
        }
        if (st.measuring) ++st.received;
      }
    }
  } else {
    // One message per write through the connection: this task is its only reader and only
    // writer and keeps `window` messages in flight, sending the next one for each echo.
    for (int i = 0; i < window; ++i)
      if (!co_await c->WriteMessage(type, payload)) co_return;
    // All `window` messages have been written by now, so that many echoes are due.
    int outstanding = window;
    while (outstanding > 0) {
      auto m = co_await c->ReadMessage();
      if (!m || m->data.size() != size) {
        ++st.errors;
        break;
      }
      --outstanding;
      if (st.measuring) ++st.received;
      // Before `end` each echo is replaced by a new message: with a window of 4 the count drops to
      // 3 and returns to 4. Afterwards nothing is sent and it runs down 3, 2, 1, 0, so the
      // connection closes with no echo pending.
      if (Clock::now() < end) {
        if (!co_await c->WriteMessage(type, payload)) break;
        ++outstanding;
      }
    }
  }
  (void)co_await c->WriteControl(CloseMessage, FormatCloseMessage(1000, ""), Clock::now() + std::chrono::seconds(1));
  c->Close();
}

// Starts the connections and two timers on one thread. The timers bracket the measured interval,
// while the connections follow the clock themselves.
int load(const Args& a) {
  if (a.pos.empty()) return 2;
  int conns = static_cast<int>(a.num("conns", 64));
  std::size_t size = static_cast<std::size_t>(a.num("size", 1024));
  int seconds = static_cast<int>(a.num("seconds", 10));
  int window = static_cast<int>(a.num("window", 4));
  double warmup = 1.0;
  int type = a.flag("binary") ? BinaryMessage : TextMessage;
  bool batch = a.flag("batch");
  asio::io_context io(1);
  LoadStats st;
  auto start = Clock::now();
  // Computed in milliseconds from warm-up plus duration: the default 1.0 + 10 gives 11000 ms, of
  // which the last 10 seconds are measured.
  auto end = start + std::chrono::milliseconds(static_cast<int>((warmup + seconds) * 1000));
  for (int i = 0; i < conns; ++i) asio::co_spawn(io, loadConn(a.pos[0], type, size, window, batch, end, st), asio::detached);
  // Measure from the end of the warm-up to the end of the run.
  asio::steady_timer warm(io, start + std::chrono::milliseconds(static_cast<int>(warmup * 1000)));
  Clock::time_point measureStart;
  rusage ru0{};
  // Counting, clock and CPU reading start together, and the stop timer ends them together, so rate
  // and CPU share refer to the same interval.
  warm.async_wait([&](auto) {
    st.measuring = true;
    measureStart = Clock::now();
    getrusage(RUSAGE_SELF, &ru0);
  });
  Clock::time_point measureEnd;
  rusage ru1{};
  asio::steady_timer stop(io, end);
  // Only ends the measurement. Connections still drain their outstanding echoes afterwards, and
  // these no longer count.
  stop.async_wait([&](auto) {
    st.measuring = false;
    measureEnd = Clock::now();
    getrusage(RUSAGE_SELF, &ru1);
  });
  // Returns when the last connection has closed and both timers have fired, so both ends of the
  // interval are filled in below.
  io.run();
  double wall = std::chrono::duration<double>(measureEnd - measureStart).count();
  auto cpu = [](const rusage& r) { return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6; };
  // Share of one core, as a fraction: 4 CPU seconds over 10 seconds give 0.4, printed as 40%. The
  // guard avoids dividing by an empty interval.
  double cpuShare = wall > 0 ? (cpu(ru1) - cpu(ru0)) / wall : 0;
  double rate = wall > 0 ? st.received / wall : 0;
  // mb_per_sec counts payload in one direction, in units of 1e6 bytes: 100000 echoes of 1024 bytes
  // a second print as 102.40.
  std::printf("msgs_per_sec=%.0f mb_per_sec=%.2f client_cpu=%.0f%% errors=%llu\n", rate, rate * size / 1e6, cpuShare * 100,
              static_cast<unsigned long long>(st.errors));
  return st.errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ws_tool serve|client|load ...\n");
    return 2;
  }
  std::string mode = argv[1];
  // The mode word is left out by parse, so the first positional word is the URL for client and
  // load.
  Args a = parse(argc, argv);
  if (mode == "serve") return serve(a);
  if (mode == "client") return client(a);
  if (mode == "load") return load(a);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
