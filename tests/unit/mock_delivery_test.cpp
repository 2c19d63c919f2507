// The route handler through the route table: the request record handed to the log hook,
// and the weighted choice with given draws.
#include <gtest/gtest.h>

#include "http/testing.hpp"
#include "mock/build_router.hpp"
#include "mock/delivery.hpp"
#include "mock/request_log.hpp"

using namespace kestrove;
using namespace kestrove::mock;

namespace {

// Each case goes through one router built from the table, and the log sink appends whatever it is
// handed to a local vector. That vector is emptied before each case, so a size of 1 means this
// request produced exactly one record. A final request then checks the templated answer together
// with the recorded url and body.
TEST(RequestRecord, OnePerRequestWithTheRecordedStatus) {
  auto cfg = parseMockConfig(R"({"routes": [
    {"method": "POST", "path": "/r/{id}", "match": {"query": {"ok": "1"}},
     "responses": [{"status": 201, "body": "made {{param.id}} {{body.name}}"}]},
    {"path": "/file", "responses": [{"file": "/no/such/file"}]}]})");
  ASSERT_TRUE(cfg);
  auto router = BuildRouter(*cfg);
  std::vector<RequestLog> got;
  setRequestLogSink([&](const RequestLog& r) { got.push_back(r); });
  struct Case {
    std::string method, target, body;
    // The answer is the code the client receives; recorded is the status in the log record, with
    // -1 meaning that no record is expected. They are kept apart because they can differ: for
    // /file the client gets 404 while the record holds 500.
    int answer;
    int64_t recorded;
  };
  // Two of the 404 answers look alike to the client but not to the log. A query of ok=2 fails the
  // match of an existing route and is recorded, while /nowhere has no route and leaves the vector
  // empty.
  std::vector<Case> cases = {
      {"POST", "/r/7?ok=1", R"({"name": "bob"})", 201, 201},
      {"POST", "/r/7?ok=2", R"({"name": "bob"})", 404, 404},
      {"GET", "/file", "", 404, 500},
      {"GET", "/nowhere", "", 404, -1},  // not a route: not recorded
  };
  for (const auto& c : cases) {
    got.clear();
    auto t = http::newTestRequest(c.method, c.target, c.body);
    t->req.header.set("X-Probe", "p");
    http::ResponseRecorder w;
    http::runSync(router->ServeHTTP(w, t->req));
    EXPECT_EQ(w.code, c.answer) << c.target;
    if (c.recorded < 0) {
      EXPECT_TRUE(got.empty()) << c.target;
      // The checks below read the first element, which does not exist when nothing was recorded.
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.target;
    EXPECT_EQ(got[0].status, c.recorded) << c.target;
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].headers["X-Probe"], "p");
    // Eight characters is the length of a time of day such as 14:05:02.
    EXPECT_EQ(got[0].time.size(), 8u);
  }
  got.clear();
  auto t = http::newTestRequest("POST", "/r/9?ok=1", R"({"name": "al"})");
  http::ResponseRecorder w;
  http::runSync(router->ServeHTTP(w, t->req));
  // The 9 comes from the {id} segment of the path and the name from the JSON request body.
  EXPECT_EQ(w.body, "made 9 al");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].url, "/r/9?ok=1");
  EXPECT_EQ(got[0].body, R"({"name": "al"})");
  // The sink refers to the local vector, so it is taken out before the vector goes away; a later
  // request would otherwise write to a dead object.
  setRequestLogSink(nullptr);
}

TEST(WeightedChoice, DrawsLandInTheirWeights) {
  auto cfg = parseMockConfig(R"({"routes": [{"responses": [
      {"body": "zero", "probability": 0}, {"body": "one", "probability": 1},
      {"body": "neg", "probability": -3}, {"body": "three", "probability": 3}]}]})");
  ASSERT_TRUE(cfg);
  const auto& rs = cfg->routes[0].responses;
  auto t = http::newTestRequest("GET", "/");
  VarMap vars;
  struct Case {
    int64_t draw;
    const char* want;
  };
  // Only the positive weights count, 1 for "one" and 3 for "three", a total of 4. Draws behave as
  // if reduced modulo 4: 0 lands on "one", 1 to 3 on "three", and 4 wraps round to "one". Negative
  // draws must also give a valid choice: -4 and INT64_MIN are multiples of 4 and give "one", while
  // INT64_MAX leaves 3 and gives "three".
  const Case cases[] = {{0, "one"}, {1, "three"}, {3, "three"}, {4, "one"}, {-1, "three"}, {-4, "one"},
                        {INT64_MIN, "one"}, {INT64_MAX, "three"}};
  for (const auto& c : cases) EXPECT_EQ(selectResponseWithDraw(rs, vars, t->req, c.draw).body, Value(c.want)) << c.draw;
}

TEST(Compression, RoundTripsAndRefusesUnknown) {
  std::string data(5000, 'a');
  // The format name is accepted in upper case here, unlike in shouldCompress below.
  auto g = compressData(data, "GZIP");
  ASSERT_TRUE(g);
  // A gzip stream starts with the byte 0x1f.
  EXPECT_EQ(static_cast<unsigned char>((*g)[0]), 0x1f);
  EXPECT_LT(g->size(), data.size());
  auto d = compressData(data, "deflate");
  ASSERT_TRUE(d);
  EXPECT_NE(static_cast<unsigned char>((*d)[0]), 0x78);  // raw, no zlib wrapper
  EXPECT_FALSE(compressData(data, "br"));
  auto t = http::newTestRequest("GET", "/");
  t->req.header.set("Accept-Encoding", "deflate, gzip;q=0");
  // With no format named, gzip is the choice even though the header lists deflate first. A named
  // format is taken only in its exact lower-case spelling, so "GZIP" gives an empty string,
  // meaning no compression.
  EXPECT_EQ(shouldCompress(t->req, ""), "gzip");
  EXPECT_EQ(shouldCompress(t->req, "deflate"), "deflate");
  EXPECT_EQ(shouldCompress(t->req, "GZIP"), "");
}

