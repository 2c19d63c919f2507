// Request conditions: body paths, match, when and extract.
#include <gtest/gtest.h>

#include "http/testing.hpp"
#include "mock/match.hpp"
#include "mux/router.hpp"

using namespace kestrove;
using namespace kestrove::mock;

namespace {

TEST(GetValueByPath, Table) {
  Value body = decodeBodyObject(R"({"user": {"name": "bob", "id": 7, "tags": ["a", "b"]},
                                    "items": [10, 20], "objs": [{"id": 1}, {"id": 2}], "big": 2500000, "s": "text"})");
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"user.name", "bob"},   {"user.id", "7"},      {"user.tags[1]", "b"},    {"items[1]", "20"},
      {"items[5]", ""},       {"items[x]", "10"},    {"items[-1]", "[10 20]"}, {"items.0", "10"},
      {"items.2", ""},        {"items.x", ""},       {"objs[1].id", "2"},      {"objs.0.id", "1"},
      {"missing", "<nil>"},   {"user.nope", "<nil>"}, {"big", "2.5e+06"},      {"s.deeper.still", "text"},
      {"user", "map[id:7 name:bob tags:[a b]]"},     {"[0]", "<nil>"},         {"user.tags[0]x", "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(getValueByPath(body, c.path), c.want) << c.path;
}

struct Req {
  std::unique_ptr<http::TestRequest> t;
  http::Request& r() { return t->req; }
};

Req makeReq(std::string method, std::string target, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  Req q{http::newTestRequest(std::move(method), std::move(target), std::move(body))};
  for (auto& [k, v] : headers) q.r().header.add(k, v);
  return q;
}

TEST(MatchCondition, HeadersQueryAndBody) {
  struct Case {
    const char* desc;
    RouteMatchCondition cond;
    bool want;
  };
  auto hdr = [](std::string k, std::string v) {
    RouteMatchCondition c;
    c.headers[k] = v;
    return c;
  };
  auto qry = [](std::string k, std::string v) {
    RouteMatchCondition c;
    c.query[k] = v;
    return c;
  };
  auto bdy = [](std::string k, Value v) {
    RouteMatchCondition c;
    c.body[k] = v;
    return c;
  };
  std::vector<Case> cases = {
      {"unanchored search", hdr("X-Token", "abc"), true},
      {"anchored", hdr("X-Token", "^abc$"), false},
      {"name ignores case", hdr("x-token", "xxabc"), true},
      {"invalid pattern compares equal", hdr("X-Paren", "a(b"), true},
      {"invalid pattern, other text", hdr("X-Token", "a(b"), false},
      {"empty pattern and absent header", hdr("X-None", ""), true},
      {"absent header", hdr("X-None", "x"), false},
      {"query", qry("q", "^4[0-9]$"), true},
      {"query name exact", qry("Q", "42"), false},
      {"body number", bdy("user.id", Value(7.0)), true},
      {"body text pattern", bdy("user.id", Value("7")), true},
      {"body big number text", bdy("id", Value("2500000")), false},
      {"body missing nil", bdy("nope", Value("nil")), true},
      {"body bool", bdy("flag", Value(true)), true},
  };
  for (auto& c : cases) {
    auto q = makeReq("POST", "/x?q=42", R"({"user": {"id": 7}, "id": 2500000, "flag": true})",
                     {{"X-Token", "xxabcxx"}, {"X-Paren", "a(b"}});
    Value body = decodeBodyObject(R"({"user": {"id": 7}, "id": 2500000, "flag": true})");
    EXPECT_EQ(matchCondition(q.r(), c.cond, body), c.want) << c.desc;
  }
}

TEST(MatchRequest, ReadsTheBodyWithoutConsumingIt) {
  RouteRule rule;
  rule.match.emplace();
  rule.match->body["a"] = Value(1.0);
  auto q = makeReq("GET", "/x", R"({"a": 1})");
  EXPECT_TRUE(http::runSync(matchRequest(rule, q.r())));
  EXPECT_TRUE(http::runSync(matchRequest(rule, q.r())));
  http::error_code ec;
  std::string rest = http::runSync(q.r().body->readAll(ec));
  EXPECT_EQ(rest, R"({"a": 1})");
}

