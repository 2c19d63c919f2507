// Request bodies held in memory by the mock routes: one budget for all of them together.
#include <gtest/gtest.h>

#include "http/testing.hpp"
#include "mock/build_router.hpp"
#include "mock/request_body.hpp"

using namespace kestrove;
using namespace kestrove::mock;

namespace {

// Checks the budget that limits how many bytes of request bodies are held at once. BodyBudget is
// tried alone first; then Spend uses up the shared one so that bufferedBody finds an exact number
// of bytes left, and last, whole routes answer under the same squeeze. The shared budget is global
// to the process, so whatever a test takes has to be given back before the next one measures it.
TEST(BodyBudget, TakesOnlyWhatFits) {
  BodyBudget b(100);
  struct Step {
    bool take;  // take or give
    std::size_t n;
    bool ok;
    std::size_t held;
  };
  // A refused take leaves the held amount alone. The last step guards against overflow: 100 +
  // SIZE_MAX wraps round to 99, which a check on the plain sum would let through.
  const Step steps[] = {
      {true, 60, true, 60}, {true, 41, false, 60}, {true, 40, true, 100}, {true, 1, false, 100},
      {false, 100, true, 0}, {true, 101, false, 0}, {true, 100, true, 100}, {true, SIZE_MAX, false, 100},
  };
  for (const auto& s : steps) {
    if (s.take) {
      EXPECT_EQ(b.take(s.n), s.ok) << s.n;
    } else {
      b.give(s.n);
    }
    EXPECT_EQ(b.held(), s.held);
  }
}

// Holds all of the process budget but `left` bytes for the life of the object.
struct Spend {
  std::size_t n;
  // The subtraction is unsigned, so left must not exceed what is free at that moment.
  explicit Spend(std::size_t left) : n(bodyBudget().capacity() - bodyBudget().held() - left) {
    EXPECT_TRUE(bodyBudget().take(n));
  }
  ~Spend() { bodyBudget().give(n); }
};

TEST(BufferedBody, HoldsTheBudgetWhileTheRequestLivesAndRefusesWhatDoesNotFit) {
  const std::size_t before = bodyBudget().held();
  struct Case {
    std::size_t size;
    bool declared;  // Content-Length sent, else a body of unknown length
    std::size_t left;
    bool refused;
  };
  // The second case misses by a single byte. With 4000 bytes left, 3000 of unknown length are
  // refused because the first step already asks for 1 MiB; with 2 MiB left they fit.
  const Case cases[] = {
      {3000, true, 4000, false},
      {3000, true, 2999, true},
      {3000, false, 4000, true},  // an unknown length takes the budget in 1 MiB steps
      {3000, false, 2u << 20, false},
      {0, true, 0, false},
  };
  for (const auto& c : cases) {
    Spend spend(c.left);
    auto t = http::newTestRequest("POST", "/x", std::string(c.size, 'b'));
    if (!c.declared) t->req.contentLength = -1;
    // The view points at memory kept for the request, so it must not be used after t.reset()
    // below.
    std::string_view got = http::runSync(bufferedBody(t->req));
    EXPECT_EQ(bodyRefused(t->req), c.refused) << c.size << " " << c.left;
    EXPECT_EQ(got.size(), c.refused ? 0 : c.size);
    // Only the real size stays taken, so what a 1 MiB step took beyond the 3000 bytes has been
    // returned by now.
    EXPECT_EQ(bodyBudget().held(), before + spend.n + (c.refused ? 0 : c.size)) << "held as long as the request lives";
    if (!c.refused) {
      // Read again from the start, as often as wanted.
      rewindBody(t->req);
      http::error_code ec;
      EXPECT_EQ(http::runSync(t->req.body->readAll(ec)).size(), c.size);
    }
    // Destroys the request ahead of the end of the scope, while spend still holds its share, so
    // that the release can be measured alone.
    t.reset();
    EXPECT_EQ(bodyBudget().held(), before + spend.n) << "given back with the request";
  }
  EXPECT_EQ(bodyBudget().held(), before);
}

TEST(BufferedBody, RoutesAndStreamsAnswer413WhenTheBudgetIsSpent) {
  auto cfg = parseMockConfig(R"({
    "routes": [{"method": "POST", "path": "/post", "responses": [{"body": "got {{body.a}}"}]},
               {"method": "GET", "path": "/get", "match": {"body": {"a": "1"}}, "responses": [{"body": "matched"}]}],
    "sse": [{"method": "POST", "path": "/sse", "events": [{"data": "e {{body.a}}"}]}]})");
  ASSERT_TRUE(cfg);
  auto router = BuildRouter(*cfg);
  struct Case {
    std::string method, path;
    std::size_t left;
    int code;
    std::string body;
  };
  const std::string json = R"({"a": 1})";
  // The JSON is 8 bytes long, so 2 bytes left refuse it and 1000 accept it. The GET route needs
  // the body only for its match, and still answers 413, not 404.
  const Case cases[] = {
      {"POST", "/post", 1000, 200, "got 1"},
      {"POST", "/post", 2, 413, "request body too large\n"},
      {"GET", "/get", 1000, 200, "matched"},
      {"GET", "/get", 2, 413, "request body too large\n"},
      {"POST", "/sse", 1000, 200, "data: e 1\n\n"},
      {"POST", "/sse", 2, 413, "request body too large\n"},
  };
  for (const auto& c : cases) {
    Spend spend(c.left);
    auto t = http::newTestRequest(c.method, c.path, json);
    http::ResponseRecorder w;
    http::runSync(router->ServeHTTP(w, t->req));
    EXPECT_EQ(w.code, c.code) << c.method << " " << c.path << " " << c.left;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.path;
    if (c.code == 413) {
      EXPECT_EQ(w.headers.get("Connection"), "close") << "the unread body is not waited for";
    }
  }
}

}  // namespace
