// The manager's operations on real listeners: start, stop, restart, reload, status, port checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "mock/manager.hpp"
#include "test_files.hpp"

using namespace kestrove;
using namespace kestrove::mock;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testfiles::perTestDir("mock_mgr_");
    fs::create_directories(dir);
    path = (dir / "mock.json").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Port 0 lets the system choose. The acceptor closes on return, which is what lets the manager
  // bind the number afterwards.
  static int freePort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }
  // Joins one listen entry per port, so {8080, 8081} gives two entries with a comma between them.
  // The body is pasted in unescaped and must hold no quotes or backslashes.
  static std::string config(std::vector<int> ports, const std::string& body = "hello") {
    std::string listen;
    for (int p : ports) listen += std::string(listen.empty() ? "" : ",") + R"({"host": "127.0.0.1", "port": )" + std::to_string(p) + "}";
    return R"({"listen": [)" + listen + R"(], "routes": [{"path": "/", "responses": [{"body": ")" + body + R"("}]}]})";
  }
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and
  // closed before the manager reads it. Binary mode keeps line ends as they are, which the
  // verbatim comparisons need.
  void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::string read() { return testfiles::slurp(path); }

  // Runs a coroutine body on a fresh loop with a manager.
  template <class F>
  void run(F f) {
    // The loop is declared before the manager so that it is destroyed after it.
    asio::io_context io;
    auto mgr = std::make_shared<AppManager>(io, path);
    std::exception_ptr ep;
    // A coroutine lambda reaches its captures through the closure object, so f has to outlive the
    // coroutine. As a parameter of run() it lasts until io.run() has returned.
    asio::co_spawn(io, f(mgr), [&](std::exception_ptr e) { ep = e; });
    // Returns only when no work is left on the loop, so a test that started listeners has to stop
    // them before its coroutine ends.
    io.run();
    // The completion handler only stores the exception; throwing it here makes the test fail
    // instead of passing silently.
    if (ep) std::rethrow_exception(ep);
  }

  // Fetches "/" and returns the text after the blank line, or everything received when there is
  // none. A refused connection comes back as "connect failed", which the tests use to see that a
  // port is closed.
  static asio::awaitable<std::string> get(int port) {
    tcp::socket s(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return "connect failed";
    // Asking for the connection to be closed is what ends the read loop below, as no content
    // length is looked at.
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(req), asio::use_awaitable);
    std::string out;
    char buf[4096];
    for (;;) {
      std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      out.append(buf, n);
      if (ec) break;
    }
    auto p = out.find("\r\n\r\n");
    co_return p == std::string::npos ? out : out.substr(p + 4);
  }

  fs::path dir;
  std::string path;
};

TEST_F(ManagerTest, MissingFileReadsAsEmptyConfiguration) {
  run([&](std::shared_ptr<AppManager> m) -> asio::awaitable<void> {
    auto st = co_await m->status();
    EXPECT_TRUE(st);
    EXPECT_EQ(st->config, "{}");
    EXPECT_FALSE(st->running);
    // The empty configuration names no listeners, so the start fails with a message of its own and
    // does not report success with nothing bound.
    auto r = co_await m->start();
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().text, "没有可用的监听配置");
    }
  });
  // Neither status nor a failed start creates the file.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ManagerTest, StartStopRestartAndStartTwice) {
  int port = freePort();
  write(config({port}));
  run([&](std::shared_ptr<AppManager> m) -> asio::awaitable<void> {
    auto r = co_await m->start();
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    EXPECT_EQ(co_await get(port), "hello");
    // The second start is refused while the first listener is still up.
    r = co_await m->start();
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().text, "servers already running");
    }
    // The file is read once: later edits are not picked up by a restart.
    write(config({port}, "edited"));
    // The same port is bound again, so the restart has to release it first.
    r = co_await m->restart();
    EXPECT_TRUE(r);
    EXPECT_EQ(co_await get(port), "hello");
    EXPECT_TRUE((co_await m->stop()).has_value());
    EXPECT_EQ(co_await get(port), "connect failed");
    EXPECT_FALSE((co_await m->status())->running);
    // Stopping a stopped manager succeeds as well.
    EXPECT_TRUE((co_await m->stop()).has_value());
  });
}

