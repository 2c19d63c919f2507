/*
 * Tests the agent's HTTP engine without a socket: route matching, slash redirects, the chain of
 * steps around a handler, cross-origin replies, JSON output and the agent's own route table. Each
 * test registers handlers on a local Engine, and run() feeds it one made-up request and returns
 * the recorded status, headers and body. Where order matters, trace() steps write to a shared log
 * on the way in and on the way out.
 */
#include <gtest/gtest.h>

#include "agent/engine.hpp"
#include "agent/service.hpp"
#include "http/testing.hpp"

using namespace kestrove;
using namespace kestrove::agent;

namespace {

// The request gets a loopback peer address first and prep runs afterwards, so a test can replace
// that address or add headers. runSync finishes the coroutine before this returns, so the recorder
// holds the complete reply and the request may be dropped.
std::unique_ptr<http::ResponseRecorder> run(Engine& e, std::string method, std::string target,
                                            std::function<void(http::Request&)> prep = {}) {
  auto w = std::make_unique<http::ResponseRecorder>();
  auto t = http::newTestRequest(std::move(method), std::move(target));
  t->req.remoteAddr = "127.0.0.1:5555";
  if (prep) prep(t->req);
  http::runSync(e.serve(*w, t->req));
  return w;
}

// The text is captured by value because the handler is called long after this function has
// returned. The capture lives in the handler object, so that object must outlast the coroutine it
// starts.
HandlerFunc text(std::string s) {
  return [s](Context& c) -> asio::awaitable<void> { co_await c.String(200, s); };
}

// Logs "name>" before the rest of the chain and "<name" once Next has come back. The log is held
// by reference and must outlive the engine's requests.
HandlerFunc trace(std::vector<std::string>& log, std::string name) {
  return [&log, name](Context& c) -> asio::awaitable<void> {
    log.push_back(name + ">");
    co_await c.Next();
    log.push_back("<" + name);
  };
}

}  // namespace

TEST(Engine, ParamsMatchOneSegmentAndLiteralsWin) {
  Engine e;
  e.GET("/static/:file", [](Context& c) -> asio::awaitable<void> { co_await c.String(200, "file=" + c.Param("file")); });
  e.GET("/static/js/:file", [](Context& c) -> asio::awaitable<void> { co_await c.String(200, "js=" + c.Param("file")); });
  // Registered after the parameter route that also matches it, yet the literal wins, so
  // registration order does not decide.
  e.GET("/static/fixed", text("fixed"));
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/static/a.css", 200, "file=a.css"},
      {"/static/js/vue.js", 200, "js=vue.js"},
      {"/static/fixed", 200, "fixed"},
      {"/static/%E4%B8%AD.txt", 200, "file=中.txt"},
      {"/static/win/app.xml", 404, "404 page not found"},
      {"/static/js/a/b", 404, "404 page not found"},
      {"/static", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto w = run(e, "GET", c.target);
    EXPECT_EQ(w->code, c.status) << c.target;
    EXPECT_EQ(w->body, c.body) << c.target;
  }
}

// GET is redirected with 301 and POST with 307, which obliges the client to repeat the method and
// body. The query string is carried over. Only one slash is added or removed: "/ping//" would
// become "/ping/", which is no route, so it stays a 404.
TEST(Engine, TrailingSlashRedirectsByMethod) {
  Engine e;
  e.GET("/ping", text("pong"));
  e.POST("/formatData", text("ok"));
  e.GET("/dir/", text("dir"));
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/ping/", 301, "/ping"},
      {"GET", "/ping/?a=1&b=2", 301, "/ping?a=1&b=2"},
      {"POST", "/formatData/", 307, "/formatData"},
      {"GET", "/dir", 301, "/dir/"},
      {"POST", "/ping/", 404, ""},   // no POST route: no redirect either
      {"GET", "/formatData/", 404, ""},
      {"GET", "/ping//", 404, ""},
  };
  for (const auto& c : cases) {
    auto w = run(e, c.method, c.target);
    EXPECT_EQ(w->code, c.status) << c.method << " " << c.target;
    // A reply without a Location header reads as an empty string, which is what the 404 rows
    // expect.
    EXPECT_EQ(w->headers.get("Location"), c.location) << c.target;
  }
}

