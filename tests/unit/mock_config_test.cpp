// Reading the mock configuration document.
#include <gtest/gtest.h>

#include "mock/config.hpp"

using namespace kestrove::mock;

namespace {

// Parses text that is meant to be accepted. On a refusal it records the reader's message and
// returns an empty configuration, so the .at(0) calls in the tests below throw, which gtest
// reports as a failure, instead of reading past an empty list.
MockConfig ok(std::string_view text) {
  auto r = parseMockConfig(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text) << " for " << text;
  return r ? *r : MockConfig{};
}

// One document that fills nearly all the sections, to show that values land in the right fields.
// The checks are samples, not a comparison of the whole.
TEST(MockConfig, FullDocument) {
  auto c = ok(R"({
    "listen": [{"host": "127.0.0.1", "port": 8080, "protocols": ["HTTPS"], "cert_file": "c.pem", "key_file": "k.pem"}],
    "static": [{"mount": "/files", "dir": "pub", "download": true, "index_files": ["i.html"],
                "headers": {"X-A": "1"}, "allow_methods": ["get"]}],
    "routes": [{"method": "get", "path": "/u/{id}",
                "match": {"headers": {"X-T": "abc"}, "query": {"q": "1"}, "body": {"user.id": 7}},
                "extract": {"from": "body", "rules": {"name": "user.name"}},
                "when": {"query.page": ">2"},
                "responses": [{"status": 201, "headers": {"Content-Type": "application/json"},
                               "body": {"b": 1, "a": [1, "x"]}, "file": "f", "delay_ms": 5, "speed_kbps": 2,
                               "buffered": true, "cookies": [{"name": "s", "value": "v", "path": "/", "domain": "d",
                               "expires": "2030-01-01T00:00:00Z", "max_age": -1, "secure": true, "http_only": true,
                               "same_site": "Lax"}], "when": {"x": "y"}, "template": "t.tpl", "compress": "gzip",
                               "chunks": [{"data": "a", "delay_ms": 3}], "counter": {"key": "c", "reset": true,
                               "max": 3, "loop": true}, "probability": 4}]}],
    "websockets": [{"path": "/ws", "script": [{"send": "hi"}], "match": {"query": {"a": "b"}}}],
    "sse": [{"path": "/s", "events": [{"id": "1", "event": "e", "data": "d", "retry": 10, "delay_ms": 2}],
             "repeat": true, "method": " post ", "headers": {"A": "b"}, "status": 202, "cookies": [{"name": "n"}]}],
    "log": {"enable": true, "dir": "./l", "max_size": 5, "max_files": 2, "format": "text"}
  })");
  // ASSERT for the sizes, since indexing an empty vector in the next lines would be undefined.
  ASSERT_EQ(c.listen.size(), 1u);
  EXPECT_EQ(c.listen[0].port, 8080);
  // The document says "HTTPS" in capitals, so the protocol is recognised whatever its case.
  EXPECT_TRUE(c.listen[0].isHttps());
  EXPECT_EQ(c.listen[0].keyFile, "k.pem");
  ASSERT_EQ(c.statics.size(), 1u);
  EXPECT_TRUE(c.statics[0].download);
  // Kept in lower case as written. The reader does not tidy methods: the event stream's " post "
  // further down keeps its spaces too, so code using these values has to normalise them.
  EXPECT_EQ(c.statics[0].allowMethods, std::vector<std::string>{"get"});
  ASSERT_EQ(c.routes.size(), 1u);
  const auto& r = c.routes[0];
  EXPECT_EQ(r.method, "get");
  ASSERT_TRUE(r.match);
  EXPECT_EQ(r.match->body.at("user.id"), Value(7.0));
  // Checked apart from the value, because an integer 7 and 7.0 can compare equal. Numbers in
  // free-form fields are held as floating point even when written as integers.
  EXPECT_TRUE(r.match->body.at("user.id").is_number_float());
  ASSERT_TRUE(r.extract);
  EXPECT_EQ(r.extract->rules.at("name"), "user.name");
  ASSERT_EQ(r.responses.size(), 1u);
  const auto& x = r.responses[0];
  EXPECT_EQ(x.status, 201);
  // The same holds for numbers deep inside a response body, here within a list in an object.
  EXPECT_EQ(x.body["a"][0], Value(1.0));
  EXPECT_EQ(x.cookies[0].maxAge, -1);
  EXPECT_EQ(x.cookies[0].sameSite, "Lax");
  EXPECT_EQ(x.templatePath, "t.tpl");
  EXPECT_EQ(x.chunks[0].delayMs, 3);
  ASSERT_TRUE(x.counter);
  EXPECT_TRUE(x.counter->loop);
  EXPECT_EQ(x.counter->max, 3);
  EXPECT_EQ(x.probability, 4);
  ASSERT_EQ(c.websockets.size(), 1u);
  EXPECT_EQ(c.websockets[0].script[0]["send"], "hi");
  ASSERT_EQ(c.sse.size(), 1u);
  EXPECT_EQ(c.sse[0].method, " post ");
  EXPECT_EQ(c.sse[0].events[0].retry, 10);
  ASSERT_TRUE(c.log);
  EXPECT_EQ(c.log->format, "text");
}