TEST_F(ManagerTest, ReloadSavesVerbatimKeepsOwnPortsAndRefusesBadText) {
  int port = freePort();
  write(config({port}));
  run([&](std::shared_ptr<AppManager> m) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await m->start()).has_value());
    // The uneven indentation and swapped key order would be lost if the document were parsed and
    // written out again, so equality below proves that the bytes are kept.
    std::string next = "{\n    \"routes\": [{\"path\": \"/\", \"responses\": [{\"body\": \"two\"}]}],\n  \"listen\": [{\"port\": " +
                       std::to_string(port) + ", \"host\": \"127.0.0.1\"}]\n}";
    // The new text names the port the manager itself is listening on, so the busy check must not
    // count its own listeners.
    auto r = co_await m->reload(next);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    EXPECT_EQ(read(), next);
    EXPECT_EQ(co_await get(port), "two");
    EXPECT_EQ((co_await m->status())->config, next);
    // A refused document changes nothing: file, text and listeners stay.
    std::string bad = R"({"listen": [{"port": 80.5}]})";
    // 80.5 is valid JSON but not a whole number, so the refusal comes from the configuration check
    // and not from the JSON syntax.
    r = co_await m->reload(bad);
    EXPECT_FALSE(r);
    EXPECT_EQ(read(), next);
    EXPECT_EQ(co_await get(port), "two");
    std::string empty;
    r = co_await m->reload(empty);
    EXPECT_FALSE(r);
    co_await m->stop();
  });
}

TEST_F(ManagerTest, ReloadRefusesBusyPortsAndAFailedStartKeepsThePreviousText) {
  int port = freePort();
  write(config({port}));
  asio::io_context other;
  // Holds its port for the whole test without ever accepting. It lives outside run(), on a loop
  // that is never run.
  tcp::acceptor busy(other, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int busyPort = busy.local_endpoint().port();
  run([&](std::shared_ptr<AppManager> m) -> asio::awaitable<void> {
    EXPECT_TRUE((co_await m->start()).has_value());
    std::string before = read();
    std::string busyText = config({busyPort});
    auto r = co_await m->reload(busyText);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().text, "端口被占用: " + std::to_string(busyPort));
    }
    // The port check comes before the write and before the stop, so a busy port leaves the file
    // and the old listener as they were.
    EXPECT_EQ(read(), before);
    EXPECT_EQ(co_await get(port), "hello");
    // No listeners: saved, stopped, the start fails and the held text stays the old one.
    std::string noListen = R"({"routes": []})";
    // This text passes the checks, so the file is written and the old listeners are stopped before
    // the start fails.
    r = co_await m->reload(noListen);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().text, "没有可用的监听配置");
    }
    EXPECT_EQ(read(), R"({"routes": []})");
    auto st = co_await m->status();
    EXPECT_FALSE(st->running);
    EXPECT_EQ(st->config, before);
    // File and held text now differ. The restart works from the held text, so the old port answers
    // again.
    EXPECT_TRUE((co_await m->restart()).has_value());
    EXPECT_EQ(co_await get(port), "hello");
    co_await m->stop();
  });
}

