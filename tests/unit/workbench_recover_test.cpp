#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <system_error>
#include <fstream>

#include "core/log/sink.hpp"
#include "http/request_dump.hpp"
#include "http/testing.hpp"
#include "workbench/handlers.hpp"
#include "workbench/logger.hpp"
#include "test_files.hpp"

using namespace kestrove;
using namespace kestrove::workbench;

namespace {
// Sends the workbench log to a temporary file and returns its path.
std::string captureLog() {
  // mkstemp overwrites the six X characters with the name it chose, so this has to be a writable
  // array and not a pointer to a literal.
  char path[] = "/tmp/wbrecover-XXXXXX";
  int fd = ::mkstemp(path);
  std::vector<std::shared_ptr<log::Sink>> sinks{std::make_shared<log::FdSink>(fd)};
  setLogger(std::make_shared<Logger>(LogLevel::Debug, std::move(sinks), std::vector<int>{fd}));
  return path;
}
std::string readAll(const std::string& p) { return testfiles::slurp(p); }
}  // namespace

TEST(WorkbenchRecover, DumpMasksCredentialsInAnyCase) {
  auto t = http::newTestRequest("POST", "/api/x?y=1");
  t->req.header.add("authorization", "Basic c2VjcmV0");
  t->req.header.add("Proxy-Authorization", "Basic cHJveHk=");
  t->req.header.add("Cookie", "session=abc");
  t->req.header.add("Accept", "*/*");
  std::string d = http::dumpRequest(t->req, {.framingAsRead = true});
  EXPECT_EQ(d,
            "POST /api/x?y=1 HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nAuthorization: *\r\nCookie: *\r\n"
            "Proxy-Authorization: *\r\n\r\n");
}

TEST(WorkbenchRecover, PanicsBecome500WithLogRecord) {
  struct Case {
    std::string type, err;
  } cases[] = {
      {"string", "测试字符串panic"},
      {"error", "测试错误panic"},
      {"", "默认测试panic"},
      {"array", "__n (which is 10) >= this->size() (which is 3)"},
      {"nil", "nil pointer dereference"},
  };
  // The type in the query tells handleTestPanic what to throw, and an empty one takes its default.
  // The text expected for "array" is the range message of libstdc++'s vector::at, so it depends on
  // that library.
  for (auto& c : cases) {
    std::string log = captureLog();
    auto h = recoverMiddleware(handleTestPanic);
    auto t = http::newTestRequest("GET", "/api/test-panic?type=" + c.type);
    t->req.header.add("AUTHORIZATION", "Bearer secret-token");
    http::ResponseRecorder w;
    http::runSync(h(w, t->req));
    EXPECT_EQ(w.code, 500);
    EXPECT_EQ(w.body, "Internal Server Error\n");
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    std::string text = readAll(log);
    EXPECT_NE(text.find("level=ERROR msg=panic_recover time="), std::string::npos) << text;
    EXPECT_NE(text.find(c.err), std::string::npos) << text;
    EXPECT_NE(text.find("Authorization: *"), std::string::npos);
    // The client sees just the fixed 500 text, and the token must not reach the log either, even
    // though its header name was sent in capitals.
    EXPECT_EQ(text.find("secret-token"), std::string::npos);
    EXPECT_NE(text.find(" stack=\""), std::string::npos) << text;
    ::unlink(log.c_str());
  }
}

// Both boost and std system errors count, and for std both the generic and the system category.
// The last two rows mention a broken pipe in words but carry no such code, so they are treated as
// ordinary failures.
TEST(WorkbenchRecover, DisconnectsAreToldByTheirErrorCode) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool disconnect;
  } cases[] = {
      {"asio broken pipe", [] { throw boost::system::system_error(boost::asio::error::broken_pipe); }, true},
      {"asio reset", [] { throw boost::system::system_error(boost::asio::error::connection_reset); }, true},
      {"std EPIPE", [] { throw std::system_error(EPIPE, std::generic_category(), "write"); }, true},
      {"std ECONNRESET", [] { throw std::system_error(ECONNRESET, std::system_category(), "write"); }, true},
      // Only the code counts, not words in a message.
      {"text only", [] { throw std::runtime_error("write: Broken pipe"); }, false},
      {"other code", [] { throw std::system_error(ENOSPC, std::generic_category(), "broken pipe"); }, false},
  };
  for (auto& c : cases) {
    std::string log = captureLog();
    auto raise = c.raise;
    auto h = recoverMiddleware([raise](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> {
      raise();
      // The co_return makes this lambda a coroutine, so the exception is thrown while the
      // middleware awaits it and not during the plain call that creates the awaitable.
      co_return;
    });
    auto t = http::newTestRequest("GET", "/x");
    http::ResponseRecorder w;
    http::runSync(h(w, t->req));
    std::string text = readAll(log);
    if (c.disconnect) {
      // Nobody is left to read an answer, so not even a status line may be written.
      EXPECT_FALSE(w.wroteHeader()) << c.name;
      EXPECT_NE(text.find("msg=disconnect_panic err="), std::string::npos) << c.name << text;
      EXPECT_EQ(text.find("panic_recover"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(w.code, 500) << c.name;
      EXPECT_NE(text.find("msg=panic_recover"), std::string::npos) << c.name << text;
    }
    ::unlink(log.c_str());
  }
}

// The handler has already promised 10 bytes, and the 500 text has 22, so the middleware must not
// write it under that header.
TEST(WorkbenchRecover, ResponseWithLengthIsLeftAlone) {
  captureLog();
  auto h = recoverMiddleware([](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> {
    w.header().set("Content-Length", "10");
    throw std::runtime_error("late");
    // Never reached, but without it the lambda would not be a coroutine and would throw before
    // returning an awaitable.
    co_return;
  });
  auto t = http::newTestRequest("GET", "/x");
  http::ResponseRecorder w;
  http::runSync(h(w, t->req));
  EXPECT_FALSE(w.wroteHeader());
}