TEST(WsMatch, IgnoresBodyConditions) {
  RouteMatchCondition c;
  c.body["a"] = Value("never");
  c.query["x"] = "1";
  auto q = makeReq("GET", "/ws?x=1");
  EXPECT_TRUE(wsMatch(q.r(), c));
  auto q2 = makeReq("GET", "/ws?x=2");
  EXPECT_FALSE(wsMatch(q2.r(), c));
  EXPECT_TRUE(wsMatch(q2.r(), std::nullopt));
}

TEST(EvalCondition, Operators) {
  struct Case {
    const char* actual;
    const char* op;
    const char* cmp;
    bool want;
  };
  const Case cases[] = {
      {"3", ">", "2", true},     {"abc", ">", "2", false},  {"abc", "<", "1", true},   {"1e3", ">", "999", true},
      {"5", ">", "= 5", true},   {"x1y", "~", "[0-9]", true}, {"xy", "~", "[0-9]", false}, {"a", "~", "a(", false},
      {"a", "!=", "b", true},    {"a", "!=", "a", false},   {"bob smith", "contains", " smith", true},
      {"bob", "contains", " bob", false}, {"a", "=", "a", true}, {"a", "?", "a", true}, {"", "=", "", true},
      {"+2", ">", "1", true},    {" 2", ">", "1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(evalCondition(c.actual, c.op, c.cmp), c.want) << c.actual << c.op << c.cmp;
}

TEST(WhenMatches, NamespacesAndOperators) {
  auto q = makeReq("GET", "/x?page=3&n=7&bad=abc", "", {{"X-Mode", "test"}});
  mux::SetURLVars(q.r(), {{"id", "42"}});
  VarMap vars{{"body.name", "bob smith"}, {"plain", "v"}};
  struct Case {
    const char* key;
    Value expected;
    bool want;
  };
  std::vector<Case> cases = {
      {"query.page", Value(">2"), true},
      {"query.bad", Value(">2"), false},
      {"header.x-mode", Value("test"), true},
      {"param.id", Value(42.0), true},
      {"param.none", Value(""), true},
      {"query.n", Value(">= 5"), true},  // operator ">" with "= 5", read as 0
      {"body.name", Value("contains smith"), true},
      {"body.name", Value("contains  smith"), false},
      {"other.key", Value(""), false},
      {"nodot", Value(""), false},
      {"plain", Value("v"), true},
      {"plain", Value("!=v"), false},
      {"query.page", Value("~^3$"), true},
      {"query.page", Value(3.0), true},
  };
  for (const auto& c : cases) {
    WhenMap w{{c.key, c.expected}};
    EXPECT_EQ(whenMatches(w, vars, q.r()), c.want) << c.key << " " << c.expected;
  }
  EXPECT_TRUE(whenMatches(std::nullopt, vars, q.r()));
  EXPECT_TRUE(whenMatches(WhenMap{}, vars, q.r()));
  EXPECT_FALSE(whenMatches(WhenMap{{"query.page", Value(">2")}, {"query.n", Value("<5")}}, vars, q.r()));
}

TEST(ExtractVariables, Sources) {
  auto q = makeReq("GET", "/x?a=1&a=2&b=x", "", {{"user-agent", "curl/8"}});
  Value body = decodeBodyObject(R"({"user": {"name": "bob"}})");
  ExtractConf conf;
  conf.from = "header";
  conf.rules = {{"ua", "User-Agent"}, {"lower", "user-agent"}};
  auto v = extractVariables(conf, q.r(), body);
  EXPECT_EQ(v["ua"], "curl/8");
  EXPECT_EQ(v["lower"], "<nil>");
  conf.from = "query";
  conf.rules = {{"a", "a"}, {"b", "b"}};
  v = extractVariables(conf, q.r(), body);
  EXPECT_EQ(v["a"], "1");
  EXPECT_EQ(v["b"], "x");
  conf.from = "body";
  conf.rules = {{"n", "user.name"}};
  EXPECT_EQ(extractVariables(conf, q.r(), body)["n"], "bob");
  conf.from = "Body";
  EXPECT_TRUE(extractVariables(conf, q.r(), body).empty());
  EXPECT_TRUE(extractVariables(std::nullopt, q.r(), body).empty());
}

}  // namespace
