#include <gtest/gtest.h>

#include <thread>

#include "http/reply.hpp"
#include "http/server.hpp"

using namespace kestrove::http;
namespace asio = boost::asio;

namespace {

// Runs a server with one handler on its own loop thread.
struct LiveServer {
  asio::io_context io;
  std::shared_ptr<Server> server;
  std::thread th;
  unsigned short port = 0;
  explicit LiveServer(Handler h, ServerOptions o = {}) {
    server = std::make_shared<Server>(io, std::move(h), o);
    error_code ec;
    port = server->listen("127.0.0.1:0", ec).port();
    EXPECT_FALSE(ec) << ec.message();
    server->start();
    th = std::thread([this] { io.run(); });
  }
  ~LiveServer() {
    asio::post(io, [this] { server->close(); });
    asio::co_spawn(io, [this]() -> asio::awaitable<void> { co_await server->shutdown(std::chrono::milliseconds(10)); }, asio::detached);
    io.stop();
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
  if (halfClose) s.shutdown(tcp::socket::shutdown_send, wec);
  struct timeval tv{0, waitMs * 1000};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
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
  EXPECT_NE(out.find("Content-Length: 33\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("hi /a b</body>"), std::string::npos) << out;
}

TEST(HttpServer, LargeResponseIsChunked) {
  LiveServer srv([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.header().set("Content-Type", "text/plain");
    for (int i = 0; i < 100; ++i) co_await w.write(std::string(100, 'a' + i % 26));
  });
  auto out = exchange(srv.port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("0\r\n\r\n")) << out.substr(out.size() - 20);
}

TEST(HttpServer, KeepAliveAndPipelining) {
  LiveServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> { co_await w.write(r.path); });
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
    auto out = exchange(srv.port, c, true);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400")) << c << " -> " << out;
  }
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
  EXPECT_EQ(std::string(buf, n), "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(s, asio::buffer(std::string("abc")));
  std::string out;
  error_code ec;
  for (;;) {
    n = s.read_some(asio::buffer(buf), ec);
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
    std::string msg = "raw:" + h.buffered;
    co_await h.stream->write(asio::buffer(msg), ec);
    h.stream->close();
  });
  auto out = exchange(srv.port, "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\nEXTRA", true);
  EXPECT_EQ(out, "raw:EXTRA");
}

TEST(HttpServer, ClientDisconnectCancelsRequest) {
  std::atomic<bool> cancelled{false};
  LiveServer srv([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(10));
    error_code ec;
    co_await t.async_wait(asio::bind_cancellation_slot(r.cancelSlot(), asio::redirect_error(asio::use_awaitable, ec)));
    cancelled = ec == asio::error::operation_aborted;
  });
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port));
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (int i = 0; i < 100 && !cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(cancelled);
}

TEST(HttpServer, HandlerExceptionGives500AndServerContinues) {
  LiveServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/boom") throw std::runtime_error("boom");
    co_await w.write("fine");
  });
  auto out = exchange(srv.port, "GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 500")) << out;
  out = exchange(srv.port, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("fine"), std::string::npos);
}
