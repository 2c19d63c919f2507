// SSE streams and the checks of WebSocket "await" steps, through the mock route table
// with in-memory requests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "http/testing.hpp"
#include "mock/build_router.hpp"
#include "mock/streams.hpp"

using namespace kestrove;
using namespace kestrove::mock;

namespace {

// Plays SSE routes in memory and checks what the client would receive. routerFor turns a JSON list
// into a route table, and serve sends one request through it and records status, body and headers.
// Streams that repeat go through runUntilClientLeaves, which raises the client's cancellation
// while the handler is still running. The last test calls awaitMatches directly, without a router.
struct Answer {
  int code;
  std::string body;
  http::Headers headers;
};

// The prepare hook runs on the finished request before the router sees it. runSync returns once
// the handler has ended, so a repeating stream that really plays must not be served this way.
Answer serve(const mux::Router& router, std::string method, std::string target, std::string body = "",
             std::function<void(http::Request&)> prepare = nullptr) {
  auto t = http::newTestRequest(std::move(method), std::move(target), std::move(body));
  if (prepare) prepare(t->req);
  http::ResponseRecorder w;
  http::runSync(router.ServeHTTP(w, t->req));
  return {w.code, w.body, w.headers};
}

// ASSERT cannot be used in a function that returns a value, so a document that does not parse is
// recorded as a failure and the test goes on with an empty configuration.
std::shared_ptr<mux::Router> routerFor(std::string_view sse) {
  std::string doc = R"({"sse": )" + std::string(sse) + "}";
  auto cfg = parseMockConfig(doc);
  EXPECT_TRUE(cfg) << doc;
  return BuildRouter(cfg ? *cfg : MockConfig{});
}

TEST(SseStream, WritesEventsFieldByFieldAndEnds) {
  // Placeholders are filled in for the data only: the id goes out as written, while {{query.x}} in
  // the data becomes 7. The negative retry is left out, and fields an event does not set produce
  // no line.
  auto router = routerFor(R"([{"path": "/ev", "events": [
      {"id": "1", "event": "tick", "retry": 3000, "data": "a"},
      {"data": "b"},
      {"id": "{{query.x}}", "retry": -5, "data": "line1\nline2 {{query.x}}"}]}])");
  auto a = serve(*router, "GET", "/ev?x=7");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body,
            "id: 1\nevent: tick\nretry: 3000\ndata: a\n\n"
            "data: b\n\n"
            "id: {{query.x}}\ndata: line1\nline2 7\n\n");
  EXPECT_EQ(a.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-cache");
}

TEST(SseStream, VariablesReachTheData) {
  auto router = routerFor(R"([
      {"path": "/q/{id}", "events": [{"data": "{{param.id}} {{query.name}} {{header.X-Who}} {{id}}"}]},
      {"path": "/typed", "events": [{"data": "{{@int:query.n}}"}, {"data": "{{@bool:query.f}}"}]},
      {"path": "/body", "method": "post", "events": [{"data": "{{body.user}} {{body.n}} {{body.obj}}"}]},
      {"path": "/get-body", "events": [{"data": "{{body.user}}"}]}])");
  struct Case {
    const char *method, *target, *body, *want;
  };
  // Converted values are written in their plain form: 007 as an int gives 7 and T as a bool gives
  // true. Objects print with sorted keys, so "b" before "a" in the request still gives map[a:[1 x]
  // b:1]. Body variables exist for the POST route but not for the GET one, and a body that is not
  // JSON leaves its placeholders standing.
  const Case cases[] = {
      // The bare path variable is for WebSocket scripts only.
      {"GET", "/q/9?name=bob", "", "data: 9 bob hdr {{id}}\n\n"},
      {"GET", "/typed?n=007&f=T", "", "data: 7\n\ndata: true\n\n"},
      // A typed placeholder that does not convert stays as written.
      {"GET", "/typed?n=x&f=1", "", "data: {{@int:query.n}}\n\ndata: true\n\n"},
      {"POST", "/body", R"({"user": "al", "n": 2500000, "obj": {"b": 1, "a": [1, "x"]}})",
       "data: al 2.5e+06 map[a:[1 x] b:1]\n\n"},
      {"POST", "/body", "not json", "data: {{body.user}} {{body.n}} {{body.obj}}\n\n"},
      {"GET", "/get-body", R"({"user": "al"})", "data: {{body.user}}\n\n"},
  };
  for (const auto& c : cases) {
    auto a = serve(*router, c.method, c.target, c.body, [](http::Request& r) { r.header.set("X-Who", "hdr"); });
    EXPECT_EQ(a.code, 200) << c.target;
    EXPECT_EQ(a.body, c.want) << c.target;
  }
}

