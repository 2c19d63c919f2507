/*
 * Sends in-memory requests through an Engine and checks the log records that the request-log and
 * recovery steps leave behind. Fixture wires a JSON logger to a sink that keeps its lines, run()
 * serves one request to its end, and records() parses the lines. Where both steps are used,
 * RequestLogStep comes first and so wraps RecoveryStep: a failure is logged by the inner step,
 * then the outer one logs the request with its final status. Tests rely on that order when they
 * index the records.
 */
#include <gtest/gtest.h>

#include <regex>

#include "agent/engine.hpp"
#include "agent/logging_steps.hpp"
#include "core/log/encoder.hpp"
#include "core/log/logger.hpp"
#include "http/testing.hpp"

using namespace kestrove;
using namespace kestrove::agent;

namespace {

// Stores a copy of each line, so it can be read after the logger's buffer is gone.
struct MemorySink : log::Sink {
  std::vector<std::string> lines;
  void write(std::string_view l) override { lines.emplace_back(l); }
};

struct Fixture {
  // Must stay above the logger: members are initialised in declaration order and the logger's
  // initialiser uses the sink.
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<log::Logger> lg = std::make_shared<log::Logger>(
      std::vector<log::Output>{{std::make_shared<log::JsonEncoder>(), sink, log::Level::Info}});
  Engine e;

  // Invalid JSON makes parse throw, which fails the test. Parsing also sorts the members by name,
  // so a test of their order has to read the raw lines.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    for (auto& l : sink->lines) out.push_back(nlohmann::json::parse(l));
    return out;
  }
};

std::unique_ptr<http::ResponseRecorder> run(Engine& e, std::string method, std::string target,
                                            std::function<void(http::Request&)> prep = {}) {
  auto w = std::make_unique<http::ResponseRecorder>();
  auto t = http::newTestRequest(std::move(method), std::move(target));
  // A fixed peer address gives the "ip" field a known value. The prep callback runs afterwards and
  // may override anything set here.
  t->req.remoteAddr = "192.0.2.7:4000";
  if (prep) prep(t->req);
  // Returns only when the handler chain has finished, so the recorder and the log are complete.
  // The request object has to live until then.
  http::runSync(e.serve(*w, t->req));
  return w;
}

// Kept out of line so that the function has its own stack frame, which the recovery test looks for
// by name.
[[gnu::noinline]] void failHere() {
  // The stack dump quotes this source line, trailing comment included. Changing its text means
  // changing the expected string in the recovery test.
  throw std::logic_error("handler broke");  // marker: failing line
}

}  // namespace