TEST(Engine, NotFoundIsPlainTextAfterTheEngineSteps) {
  Engine e;
  std::vector<std::string> log;
  e.Use(trace(log, "a"));
  e.GET("/ping", text("pong"));
  // The path exists but only for GET; a different method gives 404 and not 405, and the
  // engine-wide step still runs around that reply.
  auto w = run(e, "DELETE", "/ping");
  EXPECT_EQ(w->code, 404);
  EXPECT_EQ(w->body, "404 page not found");
  EXPECT_EQ(w->headers.get("Content-Type"), "text/plain");
  EXPECT_EQ(log, (std::vector<std::string>{"a>", "<a"}));
}

TEST(Engine, StepsRunInOrderAndAbortStopsTheRest) {
  Engine e;
  std::vector<std::string> log;
  e.Use({trace(log, "engine1"), trace(log, "engine2")});
  auto g = e.Group("/api", {trace(log, "group")});
  g.GET("/x", [&log](Context& c) -> asio::awaitable<void> {
    log.push_back("handler");
    co_await c.String(200, "x");
  });
  g.GET("/stop", [&log](Context& c) -> asio::awaitable<void> {
    log.push_back("handler");
    co_return;
  });
  run(e, "GET", "/api/x");
  // Steps nest like brackets: engine steps in the order given, then the group's, then the handler,
  // and back out in reverse.
  EXPECT_EQ(log, (std::vector<std::string>{"engine1>", "engine2>", "group>", "handler", "<group", "<engine2", "<engine1"}));

  Engine e2;
  log.clear();
  // This step aborts and never calls Next. The handler is kept out, while the outer step, already
  // waiting in its own Next, still finishes and logs its way out.
  e2.Use({trace(log, "outer"), [](Context& c) -> asio::awaitable<void> {
            c.AbortWithStatus(401);
            co_return;
          }});
  e2.GET("/x", [&log](Context& c) -> asio::awaitable<void> {
    log.push_back("handler");
    co_return;
  });
  auto w = run(e2, "GET", "/x");
  EXPECT_EQ(w->code, 401);
  EXPECT_EQ(log, (std::vector<std::string>{"outer>", "<outer"}));
}

TEST(Engine, CoreSetsCrossOriginHeadersAndAnswersOptions) {
  Engine e;
  bool handled = false;
  e.Use(CrossOriginStep());
  // An explicit OPTIONS route that must not be reached: the cross-origin step answers before it.
  e.Handle("OPTIONS", "/x", {[&](Context&) -> asio::awaitable<void> {
             handled = true;
             co_return;
           }});
  e.GET("/x", text("x"));
  const std::pair<const char*, const char*> want[] = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Headers", "Content-Type,AccessToken,X-CSRF-Token,Authorization,Token"},
      {"Access-Control-Allow-Methods", "POST,GET,PUT,DELETE,OPTIONS"},
      {"Access-Control-Expose-Headers",
       "Content-Length,Access-Control-Allow-Origin,Access-Control-Allow-Headers,Content-Type"},
      {"Access-Control-Allow-Credentials", "True"},
  };
  // The second path has no route at all and still gets 204 with the full header set, since the
  // step runs before a missing route matters.
  for (const char* target : {"/x", "/elsewhere"}) {
    auto w = run(e, "OPTIONS", target);
    EXPECT_EQ(w->code, 204) << target;
    EXPECT_EQ(w->body, "");
    for (auto& [k, v] : want) EXPECT_EQ(w->headers.get(k), v) << k;
  }
  EXPECT_FALSE(handled);
  auto w = run(e, "GET", "/x");
  EXPECT_EQ(w->code, 200);
  for (auto& [k, v] : want) EXPECT_EQ(w->headers.get(k), v) << k;
  // Only the exact method name counts.
  EXPECT_EQ(run(e, "options", "/x")->code, 404);
}