TEST(MockConfig, KeysIgnoreCaseExactMatchAndLaterDuplicateWin) {
  EXPECT_EQ(ok(R"({"Listen": [{"PORT": 1}]})").listen.at(0).port, 1);
  // Both spellings name the same field: the later one in the text wins.
  EXPECT_EQ(ok(R"({"listen": [{"port": 1}], "LISTEN": [{"port": 2}]})").listen.at(0).port, 2);
  // The pair from above in the other order. The value 1 wins this time, so what decides is the
  // position in the text and not which spelling matches exactly.
  EXPECT_EQ(ok(R"({"LISTEN": [{"port": 2}], "listen": [{"port": 1}]})").listen.at(0).port, 1);
  EXPECT_EQ(ok(R"({"listen": [{"port": 1, "port": 3}]})").listen.at(0).port, 3);
  // Both odd spellings are accepted, and the route's own 1 does not reach the response, which
  // keeps its 9.
  EXPECT_EQ(ok(R"({"routes": [{"Delay_MS": 1, "responses": [{"Delay_Ms": 9}]}]})").routes.at(0).responses.at(0).delayMs, 9);
  // cert_file belongs to a listener and holds text there. In a response it is an unknown key, so
  // its number is skipped and not refused as a wrong type.
  EXPECT_EQ(ok(R"({"routes": [{"responses": [{"cert_file": 1, "nope": {}, "status": 5}]}]})").routes.at(0).responses.at(0).status, 5);
}

TEST(MockConfig, NullsEmptyDocumentsAndUnknownKeys) {
  auto c = ok("null");
  EXPECT_TRUE(c.listen.empty());
  EXPECT_FALSE(c.log);
  // A null counts as if the key were missing: lists stay empty, optional parts stay unset and
  // status keeps its 0. The body is itself free-form, so there null is the value.
  c = ok(R"({"listen": null, "log": null, "routes": [{"match": null, "when": null, "responses": [{"body": null, "status": null}]}]})");
  EXPECT_TRUE(c.listen.empty());
  EXPECT_FALSE(c.routes.at(0).match);
  EXPECT_FALSE(c.routes.at(0).when);
  EXPECT_TRUE(c.routes.at(0).responses.at(0).body.is_null());
  EXPECT_EQ(c.routes.at(0).responses.at(0).status, 0);
  c = ok(R"({"unknown": [1, 2], "extra": {"x": null}})");
  EXPECT_TRUE(c.routes.empty());
  // The method of an event stream has a default when its key is absent.
  EXPECT_EQ(ok(R"({"sse": [{"path": "/s"}]})").sse.at(0).method, "GET");
}

TEST(MockConfig, AnyValueFieldsKeepWhatWasWritten) {
  // These fields take any JSON type, so the type has to survive the reading. The body's repeated
  // key follows the same rule as elsewhere: the later 2 wins.
  auto c = ok(R"({"routes": [{"when": {"a": 1, "b": true, "c": null, "d": [1, "x"], "e": {"z": 1}},
                               "responses": [{"body": {"k": 1, "k": 2}}]}]})");
  const auto& w = *c.routes.at(0).when;
  EXPECT_TRUE(w.at("a").is_number_float());
  EXPECT_TRUE(w.at("b").is_boolean());
  EXPECT_TRUE(w.at("c").is_null());
  // The list's 1 is stored as floating point but printed without a decimal part.
  EXPECT_EQ(valueText(w.at("d")), "[1 x]");
  EXPECT_EQ(valueText(w.at("e")), "map[z:1]");
  EXPECT_EQ(c.routes.at(0).responses.at(0).body["k"], Value(2.0));
}