TEST(RequestLogStep, OneRecordWithFieldsInOrder) {
  Fixture f;
  f.e.Use({RequestLogStep(f.lg), RecoveryStep(true, f.lg)});
  f.e.GET("/ping", [](Context& c) -> asio::awaitable<void> {
    // Noting an error does not end the request: the handler goes on and the status is still 202.
    // Both errors appear in the one record, numbered from 01.
    c.Error("first problem");
    c.Error("second problem", "detail");
    co_await c.String(202, "ok");
  });
  // The forwarding header names another address, but the record must show the peer's, without its
  // port.
  run(f.e, "GET", "/ping?x=1", [](http::Request& r) { r.header.set("X-Forwarded-For", "10.0.0.9"); });
  auto recs = f.records();
  ASSERT_EQ(recs.size(), 1u);
  // Member order is checked on the raw line.
  std::string line = f.sink->lines[0];
  // In this raw string "\\n" matches a backslash and an "n", the way JSON writes a line break
  // inside a value. The last "\n" matches the real line break that ends the record.
  std::regex shape(R"(\{"level":"INFO","time":"[^"]+","caller":"agent/logging_steps\.cpp:\d+","msg":"HTTP请求",)"
                   R"("status":202,"method":"GET","path":"/ping\?x=1","ip":"192\.0\.2\.7","latency":[0-9.]+,)"
                   R"("error":"Error #01: first problem\\nError #02: second problem\\n     Meta: detail\\n"\}\n)");
  // regex_match has to cover the whole line, so a missing, extra or reordered member fails.
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(RequestLogStep, StatusOfUnmatchedAndAbortedRequests) {
  Fixture f;
  f.e.Use({RequestLogStep(f.lg), [](Context& c) -> asio::awaitable<void> {
             if (c.request.path == "/deny") {
               c.AbortWithStatus(403);
               // Returns without calling Next, and the handler that would have answered 200 must
               // have no effect on the logged status.
               co_return;
             }
             co_await c.Next();
           }});
  f.e.GET("/deny", [](Context& c) -> asio::awaitable<void> { co_await c.String(200, "never"); });
  run(f.e, "GET", "/nothing");
  run(f.e, "GET", "/deny");
  auto recs = f.records();
  ASSERT_EQ(recs.size(), 2u);
  // The steps run even when no route matches, so the miss is logged as well.
  EXPECT_EQ(recs[0]["status"], 404);
  EXPECT_EQ(recs[0]["path"], "/nothing");
  EXPECT_EQ(recs[1]["status"], 403);
  // Without errors the member is still present, as an empty text.
  EXPECT_EQ(recs[1]["error"], "");
}

TEST(RecoveryStep, FailureBecomes500WithMaskedDumpAndStack) {
  Fixture f;
  f.e.Use({RequestLogStep(f.lg), RecoveryStep(true, f.lg)});
  f.e.POST("/boom", [](Context& c) -> asio::awaitable<void> {
    c.writer.header().set("X-Partial", "1");
    failHere();
    co_return;
  });
  auto w = run(f.e, "POST", "/boom?q=1", [](http::Request& r) {
    // The three headers with credentials must come out as "*", while User-Agent shows that others
    // are kept in clear.
    r.header.set("Authorization", "Basic dXNlcjpwYXNz");
    r.header.set("Proxy-Authorization", "Basic cHJveHk6cHc=");
    r.header.set("Cookie", "session=s3cr3t");
    r.header.set("User-Agent", "unit");
    r.host = "agent.local";
  });
  EXPECT_EQ(w->code, 500);
  EXPECT_EQ(w->body, "");
  auto recs = f.records();
  ASSERT_EQ(recs.size(), 2u);
  // The failure is logged inside the request-log step, so it comes before the request's own
  // record.
  auto& err = recs[0];
  EXPECT_EQ(err["level"], "ERROR");
  EXPECT_EQ(err["msg"], "服务器内部错误");
  EXPECT_EQ(err["error"], "handler broke");
  // Host comes first and the other headers follow in order of name, not in the order they were set
  // above.
  EXPECT_EQ(err["request"],
            "POST /boom?q=1 HTTP/1.1\r\nHost: agent.local\r\nAuthorization: *\r\nCookie: *\r\n"
            "Proxy-Authorization: *\r\nUser-Agent: unit\r\n\r\n");
  std::string stack = err["stack"];
  {
    // The frame's path may be absolute or relative to the build directory; compare from "tests/".
    std::string file = __FILE__;
    // Keeps the part from the last "tests/" on, so that both path forms can be compared.
    file = file.substr(file.rfind("tests/"));
    auto at = stack.find(file + ":");
    ASSERT_NE(at, std::string::npos) << stack;
    EXPECT_TRUE(at == 0 || stack[at - 1] == '/') << stack;
    // No blank, tab or line break before the match means that this file is in the very first
    // entry: the stack starts at the throw, not in the recovery code.
    EXPECT_EQ(stack.substr(0, at).find_first_of(" \t\n"), std::string::npos) << stack;
  }
  EXPECT_NE(stack.find("\t(anonymous namespace)::failHere: throw std::logic_error(\"handler broke\");  // marker: failing line\n"),
            std::string::npos)
      << stack;
  EXPECT_EQ(recs[1]["status"], 500);
  // Searches every raw line, so a credential can't slip through in another field or in the
  // request's record.
  for (const auto& l : f.sink->lines) {
    EXPECT_EQ(l.find("dXNlcjpwYXNz"), std::string::npos);
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos);
  }
}

TEST(RecoveryStep, WithoutStackFlagNoStackField) {
  Fixture f;
  f.e.Use(RecoveryStep(false, f.lg));
  f.e.GET("/boom", [](Context&) -> asio::awaitable<void> {
    // An int is no std::exception and has no message, so the fixed text "unknown failure" is
    // logged.
    throw 42;
    // Never reached, but it makes the lambda a coroutine. Without it the body would be an ordinary
    // function that throws when called, before there is anything to await.
    co_return;
  });
  auto w = run(f.e, "GET", "/boom");
  EXPECT_EQ(w->code, 500);
  auto recs = f.records();
  // RequestLogStep is not installed here, so the failure is the only record.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_FALSE(recs[0].contains("stack"));
  EXPECT_EQ(recs[0]["error"], "unknown failure");
}

TEST(RecoveryStep, BrokenConnectionIsAWarningAndNoStatus) {
  // The choice depends on the error code: broken pipe and connection reset count as a closed
  // connection, from Boost or the standard library alike. The same words in a plain runtime_error
  // don't, nor does a timeout.
  struct Case {
    std::function<void()> fail;
    bool broken;
  } cases[] = {
      {[] { throw boost::system::system_error(boost::asio::error::broken_pipe, "write"); }, true},
      {[] { throw boost::system::system_error(boost::asio::error::connection_reset, "read"); }, true},
      {[] { throw std::system_error(std::make_error_code(std::errc::broken_pipe), "write"); }, true},
      {[] { throw std::runtime_error("write tcp: Broken Pipe"); }, false},  // not a system error
      {[] { throw boost::system::system_error(boost::asio::error::timed_out, "read"); }, false},
  };
  for (auto& c : cases) {
    // A new fixture for each case, so the log starts empty and the indexes below hold.
    Fixture f;
    f.e.Use({RequestLogStep(f.lg), RecoveryStep(true, f.lg)});
    auto fail = c.fail;
    f.e.GET("/x", [fail](Context&) -> asio::awaitable<void> {
      fail();
      co_return;
    });
    auto w = run(f.e, "GET", "/x");
    auto recs = f.records();
    ASSERT_EQ(recs.size(), 2u);
    if (c.broken) {
      // With the peer gone there is no one to answer, so no status may be written.
      EXPECT_FALSE(w->wroteHeader());
      EXPECT_EQ(recs[0]["level"], "WARN");
      EXPECT_EQ(recs[0]["msg"], "连接关闭错误");
      EXPECT_FALSE(recs[0].contains("stack"));
      // The failure is also added to the request's error list, which is why the request record
      // starts with "Error #01: ".
      EXPECT_EQ(std::string(recs[1]["error"]).rfind("Error #01: ", 0), 0u);
    } else {
      EXPECT_EQ(w->code, 500);
      EXPECT_EQ(recs[0]["msg"], "服务器内部错误");
    }
  }
}

TEST(RecoveryStep, OuterRecoveryCatchesWhatEscapes) {
  Engine e;
  // Recovery() gets no logger; only the status is checked.
  e.Use(Recovery());
  e.GET("/x", [](Context&) -> asio::awaitable<void> {
    throw std::runtime_error("escaped");
    co_return;
  });
  auto w = run(e, "GET", "/x");
  EXPECT_EQ(w->code, 500);
}
