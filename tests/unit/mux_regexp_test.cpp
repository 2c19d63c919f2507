// Template compilation: expressions, default patterns, strict slash, errors, and the
// text helpers used for cleaning and quoting.
#include <gtest/gtest.h>

#include "mux/regexp.hpp"
#include "http/path.hpp"
#include "mux/text.hpp"

namespace kestrove::mux {
namespace {

struct CompileCase {
  std::string tpl;
  RegexpType type;
  bool strict;
  std::string pattern;  // expected expression
  bool wildcardPort;
};

class CompileTest : public ::testing::TestWithParam<CompileCase> {};

// Variables become groups named v0, v1 and so on by position, whatever the template calls them.
// The original template text must still be available unchanged after compiling.
TEST_P(CompileTest, BuildsAnchoredExpression) {
  const auto& c = GetParam();
  auto rr = RouteRegexp::New(c.tpl, c.type, {c.strict, false});
  ASSERT_TRUE(rr.has_value()) << rr.error();
  EXPECT_EQ((*rr)->pattern(), c.pattern);
  EXPECT_EQ((*rr)->wildcardHostPort(), c.wildcardPort);
  EXPECT_EQ((*rr)->templateText(), c.tpl);
}

// A variable without its own pattern gets one by type: [^/]+ in paths, [^.]+ in hosts and .* in
// queries, so a path variable stops at a slash and a host variable at a dot. Literal dots are
// escaped. Prefix expressions have no closing "$". A query template that ends in "=" accepts any
// value. The port counts as a wildcard for a host template that names none.
INSTANTIATE_TEST_SUITE_P(
    Templates, CompileTest,
    ::testing::Values(
        CompileCase{"/users/{id:[0-9]+}", RegexpType::Path, false, "^/users/(?P<v0>[0-9]+)$", false},
        CompileCase{"/users/{id}", RegexpType::Path, false, "^/users/(?P<v0>[^/]+)$", false},
        CompileCase{"/files/{path:.*}", RegexpType::Prefix, false, "^/files/(?P<v0>.*)", false},
        CompileCase{"/a.b/{x}/{y:[a-z]+}.json", RegexpType::Path, false,
                    "^/a\\.b/(?P<v0>[^/]+)/(?P<v1>[a-z]+)\\.json$", false},
        // Balanced braces inside a pattern belong to the variable.
        CompileCase{"/x/{id:[0-9]{3}}", RegexpType::Path, false, "^/x/(?P<v0>[0-9]{3})$", false},
        CompileCase{"/x/{id:(?:a|b)}", RegexpType::Path, false, "^/x/(?P<v0>(?:a|b))$", false},
        CompileCase{"{sub}.example.com", RegexpType::Host, false, "^(?P<v0>[^.]+)\\.example\\.com$", true},
        CompileCase{"{sub}.example.com:8080", RegexpType::Host, false, "^(?P<v0>[^.]+)\\.example\\.com:8080$", false},
        CompileCase{"{sub}.example.com:{port}", RegexpType::Host, false,
                    "^(?P<v0>[^.]+)\\.example\\.com:(?P<v1>[^.]+)$", false},
        // Strict slash makes the final slash optional for full paths only.
        CompileCase{"/docs/", RegexpType::Path, true, "^/docs[/]?$", false},
        CompileCase{"/docs", RegexpType::Path, true, "^/docs[/]?$", false},
        CompileCase{"/docs/", RegexpType::Prefix, true, "^/docs/", false},
        CompileCase{"/docs/", RegexpType::Path, false, "^/docs/$", false},
        CompileCase{"foo=", RegexpType::Query, false, "^foo=.*$", false},
        CompileCase{"foo={bar}", RegexpType::Query, false, "^foo=(?P<v0>.*)$", false},
        CompileCase{"foo=bar", RegexpType::Query, false, "^foo=bar$", false},
        CompileCase{"", RegexpType::Path, false, "^$", false}));

struct ErrorCase {
  std::string tpl;
  RegexpType type;
  std::string message;
};

class CompileErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// The whole message is compared, so a change in its wording breaks these cases.
TEST_P(CompileErrorTest, RefusesWithMessage) {
  const auto& c = GetParam();
  auto rr = RouteRegexp::New(c.tpl, c.type, {});
  ASSERT_FALSE(rr.has_value());
  EXPECT_EQ(rr.error().message(), c.message);
}

// A brace left open or closed once too often is reported with the whole template, while an empty
// name or pattern is reported with just the variable's own text. A capturing group inside a
// pattern is refused because it would add a group beside the v0, v1 ones.
INSTANTIATE_TEST_SUITE_P(
    Templates, CompileErrorTest,
    ::testing::Values(
        ErrorCase{"/x/{id", RegexpType::Path, "mux: unbalanced braces in \"/x/{id\""},
        ErrorCase{"/x/id}", RegexpType::Path, "mux: unbalanced braces in \"/x/id}\""},
        ErrorCase{"/x/{id:[0-9]{3}", RegexpType::Path, "mux: unbalanced braces in \"/x/{id:[0-9]{3}\""},
        ErrorCase{"/x/{:[0-9]+}", RegexpType::Path, "mux: missing name or pattern in \"{:[0-9]+}\""},
        ErrorCase{"/x/{id:}", RegexpType::Path, "mux: missing name or pattern in \"{id:}\""},
        ErrorCase{"/x/{}", RegexpType::Path, "mux: missing name or pattern in \"{}\""},
        ErrorCase{"/x/{id:(a|b)}", RegexpType::Path,
                  "route /x/{id:(a|b)} contains capture groups in its regexp. Only non-capturing groups are "
                  "accepted: e.g. (?:pattern) instead of (pattern)"}));

// The braces balance here, so the template is split without error and the open parenthesis fails
// when the expression is compiled. Just the start of the message is checked, not the detail after
// it.
TEST(CompileTest, BadVariablePatternIsRefused) {
  auto rr = RouteRegexp::New("/x/{id:a(b}", RegexpType::Path, {});
  ASSERT_FALSE(rr.has_value());
  EXPECT_TRUE(rr.error().message().starts_with("error parsing regexp: ")) << rr.error();
}

struct ExtractCase {
  std::string tpl;
  RegexpType type;
  bool strict;
  std::string input;
  bool match;
  // The expected variables; they are compared when the input matches.
  VarMap vars;
};

class ExtractTest : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractTest, MatchesAndExtracts) {
  const auto& c = GetParam();
  auto rr = RouteRegexp::New(c.tpl, c.type, {c.strict, false});
  ASSERT_TRUE(rr.has_value()) << rr.error();
  EXPECT_EQ((*rr)->matches(c.input), c.match) << c.tpl << " vs " << c.input;
  VarMap vars;
  // matches and extract must give the same verdict on the same input.
  EXPECT_EQ((*rr)->extract(c.input, vars), c.match);
  if (c.match) {
    EXPECT_EQ(vars, c.vars);
  }
}

// A prefix does not end at a segment border, so "/files" also accepts "/filesystem". Strict slash
// allows one optional final slash: "/d/{x}a//" compiles to an ending of "a/[/]?", which takes
// "/d/ba//" and "/d/ba/" and leaves "b" in x. A default pattern needs at least one character, so
// ".test" fails for "{x}.test", whereas "{x:.*}" may be empty and accepts "/p/.json".
INSTANTIATE_TEST_SUITE_P(
    Inputs, ExtractTest,
    ::testing::Values(
        ExtractCase{"/users/{id:[0-9]+}", RegexpType::Path, false, "/users/42", true, {{"id", "42"}}},
        ExtractCase{"/users/{id:[0-9]+}", RegexpType::Path, false, "/users/abc", false, {}},
        ExtractCase{"/users/{id:[0-9]+}", RegexpType::Path, false, "/users/42/x", false, {}},
        ExtractCase{"/users/{id}", RegexpType::Path, false, "/users/a/b", false, {}},
        ExtractCase{"/files/{path:.*}", RegexpType::Prefix, false, "/files/a/b/c.txt", true, {{"path", "a/b/c.txt"}}},
        ExtractCase{"/files", RegexpType::Prefix, false, "/filesystem", true, {}},
        ExtractCase{"/files", RegexpType::Prefix, false, "/file", false, {}},
        ExtractCase{"/static", RegexpType::Path, false, "/static", true, {}},
        ExtractCase{"/static", RegexpType::Path, false, "/static/", false, {}},
        ExtractCase{"/static", RegexpType::Path, true, "/static/", true, {}},
        ExtractCase{"/static/", RegexpType::Path, true, "/static", true, {}},
        ExtractCase{"/static/", RegexpType::Path, true, "/static//", false, {}},
        ExtractCase{"/{a}/{b}", RegexpType::Path, true, "/x/y/", true, {{"a", "x"}, {"b", "y"}}},
        // A name repeated within one template keeps its last group's text.
        ExtractCase{"/{a}/{a}", RegexpType::Path, false, "/x/y", true, {{"a", "y"}}},
        ExtractCase{"{sub}.example.com", RegexpType::Host, false, "api.example.com", true, {{"sub", "api"}}},
        ExtractCase{"{sub}.example.com", RegexpType::Host, false, "a.b.example.com", false, {}},
        ExtractCase{"www.example.com", RegexpType::Host, false, "www.example.com", true, {}},
        ExtractCase{"www.example.com", RegexpType::Host, false, "wwwxexample.com", false, {}},
        ExtractCase{"id={id:[0-9]+}", RegexpType::Query, false, "id=17", true, {{"id", "17"}}},
        ExtractCase{"id={id:[0-9]+}", RegexpType::Query, false, "", false, {}},
        ExtractCase{"debug=", RegexpType::Query, false, "debug=", true, {}},
        ExtractCase{"debug=", RegexpType::Query, false, "debug=anything", true, {}},
        ExtractCase{"mode=fast", RegexpType::Query, false, "mode=fast", true, {}},
        ExtractCase{"mode=fast", RegexpType::Query, false, "mode=faster", false, {}},
        ExtractCase{"/名前/{n}", RegexpType::Path, false, "/名前/値", true, {{"n", "値"}}},
        // Literal text after the last variable, with and without strict slash.
        ExtractCase{"/u/{name}/edit", RegexpType::Path, true, "/u/x/edit/", true, {{"name", "x"}}},
        ExtractCase{"/u/{name}/edit", RegexpType::Path, true, "/u/x/edit", true, {{"name", "x"}}},
        ExtractCase{"/u/{name}/edit", RegexpType::Path, false, "/u/x/edit/", false, {}},
        ExtractCase{"/d/{x}a//", RegexpType::Path, true, "/d/ba//", true, {{"x", "b"}}},
        ExtractCase{"/d/{x}a//", RegexpType::Path, true, "/d/ba/", true, {{"x", "b"}}},
        ExtractCase{"/p/{x:.*}.json", RegexpType::Path, false, "/p/.json", true, {{"x", ""}}},
        ExtractCase{"/p/{x:.*}.json", RegexpType::Path, false, "/p.json", false, {}},
        ExtractCase{"{x}.test", RegexpType::Host, false, ".test", false, {}},
        ExtractCase{"{a}-{b}", RegexpType::Host, false, "one-two", true, {{"a", "one"}, {"b", "two"}}}));

// The result starts with "/", and ".." cannot climb above the root. A final slash is kept if it
// was written: "/a/b/../" gives "/a/" but "/a/b/.." gives "/a". Percent escapes are not decoded,
// so "%2F..%2F" is ordinary text, and so is a segment of three dots.
TEST(TextTest, CleanPath) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "/"},           {"/", "/"},           {"a/b", "/a/b"},        {"/a//b/../c", "/a/c"},
      {"/a/./b/", "/a/b/"}, {"/../x", "/x"},      {"/a/b/..", "/a"},      {"/a/b/../", "/a/"},
      {"//", "/"},         {"/./", "/"},         {"/abc/..", "/"},       {"/a%2F..%2Fb", "/a%2F..%2Fb"},
      {"/a/...", "/a/..."}, {"/a/b/c/../../d", "/a/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::cleanPath(c.in), c.out) << c.in;
}