TEST(MockConfig, RefusedDocuments) {
  // The groups are empty or cut-off text, integers in a form that is not accepted, wrong types, a
  // root that is neither object nor null, and text after the end. 1e2 is refused although it
  // equals 100, because an integer field takes no exponent. 9223372036854775808 is one more than a
  // signed 64-bit integer holds.
  const char* bad[] = {
      "",
      "   ",
      "{",
      R"({"listen": [{"port": 80.5}]})",
      R"({"listen": [{"port": 1e2}]})",
      R"({"listen": [{"port": "80"}]})",
      R"({"listen": [{"port": 9223372036854775808}]})",
      R"({"listen": {"port": 80}})",
      R"({"listen": [{"host": 5}]})",
      R"({"routes": [{"responses": [{"buffered": "yes"}]}]})",
      R"({"routes": [{"responses": [{"headers": {"A": 1}}]}]})",
      R"({"routes": [{"match": []}]})",
      R"({"log": {"max_size": 1.5}})",
      "[]",
      "5",
      R"({"a": 1} x)",
  };
  for (const char* t : bad) {
    auto r = parseMockConfig(t);
    EXPECT_FALSE(r.has_value()) << t;
    if (!r) {
      EXPECT_FALSE(r.error().text.empty()) << t;
    }
  }
  // The message has to quote the offending number as it was written, so that a user can find it in
  // the document.
  auto r = parseMockConfig(R"({"listen": [{"port": 80.5}]})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("80.5"), std::string::npos) << r.error().text;
}

// n lists, one inside the other, around inner.
std::string nestedLists(std::size_t n, std::string_view inner = "1") {
  // nestedLists(2) gives "[[1]]", and zero gives inner alone.
  return std::string(n, '[') + std::string(inner) + std::string(n, ']');
}

// The document is read, converted and released by walks that recurse once per level: a
// document nested deeper than the limit is refused with the reader's error, whatever its
// size, and one within it is read whole.
TEST(MockConfig, NestingDeeperThanTheLimitIsRefused) {
  // Five levels hold a response body: the document, routes, a route, responses, a response.
  const std::string head = R"({"routes": [{"responses": [{"body": )", tail = "}]}]}";
  struct Case {
    // Counts just the lists in the body; the five levels around it come on top. With the limit of
    // 512, 507 lists reach it exactly and are read, while 508 make 513 levels and are refused.
    std::size_t bodyDepth;
    bool accepted;
  };
  const Case cases[] = {
      {kMaxJsonDepth - 5, true},
      {kMaxJsonDepth - 4, false},
      {100000, false},
      {1000000, false},  // 2 MB of brackets
  };
  for (const auto& c : cases) {
    auto r = parseMockConfig(head + nestedLists(c.bodyDepth) + tail);
    EXPECT_EQ(r.has_value(), c.accepted) << c.bodyDepth;
    if (r) {
      const Value* v = &r->routes.at(0).responses.at(0).body;
      std::size_t depth = 0;
      // Goes down in a loop, counting levels, to show that an accepted document was kept to its
      // full depth with the 1 still at the bottom.
      while (v->is_array()) {
        ++depth;
        v = &v->at(0);
      }
      EXPECT_EQ(depth, c.bodyDepth);
      EXPECT_EQ(*v, Value(1.0));
    } else {
      EXPECT_NE(r.error().text.find("nests deeper than 512"), std::string::npos) << r.error().text;
    }
  }
  // Objects count like lists, anywhere in the document.
  std::string objects;
  // 600 objects inside the outer one make 601 levels. They sit under the unknown key "x", so the
  // limit also covers parts of the document that are otherwise skipped.
  for (int i = 0; i < 600; ++i) objects += R"({"a": )";
  objects += "1" + std::string(600, '}');
  EXPECT_FALSE(parseMockConfig(R"({"x": )" + objects + "}"));
}

TEST(MockConfig, IntegerRangeAndNegativeValues) {
  // The reader checks just that a port is an integer that fits; a negative one passes here and is
  // left to whoever uses it.
  EXPECT_EQ(ok(R"({"listen": [{"port": -1}]})").listen.at(0).port, -1);
  // The largest value that fits, one below the number refused in the test above.
  EXPECT_EQ(ok(R"({"log": {"max_size": 9223372036854775807}})").log->maxSize, INT64_MAX);
  EXPECT_EQ(ok(R"({"listen": [{"port": 0}]})").listen.at(0).port, 0);
}

}  // namespace