TEST(Engine, JsonRepliesAndClientAddress) {
  Engine e;
  e.GET("/j", [](Context& c) -> asio::awaitable<void> {
    nlohmann::json j;
    j["message"] = "文件上传并处理成功";
    // The byte 0xff is not valid UTF-8. The reply must carry the replacement character, bytes EF
    // BF BD, in its place, where a strict JSON dump would throw.
    j["path"] = std::string("bad\xff");
    j["ip"] = c.ClientIP();
    co_await c.JSON(400, j);
  });
  auto w = run(e, "GET", "/j", [](http::Request& r) { r.header.set("X-Forwarded-For", "10.0.0.1"); });
  EXPECT_EQ(w->code, 400);
  EXPECT_EQ(w->headers.get("Content-Type"), "application/json; charset=utf-8");
  // Keys come out in sorted order, not in the order they were set, because nlohmann::json stores
  // objects in a sorted map.
  EXPECT_EQ(w->body, "{\"ip\":\"127.0.0.1\",\"message\":\"文件上传并处理成功\",\"path\":\"bad\xef\xbf\xbd\"}");
  struct Case {
    const char* remote;
    // The port is cut off, and for IPv6 the brackets too: "[::1]:80" gives "::1".
    const char* ip;
  } cases[] = {{"127.0.0.1:5555", "127.0.0.1"}, {"[::1]:80", "::1"}, {"10.1.2.3:1", "10.1.2.3"}};
  for (auto& c : cases) {
    auto w2 = run(e, "GET", "/j", [&](http::Request& r) { r.remoteAddr = c.remote; });
    EXPECT_EQ(nlohmann::json::parse(w2->body)["ip"], c.ip);
  }
}

TEST(Engine, RecordedErrorsAreFormattedForTheLog) {
  std::vector<ContextError> errs = {{"first", ""}, {"second", "extra"}};
  // Numbering starts at 01, and the Meta line appears only for an error whose second field is not
  // empty.
  EXPECT_EQ(formatErrors(errs), "Error #01: first\nError #02: second\n     Meta: extra\n");
  EXPECT_EQ(formatErrors({}), "");
}

TEST(Engine, RoutesAreListedAndDuplicatesRefused) {
  Engine e;
  e.GET("/a", text("a"));
  e.Group("/g").POST("/b", text("b"));
  // Routes are listed in the order they were registered, with the group's prefix joined on, so
  // index 1 is the POST.
  auto routes = e.Routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].method, "POST");
  EXPECT_EQ(routes[1].path, "/g/b");
  // The clash is reported while registering, not when a request arrives.
  EXPECT_THROW(e.GET("/a", text("again")), std::invalid_argument);
}

TEST(Engine, AgentRouteTable) {
  Engine e;
  RegisterRoutes(e, "none");
  std::vector<std::string> got;
  // Paths beginning with "/__" are left out of the comparison; the rest must match in content and
  // order, so adding or moving a route means changing this list.
  for (auto& r : e.Routes())
    if (!r.path.starts_with("/__")) got.push_back(r.method + " " + r.path);
  EXPECT_EQ(got, (std::vector<std::string>{"GET /", "GET /static/:file", "GET /static/js/:file", "GET /static/css/:file",
                                           "GET /static/lib/:file", "POST /formatData", "POST /replaceResource",
                                           "GET /ping", "GET /start", "GET /stop"}));
  auto w = run(e, "GET", "/ping");
  EXPECT_EQ(w->body, "{\"message\":\"pong\"}");
  EXPECT_EQ(w->headers.get("Content-Type"), "application/json; charset=utf-8");
}