TEST_F(ManagerTest, PartialOccupancyAndPortZero) {
  asio::io_context other;
  tcp::acceptor busy(other, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int busyPort = busy.local_endpoint().port();
  write(config({busyPort, 0}));
  run([&](std::shared_ptr<AppManager> m) -> asio::awaitable<void> {
    // One of the two addresses is taken, yet the start succeeds with the one that could be bound.
    auto r = co_await m->start();
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    auto eps = m->boundEndpoints();
    EXPECT_EQ(eps.size(), 1u);
    if (!eps.empty()) {
      // The configuration says 0; the endpoint reports the port the system really gave.
      EXPECT_NE(eps[0].port(), 0);
      EXPECT_EQ(co_await get(eps[0].port()), "hello");
    }
    EXPECT_TRUE((co_await m->status())->running);
    co_await m->stop();
  });
}

TEST_F(ManagerTest, StopWaitsForBusyRequestsOnlyUntilTheDeadline) {
  int port = freePort();
  write(R"({"listen": [{"host": "127.0.0.1", "port": )" + std::to_string(port) +
        R"(}], "routes": [{"path": "/", "responses": [{"delay_ms": 1500, "body": "late"}]}]})");
  run([&](std::shared_ptr<AppManager> m) -> asio::awaitable<void> {
    // The request needs 1500 ms and is about 200 ms old when stop() is called, so some 1300 ms
    // remain. With a 300 ms deadline stop() returns well under the one second checked below.
    m->stopDeadline = std::chrono::milliseconds(300);
    EXPECT_TRUE((co_await m->start()).has_value());
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::string> late;
    // The handler writes to a local by reference, so this coroutine must not end before the answer
    // has arrived; the polling loop below sees to that.
    asio::co_spawn(ex, get(port), [&late](std::exception_ptr, std::string body) { late = std::move(body); });
    asio::steady_timer t(ex, std::chrono::milliseconds(200));
    co_await t.async_wait(asio::use_awaitable);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE((co_await m->stop()).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_FALSE((co_await m->status())->running);
    // Past the deadline the busy request is left to finish, not cut.
    EXPECT_FALSE(late);
    EXPECT_EQ(m->drainingServers(), 1u);
    while (!late) {
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(*late, "late");
    // The draining server kept its connection, not its listening port.
    EXPECT_EQ(co_await get(port), "connect failed");
  });
}

// A reload while requests run: the new listener serves at once, on the same port, while the
// old one's busy requests finish with the old answers.
TEST_F(ManagerTest, ReloadLetsBusyRequestsFinishWhileTheNewListenerServes) {
  int port = freePort();
  auto conf = [&](const std::string& body, int delayMs) {
    return R"({"listen": [{"host": "127.0.0.1", "port": )" + std::to_string(port) +
           R"(}], "routes": [{"path": "/", "responses": [{"delay_ms": )" + std::to_string(delayMs) + R"(, "body": ")" + body + R"("}]}]})";
  };
  write(conf("old", 1500));
  run([&](std::shared_ptr<AppManager> m) -> asio::awaitable<void> {
    m->stopDeadline = std::chrono::milliseconds(200);
    EXPECT_TRUE((co_await m->start()).has_value());
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> old;
    for (int i = 0; i < 2; ++i)
      asio::co_spawn(ex, get(port), [&old](std::exception_ptr, std::string body) { old.push_back(std::move(body)); });
    asio::steady_timer t(ex, std::chrono::milliseconds(200));
    co_await t.async_wait(asio::use_awaitable);
    // The temporary text lives until the whole co_await expression is done, so it outlasts each
    // suspension inside reload().
    auto r = co_await m->reload(conf("new", 0));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    EXPECT_EQ(co_await get(port), "new");
    // Reload takes about the 200 ms deadline, which puts this point near 400 ms, long before the
    // old answers are due at 1500 ms.
    EXPECT_TRUE(old.empty());
    while (old.size() < 2) {
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(old, (std::vector<std::string>{"old", "old"}));
    // Clients may have their answers before the server has finished its bookkeeping, so the count
    // is polled instead of checked once.
    while (m->drainingServers() > 0) {
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(co_await get(port), "new");
    co_await m->stop();
  });
}

// An empty host is accepted, an IPv6 address without brackets is not, and 70000 lies above the
// highest port, 65535.
TEST(CheckPortAvailable, Table) {
  EXPECT_TRUE(checkPortAvailable("127.0.0.1:0"));
  EXPECT_TRUE(checkPortAvailable(":0"));
  EXPECT_FALSE(checkPortAvailable("::1:0"));
  EXPECT_FALSE(checkPortAvailable("127.0.0.1:70000"));
  asio::io_context io;
  tcp::acceptor busy(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto r = checkPortAvailable("127.0.0.1:" + std::to_string(busy.local_endpoint().port()));
  EXPECT_FALSE(r);
}

}  // namespace