TEST(SseStream, MatchMethodHeadersStatusAndCookies) {
  // The method is trimmed and compared without regard to case, so " post " accepts POST. Header
  // and cookie values take the same placeholders as the data.
  auto router = routerFor(R"([{"path": "/m", "method": " post ",
      "match": {"body": {"user": "^al$"}, "query": {"k": "1"}},
      "headers": {"Content-Type": "text/plain; who={{body.user}}", "X-N": "{{@int:query.k}}"},
      "status": 201,
      "cookies": [{"name": "sid", "value": "{{query.k}}-{{body.user}}", "path": "/m"}],
      "events": [{"data": "ok"}]}])");
  auto a = serve(*router, "POST", "/m?k=1", R"({"user": "al"})");
  EXPECT_EQ(a.code, 201);
  EXPECT_EQ(a.body, "data: ok\n\n");
  // The configured type replaces text/event-stream, while the default Cache-Control, which the
  // configuration does not name, stays.
  EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; who=al");
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(a.headers.get("X-N"), "1");
  EXPECT_EQ(a.headers.get("Set-Cookie"), "sid=1-al; Path=/m");

  struct Case {
    const char *method, *target, *body;
    int code;
  };
  // A failed condition on the body or the query answers 404, a wrong method 405. The third case
  // has no body, so its user is missing and the pattern "^al$" cannot be found.
  const Case refused[] = {
      {"POST", "/m?k=1", R"({"user": "bob"})", 404},
      {"POST", "/m?k=2", R"({"user": "al"})", 404},
      {"POST", "/m?k=1", "", 404},
      {"GET", "/m?k=1", "", 405},
  };
  for (const auto& c : refused) {
    auto r = serve(*router, c.method, c.target, c.body);
    EXPECT_EQ(r.code, c.code) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, "") << c.target;
    // An empty type shows that the stream headers are not set on a refused request.
    EXPECT_EQ(r.headers.get("Content-Type"), "") << c.target;
  }
}

TEST(SseStream, AnyMethodAcceptsEveryMethod) {
  auto router = routerFor(R"([{"path": "/any", "method": "ANY", "events": [{"data": "{{body.v}}"}]}])");
  EXPECT_EQ(serve(*router, "PUT", "/any", R"({"v": true})").body, "data: true\n\n");
  // The route accepts DELETE, but the body is not read into variables for it as it is for PUT, so
  // the placeholder stays.
  EXPECT_EQ(serve(*router, "DELETE", "/any", R"({"v": true})").body, "data: {{body.v}}\n\n");
}

// Runs a request against the router and raises the client's cancellation after `after`;
// returns how long the handler ran.
std::chrono::milliseconds runUntilClientLeaves(const mux::Router& router, std::string target,
                                               std::chrono::milliseconds after, std::string& body) {
  auto t = http::newTestRequest("GET", std::move(target));
  http::ResponseRecorder w;
  auto start = std::chrono::steady_clock::now();
  boost::asio::io_context io;
  boost::asio::steady_timer leave(io, after);
  // The error code is ignored, so this also runs when the timer is cancelled after the stream has
  // ended. The request is declared before the loop and is still alive then.
  leave.async_wait([&](boost::system::error_code) {
    t->req.raiseCancel();
  });
  std::chrono::steady_clock::time_point ended;
  boost::asio::co_spawn(io, router.ServeHTTP(w, t->req), [&](std::exception_ptr) {
    ended = std::chrono::steady_clock::now();
    // Without this, io.run() would go on waiting for the timer after a stream that ended early.
    leave.cancel();
  });
  io.run();
  body = w.body;
  // The time is taken when the handler completes, not when the loop runs dry, so it measures the
  // stream alone.
  return std::chrono::duration_cast<std::chrono::milliseconds>(ended - start);
}

TEST(SseStream, RepeatPlaysUntilTheClientLeaves) {
  // One round takes about 80 ms, so some three rounds fit into the 300 ms before the client
  // leaves; the check asks for two.
  auto router = routerFor(R"([{"path": "/loop", "repeat": true,
      "events": [{"data": "a", "delay_ms": 40}, {"data": "b", "delay_ms": 40}]}])");
  std::string body;
  auto ran = runUntilClientLeaves(*router, "/loop", std::chrono::milliseconds(300), body);
  // The stream went round more than once, in order, and stopped soon after the client left.
  EXPECT_TRUE(body.starts_with("data: a\n\ndata: b\n\ndata: a\n\ndata: b\n\n")) << body;
  EXPECT_LT(ran, std::chrono::milliseconds(3000));
}

