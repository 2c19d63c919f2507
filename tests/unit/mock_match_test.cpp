// Request conditions: body paths, match, when and extract.
#include <gtest/gtest.h>

#include "http/testing.hpp"
#include "mock/match.hpp"
#include "mock/streams.hpp"
#include "mux/router.hpp"

using namespace kestrove;
using namespace kestrove::mock;

namespace {

// A missing key reads as "<nil>", but a list index past the end reads as "". In brackets, an index
// that is no number counts as 0 and a negative one yields the whole list. A path that goes on
// below a plain text yields that text. Large numbers print in exponent form, so 2500000 becomes
// "2.5e+06".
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

// Owns the test request. The reference from r() is valid only while this object, or the one it was
// moved into, still holds it.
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

// A body nested deeper than the limit is not an object for the routes (no walk over it can
// then run out of stack); one within the limit is read whole.
TEST(DecodeBodyObject, NestingDeeperThanTheLimitIsNotAnObject) {
  // Builds n nested objects around a 7: objects(2) is {"a":{"a":7}}.
  auto objects = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += R"({"a":)";
    return s + "7" + std::string(n, '}');
  };
  // The outer object counts as one level, so only n - 1 lists go inside it: n = 3 gives
  // {"a":[[7]]}. n must be at least 1, because n - 1 is unsigned.
  auto listsInObject = [](std::size_t n) { return R"({"a":)" + std::string(n - 1, '[') + "7" + std::string(n - 1, ']') + "}"; };
  struct Case {
    std::string body;
    std::string path;  // into the decoded body, "" when it must come out empty
  };
  // The first name is already in place, so the loop starts at 1 and the path ends with
  // kMaxJsonDepth names. The list path is built alike, with one name and then an index 0 for each
  // list.
  std::string deepPath = "a";
  for (std::size_t i = 1; i < kMaxJsonDepth; ++i) deepPath += ".a";
  std::string listPath = "a";
  for (std::size_t i = 1; i < kMaxJsonDepth; ++i) listPath += ".0";
  const Case cases[] = {
      {objects(1), "a"},
      {objects(kMaxJsonDepth), deepPath},
      {listsInObject(kMaxJsonDepth), listPath},
      {objects(kMaxJsonDepth + 1), ""},
      {listsInObject(kMaxJsonDepth + 1), ""},
      {objects(100000), ""},
      {listsInObject(100000), ""},
      {listsInObject(100000).substr(0, 50000), ""},  // cut short: not JSON either
  };
  for (const auto& c : cases) {
    Value v = decodeBodyObject(c.body);
    // A refused body still comes out as an object, only an empty one, so path lookups on it find
    // nothing instead of meeting another type.
    ASSERT_TRUE(v.is_object()) << c.body.size();
    if (c.path.empty()) {
      EXPECT_TRUE(v.empty()) << c.body.size();
    } else {
      EXPECT_EQ(getValueByPath(v, c.path), "7") << c.body.size();
      // Both shapes print the 7 directly before a closing bracket, as in map[a:7] or [7], so
      // finding "7]" shows that the text form reached the innermost level.
      EXPECT_NE(valueText(v).find("7]"), std::string::npos);  // every level walked
    }
  }
  // The bound is exact: one level more is discarded, while exactly kMaxJsonDepth lists parse to an
  // outer list with one element.
  EXPECT_TRUE(parseJsonBounded(std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']')).is_discarded());
  EXPECT_EQ(parseJsonBounded(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')).size(), 1u);
  EXPECT_TRUE(parseJsonBounded("[1,").is_discarded());
  // A WebSocket "await" step decodes the message the same way.
  EXPECT_TRUE(awaitMatches(Value::parse(R"({"a": "map[a:7]"})"), objects(2)));
  // The message is too deep and decodes to an empty object, so "a" has no value to compare with.
  EXPECT_FALSE(awaitMatches(Value::parse(R"({"a": "x"})"), objects(100000)));
}

TEST(MatchCondition, HeadersQueryAndBody) {
  struct Case {
    const char* desc;
    RouteMatchCondition cond;
    bool want;
  };
  // Each helper sets a single condition, so a wrong result points to one rule.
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
  // Patterns search anywhere in the value unless anchored, and one that does not compile is
  // compared as plain text. An absent header reads as "", which an empty pattern accepts. A
  // missing body path reads as "<nil>", in which the pattern "nil" is found. The body's 2500000
  // reads as "2.5e+06", so the pattern "2500000" does not find it.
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
  // The second call would see an empty body, and fail, if the first had used it up. The read below
  // then shows that later handlers still get the full text.
  EXPECT_TRUE(http::runSync(matchRequest(rule, q.r())));
  http::error_code ec;
  std::string rest = http::runSync(q.r().body->readAll(ec));
  EXPECT_EQ(rest, R"({"a": 1})");
}

// The body condition here could not hold, so a match shows that only the query was judged. With no
// condition at all, every request matches.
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

// For the ordering operators, text that is not a number counts as 0: "abc" < 1 holds, and " 2" > 1
// fails because the leading space spoils the number, whereas "+2" is read as 2. An invalid pattern
// after "~" never matches. "contains" keeps the spaces of its operand, so " bob" is not found in
// "bob".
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

TEST(RegexFinds, KeptPatternsAnswerAsFreshOnesAndTheKeptSetStaysBounded) {
  // Each pattern is compiled once and kept; once more distinct patterns have come than are
  // kept, the kept ones are dropped and compiled again, with the same answers.
  struct Case {
    const char* pattern;
    const char* text;
    bool finds;
    bool matches;  // patternMatches: an invalid pattern compares for equality
  };
  const Case cases[] = {
      {"^ab+c$", "abbbc", true, true}, {"b+", "xbx", true, true},   {"^b", "ab", false, false},
      {"a(", "a(", false, true},       {"a(", "a", false, false},   {"", "anything", true, true},
      {"[0-9]{3}", "ab12", false, false}, {"(?i)HELLO", "say hello", true, true},
  };
  // Runs the whole table through both functions, so the same answers can be demanded of fresh,
  // kept and recompiled patterns.
  auto check = [&] {
    for (const auto& c : cases) {
      EXPECT_EQ(regexFinds(c.pattern, c.text), c.finds) << c.pattern << " in " << c.text;
      EXPECT_EQ(patternMatches(c.pattern, c.text), c.matches) << c.pattern << " in " << c.text;
    }
  };
  check();
  check();  // now from the kept patterns
  // More distinct patterns than are kept, so the set must overflow during the loop. Each one is
  // anchored to its own number and tried against the next, so an answer taken from another pattern
  // would fail.
  for (std::size_t i = 0; i < kKeptPatterns + 100; ++i) {
    std::string p = "^n" + std::to_string(i) + "$";
    ASSERT_TRUE(regexFinds(p, "n" + std::to_string(i)));
    ASSERT_FALSE(regexFinds(p, "n" + std::to_string(i + 1)));
  }
  check();
}

TEST(WhenMatches, NamespacesAndOperators) {
  auto q = makeReq("GET", "/x?page=3&n=7&bad=abc", "", {{"X-Mode", "test"}});
  // No router runs in this test, so the path variables it would set are put in by hand.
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
  // The prefix chooses the source: query, header and param read the request, other keys are looked
  // up in vars. An absent param equals "", but a key unknown to vars never matches, even against
  // "". What follows "contains" keeps its spaces: " smith" is in "bob smith", "  smith" with two
  // is not.
  for (const auto& c : cases) {
    WhenMap w{{c.key, c.expected}};
    EXPECT_EQ(whenMatches(w, vars, q.r()), c.want) << c.key << " " << c.expected;
  }
  EXPECT_TRUE(whenMatches(std::nullopt, vars, q.r()));
  EXPECT_TRUE(whenMatches(WhenMap{}, vars, q.r()));
  // All conditions must hold: page 3 is above 2, but n 7 is not below 5.
  EXPECT_FALSE(whenMatches(WhenMap{{"query.page", Value(">2")}, {"query.n", Value("<5")}}, vars, q.r()));
}

// Header rules need the name in its canonical spelling: the header was sent as user-agent, yet
// only "User-Agent" finds it. A lookup that fails still stores "<nil>". A repeated query name
// gives its first value, and the source word is case-sensitive, so "Body" extracts nothing.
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