// Readable UTF-8 passes through unchanged, while a byte that is not valid UTF-8 is shown as a hex
// escape such as \xff.
TEST(TextTest, QuoteShowsControlCharactersEscaped) {
  EXPECT_EQ(text::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(text::quote("tab\there\n"), "\"tab\\there\\n\"");
  EXPECT_EQ(text::quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
  EXPECT_EQ(text::quote("名前"), "\"名前\"");
}

TEST(TextTest, EscapingAndQueryKeys) {
  // In a path, "/" and marks such as ":", "@" and "+" stay as they are, while "?", "#" and "%" are
  // escaped because they would change how the URL is read. The query form also escapes "/", "&"
  // and "=", and turns a space into "+", not "%20".
  EXPECT_EQ(http::escapePath("/a b/c?d#e%"), "/a%20b/c%3Fd%23e%25");
  EXPECT_EQ(http::escapePath("/a:b@c;d=e&f+g$h,"), "/a:b@c;d=e&f+g$h,");
  EXPECT_EQ(http::escapeQuery("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(http::unescapeQuery("a+b%26"), "a b&");
  // A cut-off escape or one with digits that are not hex gives no result, instead of passing the
  // text through.
  EXPECT_FALSE(http::unescapeQuery("a%2").has_value());
  EXPECT_FALSE(http::unescapeQuery("a%zz").has_value());

  // Pairs are split at both "&" and ";". The key is decoded before it is compared, so "i%64" finds
  // "id", and it must match in full, so "idx" does not. An empty value means the key was there
  // without one; nullopt means it was not found.
  struct Case {
    std::string raw, key;
    std::optional<std::string> value;
  } cases[] = {
      {"id=1&id=2", "id", "1"},
      {"x=1;id=2", "id", "2"},
      {"i%64=5", "id", "5"},
      {"id=%zz&id=3", "id", "3"},       // a pair that fails to decode is skipped
      {"id", "id", ""},                 // key without a value
      {"idx=1", "id", std::nullopt},
      {"", "id", std::nullopt},
      {"q=a+b%20c", "q", "a b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::findFirstQueryKey(c.raw, c.key), c.value) << c.raw;
}

}  // namespace
}  // namespace kestrove::mux