TEST(SseStream, ClientLeavingCutsALongDelayShort) {
  auto router = routerFor(R"([{"path": "/slow", "repeat": true, "events": [{"data": "x", "delay_ms": 60000}]}])");
  std::string body;
  auto ran = runUntilClientLeaves(*router, "/slow", std::chrono::milliseconds(100), body);
  // The delay follows its event: "x" is out at once, then the 60 s wait begins. Cutting the wait
  // short must not send the event a second time.
  EXPECT_EQ(body, "data: x\n\n");
  // Far below the 60 s delay, yet wide enough for a slow machine, so passing means that the wait
  // was interrupted.
  EXPECT_LT(ran, std::chrono::milliseconds(10000));
}

TEST(SseStream, RepeatWithoutEventsEndsAtOnce) {
  auto router = routerFor(R"([{"path": "/empty", "repeat": true, "status": 202, "events": []},
                              {"path": "/null", "repeat": true, "events": null}])");
  // Would never return (or spin) if the loop ran over an empty list.
  auto a = serve(*router, "GET", "/empty");
  // The status and the stream headers are sent even when there is nothing to play.
  EXPECT_EQ(a.code, 202);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.headers.get("Content-Type"), "text/event-stream");
  // A null list counts as an empty one.
  auto b = serve(*router, "GET", "/null");
  EXPECT_EQ(b.code, 200);
  EXPECT_EQ(b.body, "");
}

TEST(SseStream, AnswersWithoutBodyDoNotPlay) {
  // Zero delays and repeat: playing into an answer that sends no body would never end.
  auto router = routerFor(R"([{"path": "/h", "method": "ANY", "repeat": true, "events": [{"data": "x"}]},
                              {"path": "/nc", "repeat": true, "status": 204, "events": [{"data": "x"}]}])");
  // HEAD reaches the route through ANY and gets the status the stream would have, but no events.
  auto head = serve(*router, "HEAD", "/h");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  // Here it is the configured status, not the method, that rules out a body.
  auto nc = serve(*router, "GET", "/nc");
  EXPECT_EQ(nc.code, 204);
  EXPECT_EQ(nc.body, "");
}

TEST(AwaitCheck, PatternsAndObjects) {
  struct Case {
    const char* expected;  // JSON
    const char* message;
    bool want;
  };
  // An object expectation looks only at its own members, so extra ones in the message do not
  // matter and {} accepts even text that is not JSON. Each member must be present, which is why
  // null matches null but not a missing "v". Values are compared as text, so 1 equals "1".
  // Expectations that are numbers, switches, lists or null do not match, even when the message
  // reads the same.
  const Case cases[] = {
      {R"("^ping$")", "ping", true},
      {R"("^ping$")", "ping!", false},
      {R"("in")", "ping", true},          // found anywhere
      {R"("")", "anything", true},
      {R"("a(b")", "a(b", false},         // an invalid pattern never matches
      {R"({"action": "join"})", R"({"action":"join","x":1})", true},
      {R"({"action": "join"})", R"({"action":"leave"})", false},
      {R"({"action": "join"})", "join", false},
      {R"({"action": "join"})", R"(["action","join"])", false},
      {R"({"n": 1, "ok": true})", R"({"n":1.0,"ok":true})", true},
      {R"({"n": 1})", R"({"n":"1"})", true},  // compared as text
      {R"({"n": 2500000})", R"({"n":"2.5e+06"})", true},
      {R"({"v": null})", R"({"v":null})", true},
      {R"({"v": null})", R"({})", false},  // a member must be present
      {R"({"o": {"b": 1, "a": 2}})", R"({"o":{"a":2,"b":1}})", true},
      {R"({})", "not json", true},
      {R"(7)", "7", false},
      {R"(true)", "true", false},
      {R"(["a"])", "a", false},
      {R"(null)", "null", false},
  };
  for (const auto& c : cases) {
    Value expected = Value::parse(c.expected);
    // Parsing makes 2500000 an integer; as a double it prints as 2.5e+06, the text that the
    // message holds.
    numbersToDouble(expected);
    EXPECT_EQ(awaitMatches(expected, c.message), c.want) << c.expected << " vs " << c.message;
  }
}

}  // namespace
