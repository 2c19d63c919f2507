/*
 * Runs the HTTP server on a real loopback port and checks what clients see on the wire. LiveServer
 * owns a loop, a server and the thread that runs them, so handlers run on that thread while the
 * test acts as the client; results shared between the two are atomics or go through a promise.
 * Ordinary cases send raw bytes with exchange and look at the collected reply. Clients that stall,
 * trickle or vanish use their own sockets, and those tests wait with time limits for the server to
 * give up.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "http/reply.hpp"
#include "http/server.hpp"

using namespace kestrove::http;
namespace asio = boost::asio;

namespace {

// Runs a server with one handler on its own loop thread.
struct LiveServer {
  // Declared before server and th because members are destroyed in reverse order: the server must
  // go before the loop it was built on.
  asio::io_context io;
  std::shared_ptr<Server> server;
  std::thread th;
  unsigned short port = 0;
  explicit LiveServer(Handler h, ServerOptions o = {}) {
    server = std::make_shared<Server>(io, std::move(h), o);
    error_code ec;
    // Port 0 lets the system pick a free port, and the real one is read back here. The socket
    // listens before the constructor returns, so a test can connect at once.
    port = server->listen("127.0.0.1:0", ec).port();
    EXPECT_FALSE(ec) << ec.message();
    // The server is started before the loop thread exists, so no other thread can touch it yet.
    server->start();
    th = std::thread([this] { io.run(); });
  }
  ~LiveServer() {
    // The server is used on the loop's thread, so closing is posted there and not called from the
    // test's thread.
    asio::post(io, [this] { server->close(); });
    asio::co_spawn(io, [this]() -> asio::awaitable<void> { co_await server->shutdown(std::chrono::milliseconds(10)); }, asio::detached);
    io.stop();
    // The join must finish before the members are destroyed: the thread still uses io and server
    // until then, and destroying a joinable std::thread ends the process.
    th.join();
  }
};

// Sends raw bytes, reads until the peer closes or timeout, returns all bytes read.
std::string exchange(unsigned short port, const std::string& data, bool halfClose = false, int waitMs = 500) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  error_code wec;  // the server may answer and close before it has read everything
  asio::write(s, asio::buffer(data), wec);
  // Closing only the sending side tells the server that no more input comes while the reply can
  // still be read.
  if (halfClose) s.shutdown(tcp::socket::shutdown_send, wec);
  struct timeval tv{0, waitMs * 1000};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    // Zero means the server closed the connection; a negative result is an error or a read that
    // timed out. Either way the bytes received so far are the result.
    if (n <= 0) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace

TEST(HttpServer, SmallResponseGetsContentLengthAndSniffedType) {
  LiveServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    co_await w.write("<html><body>hi " + r.path + "</body></html>");
  });
  auto out = exchange(srv.port, "GET /a%20b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << out;
  // 33 is 15 bytes before the path, 4 for the decoded "/a b" and 14 after it. The header can give
  // the length because the server has the whole small body before it sends the head.
  EXPECT_NE(out.find("Content-Length: 33\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("hi /a b</body>"), std::string::npos) << out;
}

TEST(HttpServer, LargeResponseIsChunked) {
  LiveServer srv([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.header().set("Content-Type", "text/plain");
    // 100 writes of 100 bytes make 10000 bytes, too many for the server to hold back until the
    // length is known, and the handler sets no Content-Length.
    for (int i = 0; i < 100; ++i) co_await w.write(std::string(100, 'a' + i % 26));
  });
  auto out = exchange(srv.port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("0\r\n\r\n")) << out.substr(out.size() - 20);
}

TEST(HttpServer, KeepAliveAndPipelining) {
  LiveServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> { co_await w.write(r.path); });
  // Both requests go out in one piece, so the second waits in the server's input while the first
  // is answered. Only the second asks to close, and the replies must come in request order.
  auto out = exchange(srv.port,
                      "GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto first = out.find("/one");
  auto second = out.find("/two");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second);
}

TEST(HttpServer, ChunkedRequestBodyIsDecoded) {
  LiveServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    error_code ec;
    auto body = co_await r.body->readAll(ec);
    co_await w.write("got:" + body + (ec ? " err" : ""));
  });
  auto out = exchange(srv.port,
                      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                      "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  // The chunks of 5 and 6 bytes are joined without their size lines, and the zero chunk ends the
  // body without an error.
  EXPECT_NE(out.find("got:hello world"), std::string::npos) << out;
}

TEST(HttpServer, BadRequestsAreRefusedWithoutCrash) {
  // The handler reads the body, so a broken chunked body reaches it as an error.
  LiveServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    error_code ec;
    co_await r.body->readAll(ec);
    if (ec) {
      co_await error(w, "bad body", 400);
      co_return;
    }
    co_await w.write("ok");
  });
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
  };
  for (auto c : cases) {
    // The half-close makes a request that stops too early end clearly. In the "ZZ" case the head
    // is valid, so the 400 comes from the handler's own error path; the other three fail in the
    // head.
    auto out = exchange(srv.port, c, true);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400")) << c << " -> " << out;
  }
  // Two MiB in one header field must exceed the limit on the head. The server can refuse it before
  // reading all of it, which is why exchange ignores write errors.
  std::string big = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n";
  auto out = exchange(srv.port, big, false, 2000);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 431")) << out.substr(0, 100);
  // Still serving.
  out = exchange(srv.port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("200 OK"), std::string::npos);
}

TEST(HttpServer, HeadSendsNoBody) {
  LiveServer srv([](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.write("hello"); });
  auto out = exchange(srv.port, "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The length is that of the body the handler wrote, but the reply must end at the blank line.
  EXPECT_NE(out.find("Content-Length: 5\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
}

TEST(HttpServer, ExpectContinueIsHonoured) {
  LiveServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    error_code ec;
    auto body = co_await r.body->readAll(ec);
    co_await w.write("len=" + std::to_string(body.size()));
  });
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port));
  asio::write(s, asio::buffer(std::string("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n")));
  char buf[256];
  auto n = s.read_some(asio::buffer(buf));
  // The handler can't finish before the three body bytes arrive, and they are sent only after this
  // check, so the first read can hold nothing but the interim answer.
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(s, asio::buffer(std::string("abc")));
  std::string out;
  error_code ec;
  for (;;) {
    n = s.read_some(asio::buffer(buf), ec);
    // The request asked for Connection: close, so the end of the stream marks the end of the
    // response.
    if (ec) break;
    out.append(buf, n);
  }
  EXPECT_NE(out.find("len=3"), std::string::npos) << out;
}

TEST(HttpServer, HijackHandsOverBufferedBytes) {
  LiveServer srv([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    error_code ec;
    auto h = co_await w.hijack(ec);
    if (ec) co_return;
    // EXTRA is sent together with the head, so the server may already have read it. Those bytes
    // have to be passed on in buffered, or the new owner of the stream would miss them.
    std::string msg = "raw:" + h.buffered;
    co_await h.stream->write(asio::buffer(msg), ec);
    h.stream->close();
  });
  auto out = exchange(srv.port, "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\nEXTRA", true);
  // An exact match also shows that the server adds no status line or headers of its own after a
  // hijack.
  EXPECT_EQ(out, "raw:EXTRA");
}

TEST(HttpServer, ClientDisconnectCancelsRequest) {
  std::atomic<bool> cancelled{false};
  LiveServer srv([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(10));
    error_code ec;
    co_await t.async_wait(asio::bind_cancellation_slot(r.cancelSlot(), asio::redirect_error(asio::use_awaitable, ec)));
    // A cancelled wait ends with operation_aborted, while a timer that runs out leaves ec clear,
    // so the flag is set only by the cancellation.
    cancelled = ec == asio::error::operation_aborted;
  });
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port));
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    // This gives the handler time to start its wait; the socket then closes as it goes out of
    // scope. The loop below waits about two seconds at most, well under the ten-second timer.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = 0; i < 100 && !cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(cancelled);
}

TEST(HttpServer, ClientGoneBeforeItsHandlerStartsStillCancelsTheHandlersWait) {
  // The request and the client's end are both there before the server reads at all (its loop
  // is held until the client is done), so the end is seen before the handler starts. The
  // handler's first wait bound to the cancellation still ends at once.
  for (bool fullClose : {true, false}) {
    SCOPED_TRACE(fullClose ? "closed" : "half-closed");
    std::atomic<int> cancelled{0};
    LiveServer srv([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
      error_code ec;
      co_await t.async_wait(asio::bind_cancellation_slot(r.cancelSlot(), asio::redirect_error(asio::use_awaitable, ec)));
      if (ec == asio::error::operation_aborted) ++cancelled;
    });
    std::promise<void> clientDone;
    // Holds the loop thread until clientDone is set. The client can still connect and send
    // meanwhile, because the system completes connections to a listening socket without an accept.
    asio::post(srv.io, [f = clientDone.get_future().share()] { f.wait(); });
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port));
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    if (fullClose) s.close();
    else s.shutdown(tcp::socket::shutdown_send);
    clientDone.set_value();
    // About five seconds at most, so the thirty-second timer can't end the handler's wait in time
    // to be mistaken for a cancellation.
    for (int i = 0; i < 250 && cancelled == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(cancelled, 1);
  }
}

TEST(HttpServer, HandlerExceptionGives500AndServerContinues) {
  LiveServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // Thrown before anything is written, so the status line can still be a 500.
    if (r.path == "/boom") throw std::runtime_error("boom");
    co_await w.write("fine");
  });
  auto out = exchange(srv.port, "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 500")) << out;
  out = exchange(srv.port, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("fine"), std::string::npos);
}

namespace {

// A raw client socket with a bounded wait on every call, for peers that misbehave on purpose.
struct RawClient {
  asio::io_context io;
  tcp::socket s{io};
  explicit RawClient(unsigned short port, int sndbuf = 0, int rcvbuf = 0) {
    // Opened separately from connect because the buffer sizes must be set in between: the receive
    // buffer influences the window scaling agreed when the connection is made. A size of 0 keeps
    // the system's default.
    s.open(tcp::v4());
    if (sndbuf) s.set_option(asio::socket_base::send_buffer_size(sndbuf));
    if (rcvbuf) s.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    struct timeval tv{0, 100 * 1000};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  // Bytes sent, or -1 once the server has closed (reset) the connection.
  ssize_t send(std::string_view data) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would
    // kill the test process. A send that times out returns 0, so callers can tell a full buffer
    // from a lost connection.
    auto n = ::send(s.native_handle(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    return n;
  }
  // Reads what is there (up to 100 ms); false once the server's end has arrived.
  bool read(std::string& out) {
    char buf[65536];
    auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    // A timeout counts as still open, so true doesn't mean that bytes were added to out.
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }
};

// The server's connection count, read on its loop.
std::size_t activeConnections(LiveServer& srv) {
  std::promise<std::size_t> p;
  auto f = p.get_future();
  // Capturing p by reference works because get() keeps this function from returning until the
  // value is set. It needs a running loop, and would wait forever on the loop's own thread.
  asio::post(srv.io, [&] { p.set_value(srv.server->activeConnections()); });
  return f.get();
}

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds timeout) {
  // The condition is tested before the time, so even a zero timeout checks it once.
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!p()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

TEST(HttpServer, ResponseHeaderValuesNeverCarryControlBytes) {
  // Request text in a header value: nothing in it may end the field or start another.
  LiveServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.header().set("X-Echo", r.query().get("v"));
    co_await w.write("ok");
  });
  struct Case {
    const char* query;
    std::string_view line;
  } cases[] = {
      {"a%00b", std::string_view("X-Echo: a b\r\n")},
      {"%00%00", std::string_view("X-Echo:   \r\n")},
      {"a%0D%0AX-Injected:%201", std::string_view("X-Echo: a  X-Injected: 1\r\n")},
      {"a%0Ab%00%0Dc", std::string_view("X-Echo: a b  c\r\n")},
  };
  for (auto& c : cases) {
    auto out = exchange(srv.port, std::string("GET /?v=") + c.query + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false);
    // The extra 2 keeps the line break of the last header, so a expected line that ends in CR LF
    // also matches in last place.
    auto head = out.substr(0, out.find("\r\n\r\n") + 2);
    // Each control byte becomes one space: CR LF turns into two, so "X-Injected: 1" stays inside
    // the value of X-Echo and starts no line.
    EXPECT_NE(head.find(c.line), std::string::npos) << c.query << " -> " << head;
    EXPECT_EQ(head.find('\0'), std::string::npos) << c.query;
    EXPECT_EQ(head.find("\nX-Injected"), std::string::npos) << c.query;
  }
}

TEST(HttpServer, ResponseToAClientThatStopsReadingIsAbandoned) {
  ServerOptions o;
  o.writeTimeout = std::chrono::milliseconds(300);
  // These are declared before srv because the handler refers to them: srv is destroyed first, and
  // its destructor joins the loop thread.
  std::atomic<int> outcome{0};  // 1: every write went through, 2: a write failed
  std::atomic<std::size_t> taken{0};
  LiveServer srv([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    std::string piece(1 << 20, 'x');
    error_code ec;
    // The handler offers up to 512 MiB, far more than the socket buffers can take, so with a
    // reader that never reads it must meet a write error.
    for (int i = 0; i < 512 && !ec; ++i) {
      ec = co_await w.write(piece);
      if (!ec) taken += piece.size();
    }
    outcome = ec ? 2 : 1;
  }, o);
  RawClient c(srv.port, 0, 64 << 10);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client reads nothing: the handler's write fails soon after the buffers are full.
  ASSERT_TRUE(eventually([&] { return outcome != 0; }, std::chrono::seconds(10))) << taken << " bytes taken";
  EXPECT_EQ(outcome, 2);
  // Fewer than 64 MiB may be accepted before that error; a higher count would mean the server
  // queues the response in memory instead of making the handler wait.
  EXPECT_LT(taken.load(), std::size_t(64) << 20);
  EXPECT_TRUE(eventually([&] { return activeConnections(srv) == 0; }, std::chrono::seconds(5)));
}

TEST(HttpServer, SlowReaderGetsTheWholeResponse) {
  // The write deadline is about progress: a transfer that keeps moving may take far longer.
  ServerOptions o;
  o.writeTimeout = std::chrono::milliseconds(1000);
  constexpr std::size_t kSize = 8 << 20;
  LiveServer srv([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.header().set("Content-Length", std::to_string(kSize));
    std::string body(kSize, 'y');
    // The body goes out in a single write, so a deadline on the call as a whole could cut off a
    // transfer that is still moving.
    co_await w.write(body);
  }, o);
  RawClient c(srv.port, 0, 64 << 10);
  c.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string out;
  auto start = std::chrono::steady_clock::now();
  while (c.read(out)) std::this_thread::sleep_for(std::chrono::milliseconds(15));
  auto took = std::chrono::steady_clock::now() - start;
  auto body = out.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(out.size() - body - 4, kSize);
  // Each read takes at most 64 KiB, so 8 MiB needs at least 128 reads with a 15 ms pause after
  // each. That is about 1.9 seconds against a deadline of one.
  EXPECT_GT(took, o.writeTimeout) << "the reader was meant to be slower than the deadline";
}

TEST(HttpServer, UnreadBodyIsDrainedWithinBounds) {
  // The handler answers without reading the body; what is left is read and dropped only up to
  // a size and a time, then the connection closes.
  ServerOptions o;
  o.drainTimeout = std::chrono::milliseconds(300);
  LiveServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> { co_await w.write("answer " + r.path); }, o);

  {
    // A small unread body: dropped, and the connection serves the next request.
    auto out = exchange(srv.port, "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'b') +
                                      "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                        false);
    EXPECT_NE(out.find("answer /a"), std::string::npos) << out;
    // The second answer depends on exactly 1000 bytes being dropped: one more or fewer, and the
    // next request line would be read from the wrong place.
    EXPECT_NE(out.find("answer /b"), std::string::npos) << out;
  }
  {
    // A large body sent as fast as possible: the server stops taking it after its bounds.
    RawClient c(srv.port, 256 << 10);
    constexpr std::size_t kBody = 256 << 20;
    c.send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
    std::string out;
    // The answer must arrive while the body is still unsent. Twenty reads of up to 100 ms allow
    // about two seconds for it.
    for (int i = 0; i < 20 && out.find("answer /big") == std::string::npos; ++i) c.read(out);
    EXPECT_NE(out.find("answer /big"), std::string::npos) << out.substr(0, 200);
    std::string chunk(64 << 10, 'b');
    std::size_t sent = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sent < kBody && std::chrono::steady_clock::now() < until) {
      auto n = c.send(chunk);
      if (n < 0) break;  // reset by the server
      sent += static_cast<std::size_t>(n);
    }
    // The count includes bytes that are only in socket buffers, so the bound is loose, but it is
    // still an eighth of the 256 MiB announced.
    EXPECT_LT(sent, std::size_t(32) << 20) << "the server kept reading an unread body";
  }
  {
    // A body that trickles in: the connection closes once the drain time is up.
    RawClient c(srv.port);
    c.send("POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
    std::string out;
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // A round sends 100 bytes and then waits up to 100 ms for input, so the announced 1000000
    // bytes would take many minutes. A close within three seconds therefore comes from the 300 ms
    // drain limit and not from the end of the body.
    while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(6))
      closed = c.send(std::string(100, 'b')) < 0 || !c.read(out);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_NE(out.find("answer /slow"), std::string::npos) << out;
  }
}