// Answers of routes whose texts name some request variables, none, or reach them in
// roundabout ways; what a route never names it may skip collecting, yet every answer
// must be the one the full variable set gives.
TEST(RouteAnswers, VariablesReachTheAnswerHoweverTheyAreNamed) {
  auto cfg = parseMockConfig(R"({"routes": [
    {"method": "GET", "path": "/users/{id}", "responses": [{"headers": {"Content-Type": "application/json"},
      "body": {"id": "{{@int:param.id}}", "name": "demo"}}]},
    {"path": "/hdr", "responses": [{"headers": {"X-Echo": "{{header.X-Probe}}", "X-Fixed": "f"},
      "body": "h={{header.X-Probe}} q={{query.a}}"}]},
    {"path": "/insert", "responses": [{"body": "v={{@int:query.a}}"}]},
    {"path": "/insert-json", "responses": [{"body": {"v": "v={{@int:query.a}}"}}]},
    {"path": "/func", "responses": [{"body": "{{func.nosuch()}}{{header.X-Probe}}"}]},
    {"path": "/when", "when": {"header.x-probe": "p", "query.a": "1"}, "responses": [{"body": "in"}]},
    {"path": "/rwhen", "responses": [{"when": {"header.X-Probe": "q"}, "body": "q"},
                                     {"when": {"query.a": "1"}, "body": "a1"}, {"body": "other"}]},
    {"path": "/const", "responses": [{"status": 201, "body": {"b": "<&>", "a": [1, 2.5, null]}}]},
    {"path": "/ctext", "responses": [{"body": "just text"}]},
    {"path": "/empty", "responses": [{"status": 202, "body": ""}]},
    {"path": "/zip", "responses": [{"compress": "gzip", "body": {"k": "vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"}}]},
    {"path": "/cookie", "responses": [{"cookies": [{"name": "c", "value": "{{header.X-Probe}}"}], "body": "c"}]}
  ]})");
  ASSERT_TRUE(cfg);
  // The router is built once and serves both rounds below, so anything a request changed in its
  // prepared parts would show in the second round.
  auto router = BuildRouter(*cfg);
  struct Case {
    std::string target;
    int code;
    std::string body;
  };
  // A body text that is nothing but an @int placeholder becomes a JSON number, so 42 loses its
  // quotes, while abc is no integer and the placeholder stays as text. A repeated query key gives
  // its first value. In /rwhen the first response whose condition holds wins, and the one without
  // a condition catches the rest. JSON bodies come out with sorted keys and with <, > and &
  // escaped.
  std::vector<Case> cases = {
      {"/users/42", 200, R"({"id":42,"name":"demo"})"},
      {"/users/abc", 200, R"({"id":"{{@int:param.id}}","name":"demo"})"},
      {"/hdr?a=1&a=2", 200, "h=p q=1"},
      // A value inserted from the request is data: never searched for placeholders again.
      {"/insert?a={{header.X-Probe}}", 200, "v={{header.X-Probe}}"},
      {"/insert?a=7", 200, "v=7"},
      {"/insert-json?a={{header.X-Probe}}", 200, R"({"v":"v={{header.X-Probe}}"})"},
      {"/insert?a={{func.nosuch(1)}}", 200, "v={{func.nosuch(1)}}"},
      {"/func", 200, "{{func.nosuch()}}p"},
      {"/when?a=1", 200, "in"},
      {"/when?a=2", 403, "route when failed"},
      {"/rwhen?a=1", 200, "a1"},
      {"/rwhen?a=2", 200, "other"},
      {"/const", 201, R"({"a":[1,2.5,null],"b":"\u003c\u0026\u003e"})"},
      {"/ctext", 200, "just text"},
      {"/empty", 202, ""},
      {"/cookie", 200, "c"},
  };
  for (int round = 0; round < 2; ++round) {  // prepared parts must not change between requests
    for (const auto& c : cases) {
      auto t = http::newTestRequest("GET", c.target);
      t->req.header.set("X-Probe", "p");
      http::ResponseRecorder w;
      http::runSync(router->ServeHTTP(w, t->req));
      EXPECT_EQ(w.code, c.code) << c.target;
      EXPECT_EQ(w.body, c.body) << c.target;
      if (c.target.starts_with("/hdr")) {
        EXPECT_EQ(w.headers.get("X-Echo"), "p");
        EXPECT_EQ(w.headers.get("X-Fixed"), "f");
      }
      if (c.target == "/users/42") {
        EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
      }
      if (c.target == "/cookie") {
        EXPECT_EQ(w.headers.get("Set-Cookie"), "c=p");
      }
    }
  }
  // The compressed answer is binary, so it is checked apart from the table, by its header and
  // first byte instead of its full text.
  auto t = http::newTestRequest("GET", "/zip");
  http::ResponseRecorder w;
  http::runSync(router->ServeHTTP(w, t->req));
  EXPECT_EQ(w.headers.get("Content-Encoding"), "gzip");
  // This must stop the test on a short body, since the next line indexes into it.
  ASSERT_GE(w.body.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(w.body[0]), 0x1f);
}

}  // namespace
