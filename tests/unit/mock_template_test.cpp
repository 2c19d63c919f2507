// Placeholders, functions, time layouts, cookies and form variables.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>

#include "http/testing.hpp"
#include "mock/template.hpp"

using namespace kestrove;
using namespace kestrove::mock;

namespace {

// A typed placeholder that makes up the whole text yields a value of that type; within longer text
// it is inserted as text. A failed conversion differs in the same way: alone, the placeholder
// stays as written, while "n={{@int:query.n}}" receives the raw "abc". The type word ignores case,
// but an unknown one such as hex leaves the placeholder untouched.
TEST(ReplaceVars, TypedPlaceholders) {
  VarMap vars{{"param.id", "42"}, {"query.n", "abc"}, {"query.flag", "T"}, {"query.z", "007"}, {"query.f", "2.5e3"}};
  struct Case {
    const char* in;
    Value want;
  };
  std::vector<Case> cases = {
      {"{{@int:param.id}}", Value(int64_t(42))},
      {"id={{@int:param.id}}", Value("id=42")},
      {"{{@int:query.n}}", Value("{{@int:query.n}}")},
      {"n={{@int:query.n}}", Value("n=abc")},
      {"{{@bool:query.flag}}", Value(true)},
      {"f={{@bool:query.flag}}", Value("f=true")},
      {"{{@INT:query.z}}", Value(int64_t(7))},
      {"{{@int:query.z}}-{{@int:query.z}}", Value("7-7")},
      {"{{@float:query.f}}", Value(2500.0)},
      {"{{@hex:param.id}}", Value("{{@hex:param.id}}")},
      {"{{@int:missing}}", Value("{{@int:missing}}")},
      {"{{@int:param.id}} {{@bool:query.flag}}", Value("42 true")},
  };
  for (const auto& c : cases) {
    Value got = replaceVars(Value(c.in), vars);
    EXPECT_EQ(got, c.want) << c.in << " -> " << got.dump();
    // The JSON library treats 42 and 42.0 as equal, so the equality check alone would let an
    // integer turn into a floating-point number.
    EXPECT_EQ(got.type(), c.want.type()) << c.in;
  }
}

// Variables are filled in one pass: a value that itself looks like a placeholder, such as "{{b}}",
// stays as it is. Names are case-sensitive, even those of headers.
TEST(ReplaceVars, VariablesObjectsAndNoSecondPass) {
  VarMap vars{{"query.name", "bob"}, {"header.User-Agent", "curl"}, {"evil", "{{func.uuid()}}"}, {"a", "{{b}}"}, {"b", "B"}};
  EXPECT_EQ(replaceVars(Value("hello {{query.name}}"), vars), Value("hello bob"));
  EXPECT_EQ(replaceVars(Value("{{header.User-Agent}}|{{header.user-agent}}"), vars), Value("curl|{{header.user-agent}}"));
  EXPECT_EQ(replaceVars(Value("{{evil}}"), vars), Value("{{func.uuid()}}"));
  EXPECT_EQ(replaceVars(Value("{{a}}"), vars), Value("{{b}}"));
  EXPECT_EQ(replaceVars(Value("{{{query.name}}}"), vars), Value("{bob}"));
  Value obj = Value::parse(R"({"{{query.name}}": "{{query.name}}", "n": 1, "l": ["{{b}}", true]})");
  Value out = replaceVars(obj, vars);
  // Only values are filled, at every depth; object keys stay as written. The key with braces comes
  // last because keys are kept in byte order and "{" sorts after the letters.
  EXPECT_EQ(out.dump(), R"({"l":["B",true],"n":1,"{{query.name}}":"bob"})");
  EXPECT_EQ(replaceStringVars("", vars), "");
  // The string form has no type to return, so the typed placeholder gives the text "5".
  EXPECT_EQ(replaceStringVars("{{@int:x}}", VarMap{{"x", "5"}}), "5");
}

TEST(ReplaceVars, FunctionPlaceholders) {
  VarMap vars;
  std::string s = replaceVars(Value("{{func.uuid()}} {{func.uuid()}} {{func.uuid(x)}}"), vars).get<std::string>();
  std::regex three("([0-9a-f-]{36}) ([0-9a-f-]{36}) ([0-9a-f-]{36})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(s, m, three)) << s;
  // The same placeholder text is evaluated once per fill and its result reused. "func.uuid(x)" is
  // a different text, although its argument has no effect, and so gets a new value.
  EXPECT_EQ(m[1], m[2]);
  EXPECT_NE(m[1], m[3]);
  // An unknown function comes back as a placeholder without its arguments. A name starting with a
  // digit is not taken for a function at all, so that text stays exactly as written.
  EXPECT_EQ(replaceVars(Value("{{func.nosuch(1,2)}}"), vars), Value("{{func.nosuch()}}"));
  EXPECT_EQ(replaceVars(Value("{{func.9bad()}}"), vars), Value("{{func.9bad()}}"));
}

// What a request sends lands in the answer as it is: a typed placeholder inside longer text
// inserts the value, and no later step looks for functions or variables in it.
TEST(ReplaceVars, RequestTextIsNeverSearchedAgain) {
  // The fixed 4 is the version digit of a random UUID and [89ab] its variant digit, so a match
  // also shows that the function really ran.
  const std::string uuidShape = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  struct Case {
    std::string text;
    std::string value;  // of query.n
    std::string want;   // a regular expression over the filled text
  };
  const Case cases[] = {
      {"n={{@int:query.n}}!", "{{func.uuid()}}", R"(n=\{\{func\.uuid\(\)\}\}!)"},
      {"n={{@int:query.n}}!", "{{func.random_int(-9223372036854775808,9223372036854775807)}}",
       R"(n=\{\{func\.random_int\(-9223372036854775808,9223372036854775807\)\}\}!)"},
      {"n={{@int:query.n}}!", "{{func.random_string(300000000)}}", R"(n=\{\{func\.random_string\(300000000\)\}\}!)"},
      {"n={{@int:query.n}}!", "{{query.m}}", R"(n=\{\{query\.m\}\}!)"},
      {"n={{@bool:query.n}}{{@int:query.n}}", "{{@int:query.m}}", R"(n=\{\{@int:query\.m\}\}\{\{@int:query\.m\}\})"},
      // The value completes a placeholder with the text written around it: still data.
      {"{{{{@int:query.n}}}}", "query.m", R"(\{\{query\.m\}\})"},
      {"{{func.{{@int:query.n}}()}}", "uuid", R"(\{\{func\.uuid\(\)\}\})"},
      // Written text keeps every step, in order, around the inserted value.
      {"{{@int:query.n}}|{{func.uuid()}}|{{query.m}}|{{@int:query.m}}", "007", "7\\|" + uuidShape + "\\|M\\|M"},
      {"{{func.uuid()}}{{@int:query.n}}{{func.uuid()}}", "x", "(" + uuidShape + ")x\\1"},
  };
  for (const auto& c : cases) {
    VarMap vars{{"query.n", c.value}, {"query.m", "M"}};
    // query.m is set to "M" so that a second search would leave a trace: a request value
    // "{{query.m}}" that was looked at again would come out as M instead of as written.
    Value got = replaceVars(Value(c.text), vars);
    ASSERT_TRUE(got.is_string()) << c.text;
    EXPECT_TRUE(std::regex_match(got.get<std::string>(), std::regex(c.want))) << c.text << " -> " << got.get<std::string>();
    // The other entry points fill the same way.
    EXPECT_EQ(replaceStringVars(c.text, vars).size(), got.get<std::string>().size()) << c.text;
  }
}

// When the upper end is not above the lower one, it becomes the lower one plus 1: the lowest
// number given twice yields itself or its successor, and a reversed pair is handled likewise. At
// the highest int64 there is no successor, so that number is the only answer. The widest pairs
// have a span that does not fit in int64.
TEST(CallFunc, RandomIntTakesEveryInt64Pair) {
  constexpr int64_t lo = INT64_MIN, hi = INT64_MAX;
  struct Case {
    std::string arg;
    int64_t min, max;
  };
  const Case cases[] = {
      {"-9223372036854775808,9223372036854775807", lo, hi},
      {"-9223372036854775808,-9223372036854775808", lo, lo + 1},
      {"9223372036854775807,9223372036854775807", hi, hi},  // min + 1 does not exist
      {"9223372036854775806,9223372036854775807", hi - 1, hi},
      {"-9223372036854775808,0", lo, 0},
      {"0,9223372036854775807", 0, hi},
      {"-5,-3", -5, -3},
      {"9223372036854775807,-9223372036854775808", hi, hi},
  };
  for (const auto& c : cases)
    for (int i = 0; i < 20; ++i) {
      std::string out = callFunc("random_int", c.arg);
      // stoll throws when the text is outside the range of long long, so a result that overflowed
      // as text fails the test as well.
      int64_t v = std::stoll(out);
      EXPECT_TRUE(v >= c.min && v <= c.max) << c.arg << " -> " << out;
    }
}

// Lengths above the limit are cut to kMaxRandomStringBytes instead of being refused, and a
// negative length gives an empty text. The last check calls the generator directly, so the limit
// must hold there too and not only where the argument is parsed.
TEST(CallFunc, RandomStringLengthIsBounded) {
  EXPECT_EQ(callFunc("random_string", "1048576").size(), 1048576u);
  EXPECT_EQ(callFunc("random_string", "300000000").size(), static_cast<std::size_t>(kMaxRandomStringBytes));
  EXPECT_EQ(callFunc("random_string", "9223372036854775807").size(), static_cast<std::size_t>(kMaxRandomStringBytes));
  EXPECT_EQ(callFunc("random_string", "-5"), "");
  EXPECT_EQ(generateRandomString(int64_t{1} << 40).size(), static_cast<std::size_t>(kMaxRandomStringBytes));
}

// Long filling is sent to the blocking pool; the check must see every way a text gets long.
TEST(Filling, CostlyTextsAreRecognised) {
  struct Case {
    std::string text;
    bool costly;
  };
  const Case cases[] = {
      {"{{func.random_string(16)}}", false},
      {"{{func.random_string(1048576)}}", true},
      {"{{func.random_string(300000000)}}", true},
      {"a{{func.random_string(200000)}}b{{func.random_string(200000)}}", true},
      {"{{func.random_string(x)}}", false},
      {std::string(300000, 'a'), false},  // no placeholder: nothing to fill
      {std::string(300000, 'a') + "{{query.a}}", true},
      {"{{func.uuid()}}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fillIsCostly(c.text), c.costly) << c.text.substr(0, 60);
  // The check has to walk into lists and objects, because a single long text at any depth makes
  // the whole fill long.
  EXPECT_TRUE(valueFillIsCostly(Value::parse(R"({"a": [1, {"b": "{{func.random_string(999999)}}"}]})")));
  EXPECT_FALSE(valueFillIsCostly(Value::parse(R"({"a": [1, {"b": "{{func.random_string(9)}}"}]})")));

  // Filled off the loop or on it, the result is the same.
  VarMap vars{{"query.a", "A"}};
  std::string big = std::string(300000, 'x') + "{{query.a}}";
  // Long enough to count as costly, as the table above shows, so this takes the path through the
  // pool. runSync drives the coroutine to its end before big and vars go out of scope.
  std::string got = http::runSync(fillString(big, vars));
  EXPECT_EQ(got, std::string(300000, 'x') + "A");
  Value v = http::runSync(fillValue(Value("{{func.random_string(1048576)}}-{{query.a}}"), vars));
  ASSERT_TRUE(v.is_string());
  // The generated text plus the two characters "-A".
  EXPECT_EQ(v.get<std::string>().size(), 1048576u + 2);
  EXPECT_TRUE(v.get<std::string>().ends_with("-A"));
}

// random_int falls back to 0 for the lower end and 1000 for the upper one when an argument is
// missing or no number: "10" gives 10 to 1000. Spaces around the numbers are ignored.
// random_string falls back to 16 characters, but an explicit 0 gives an empty text.
TEST(CallFunc, ValuesAndRanges) {
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(generateUUID(), uuid));
  for (int i = 0; i < 50; ++i) {
    // Equal ends widen to 5 and 6, so both are valid answers.
    int v = std::stoi(callFunc("random_int", "5,5"));
    EXPECT_TRUE(v == 5 || v == 6) << v;
    v = std::stoi(callFunc("random_int", "10"));
    EXPECT_TRUE(v >= 10 && v <= 1000) << v;
    v = std::stoi(callFunc("random_int", ""));
    EXPECT_TRUE(v >= 0 && v <= 1000) << v;
    v = std::stoi(callFunc("random_int", " 3 , 4 "));
    EXPECT_TRUE(v >= 3 && v <= 4) << v;
    v = std::stoi(callFunc("random_int", "x,y"));
    EXPECT_TRUE(v >= 0 && v <= 1000) << v;
  }
  EXPECT_EQ(callFunc("random_string", "").size(), 16u);
  EXPECT_EQ(callFunc("random_string", " 5 ").size(), 5u);
  EXPECT_EQ(callFunc("random_string", "x").size(), 16u);
  EXPECT_EQ(callFunc("random_string", "0"), "");
  EXPECT_TRUE(std::regex_match(callFunc("random_string", "40"), std::regex("[a-zA-Z0-9]{40}")));
  // Seconds since 1970 have ten digits and milliseconds thirteen, which tells the two units apart
  // without knowing the current time.
  EXPECT_TRUE(std::regex_match(callFunc("timestamp", ""), std::regex("[0-9]{10}")));
  EXPECT_EQ(callFunc("timestamp_sec", "").size(), 10u);
  EXPECT_TRUE(std::regex_match(callFunc("timestamp_ms", "ignored"), std::regex("[0-9]{13}")));
  EXPECT_TRUE(std::regex_match(callFunc("now", ""), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_TRUE(std::regex_match(callFunc("date", ""), std::regex(R"(\d{4}-\d\d-\d\d)")));
  EXPECT_TRUE(std::regex_match(callFunc("time", ""), std::regex(R"(\d\d:\d\d:\d\d)")));
  EXPECT_EQ(callFunc("other", "a"), "{{func.other()}}");
}

TEST(TimeLayout, ReferenceMomentElements) {
  setenv("TZ", "UTC", 1);
  // tzset makes the C library read the changed TZ; localtime_r, for one, need not notice it by
  // itself.
  tzset();
  // 2024-03-05 07:08:09.120 UTC, a Tuesday.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1709622489)) + std::chrono::milliseconds(120);
  struct Case {
    const char* layout;
    const char* want;
  };
  // A layout is written as the reference moment would look. Zeros after the dot keep trailing
  // zeros and nines drop them, so 120 ms gives .120 or .12. The Z forms print "Z" at offset zero.
  // "002" is the day of the year: 31 + 29 + 5 = 65. "Jan" and "Mon" do not count when a lower-case
  // letter follows, which keeps "Jane" and "Month" as plain text.
  const Case cases[] = {
      {"2006-01-02 15:04:05", "2024-03-05 07:08:09"},
      {"06/1/2 3:4:5 PM", "24/3/5 7:8:9 AM"},
      {"Jan January Mon Monday", "Mar March Tue Tuesday"},
      {"03pm", "07am"},
      {"_2|02|2", " 5|05|5"},
      {".000|.999|.0|,00", ".120|.12|.1|,12"},
      {"-0700 -07:00 -07 Z07:00 Z0700", "+0000 +00:00 +00 Z Z"},
      {"MST", "UTC"},
      {"002", "065"},
      {"Jane Month", "Jane Month"},
      {"literal text: x", "literal text: x"},
      {"15h", "07h"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTimeLayout(c.layout, t), c.want) << c.layout;
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // The same instant eight hours further east: 07:08:09 becomes 15:08:09, and the Z form now
  // prints the offset.
  EXPECT_EQ(formatTimeLayout("2006-01-02T15:04:05-07:00 Z0700", t), "2024-03-05T15:08:09+08:00 +0800");
  // The zone belongs to the whole process, so it must not stay set for the tests that run
  // afterwards.
  unsetenv("TZ");
  tzset();
}

TEST(Cookies, BuiltFromConfigurationAndTemplates) {
  CookieConf c;
  c.name = "sid";
  c.value = "{{query.v}}";
  c.path = "/{{query.p}}";
  c.domain = ".example.com";
  c.maxAge = -5;
  c.secure = true;
  c.httpOnly = true;
  c.sameSite = "  Strict ";
  c.expires = "2030-01-02T03:04:05+08:00";
  VarMap vars{{"query.v", "abc"}, {"query.p", "app"}};
  // Two steps in a fixed order: the cookie is first built with the placeholders still in its value
  // and path, then these are filled from the variables.
  auto k = applyCookieTemplates(buildCookieFromConf(c), vars);
  // The dot before the domain is dropped, a negative maxAge is written as Max-Age=0, and the
  // SameSite text is trimmed. The expiry is converted to GMT: 03:04:05 at +08:00 is 19:04:05 on
  // the day before.
  EXPECT_EQ(k.string(), "sid=abc; Path=/app; Domain=example.com; Expires=Tue, 01 Jan 2030 19:04:05 GMT; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  c.expires = "2030-01-02T03:04:05";  // no zone: ignored
  c.sameSite = "weird";
  // Zero means that no Max-Age is written, unlike a negative number. An unknown SameSite word is
  // left out as well.
  c.maxAge = 0;
  c.secure = c.httpOnly = false;
  EXPECT_EQ(applyCookieTemplates(buildCookieFromConf(c), vars).string(), "sid=abc; Path=/app; Domain=example.com");
  // A space in the value makes the cookie text put it in quotes.
  c.value = "a b";
  EXPECT_EQ(buildCookieFromConf(c).string().substr(0, 10), "sid=\"a b\";");
}

TEST(Rfc3339, Table) {
  EXPECT_TRUE(parseRfc3339("2030-01-02T03:04:05Z"));
  EXPECT_TRUE(parseRfc3339("2030-01-02T03:04:05.123-07:00"));
  EXPECT_FALSE(parseRfc3339("2030-01-02T03:04:05"));
  EXPECT_FALSE(parseRfc3339("2030-01-02 03:04:05Z"));
  // The text has the right shape, but February has no 30th day, so the calendar date is checked
  // too.
  EXPECT_FALSE(parseRfc3339("2030-02-30T03:04:05Z"));
  EXPECT_FALSE(parseRfc3339("tomorrow"));
  // Exact instants, and times beyond what the clock can count become its ends.
  using std::chrono::system_clock;
  // Counts clock ticks since 1970, which are nanoseconds here: 1.5 seconds is 1'500'000'000. It
  // dereferences the result unchecked, so it may be given only texts that parse.
  auto at = [](std::string_view s) { return parseRfc3339(s)->time_since_epoch().count(); };
  EXPECT_EQ(at("1970-01-01T00:00:01.5Z"), 1'500'000'000);
  EXPECT_EQ(at("1970-01-01T01:00:00+01:00"), 0);
  // A signed 64-bit count of nanoseconds reaches from the year 1677 to 2262. Times beyond it must
  // stop at the ends; a plain conversion would overflow and could turn a far future time into a
  // past one.
  EXPECT_EQ(*parseRfc3339("3000-01-01T00:00:00Z"), system_clock::time_point::max());
  EXPECT_EQ(*parseRfc3339("9999-12-31T23:59:59.999Z"), system_clock::time_point::max());
  EXPECT_EQ(*parseRfc3339("1000-01-01T00:00:00Z"), system_clock::time_point::min());
}

TEST(FormVars, MultipartAndUrlEncoded) {
  std::string body =
      "--XX\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nx\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "hello world!\r\n--XX--\r\n";
  auto t = http::newTestRequest("POST", "/up?q=1", body);
  t->req.header.set("Content-Type", "multipart/form-data; boundary=XX");
  VarMap vars;
  // The lambda captures by reference, and its coroutine uses those captures through the closure.
  // That works because runSync finishes inside this full expression, while the temporary closure
  // still exists.
  http::runSync([&]() -> asio::awaitable<void> { co_await injectFormVars(t->req, vars, body); }());
  EXPECT_EQ(vars["form.name"], "x");
  EXPECT_EQ(vars["form.doc.filename"], "a.txt");
  // A file part yields its name and its size, here the 12 bytes of "hello world!" without the line
  // break before the boundary.
  EXPECT_EQ(vars["form.doc.size"], "12");
  // Fields come from the body alone; the q in the URL must not appear as a form variable.
  EXPECT_FALSE(vars.contains("form.q"));

  std::string enc = "a=1&a=2&b=%20x+y";
  auto u = http::newTestRequest("POST", "/f?q=1", enc);
  // Neither the case of the media type nor a parameter after it may prevent the body from being
  // read as a form.
  u->req.header.set("Content-Type", "Application/X-WWW-Form-Urlencoded; charset=utf-8");
  VarMap v2;
  http::runSync([&]() -> asio::awaitable<void> { co_await injectFormVars(u->req, v2, enc); }());
  // Of a repeated field the first value is kept. Both %20 and "+" decode to a space.
  EXPECT_EQ(v2["form.a"], "1");
  EXPECT_EQ(v2["form.b"], " x y");
  EXPECT_FALSE(v2.contains("form.q"));
  auto j = http::newTestRequest("POST", "/f", "a=1");
  j->req.header.set("Content-Type", "application/json");
  VarMap v3;
  http::runSync([&]() -> asio::awaitable<void> { co_await injectFormVars(j->req, v3, "a=1"); }());
  // The body would parse as a form, but the content type says JSON, so nothing is added.
  EXPECT_TRUE(v3.empty());
}

// What counts is a ".." segment that a value brings in or completes: "files/.{{param.name}}" with
// "./x" would become "files/../x". A backslash separates segments as a slash does. Dots that are
// only part of a name, as in "..a", are allowed, and so is a ".." that the template itself
// contains.
TEST(PathSubstitution, RefusesValuesThatLeaveTheNamedPath) {
  struct Case {
    const char* tpl;
    const char* value;
    bool refused;
  };
  const Case cases[] = {
      {"files/{{param.name}}.json", "a", false},
      {"files/{{param.name}}.json", "..", true},
      {"files/{{param.name}}", "../../etc/passwd", true},
      {"files/{{param.name}}", "a/../b", true},
      {"files/{{param.name}}", "a\\..\\b", true},
      {"files/.{{param.name}}", "./x", true},
      {"files/{{param.name}}", "..a", false},
      {"files/{{param.name}}", "a..", false},
      {"../shared/{{param.name}}", "ok", false},
      {"files/{{@int:param.name}}", "..", true},
      {"files/x", "..", false},
  };
  for (const auto& c : cases) {
    VarMap vars{{"param.name", c.value}};
    EXPECT_EQ(substitutionEscapesPath(c.tpl, vars), c.refused) << c.tpl << " / " << c.value;
  }
  // The length is given because a string built from the bare literal would end at the zero byte.
  // System calls end a path there too, so the file opened would not be the one the full text
  // names.
  VarMap nul{{"param.name", std::string("a\0b", 3)}};
  EXPECT_TRUE(substitutionEscapesPath("files/{{param.name}}", nul));
}

TEST(PathSubstitution, RefusesValuesThatMakeThePathAbsolute) {
  struct Case {
    const char* tpl;
    const char* value;
    const char* want;  // the filled path, or nullptr when refused
  };
  const Case cases[] = {
      {"{{query.f}}", "/etc/hostname", nullptr},
      {"{{query.f}}", "data/a.txt", "data/a.txt"},
      {"{{query.f}}/x", "/etc", nullptr},
      {"{{query.f}}/etc/passwd", "", nullptr},  // an empty value leaves the template's own "/" first
      {"{{@int:query.f}}.txt", "/etc/hostname", nullptr},
      {"{{@int:query.f}}", "/etc/hostname", "{{@int:query.f}}"},  // not an int: the text stays as written
      {"{{query.f}}{{query.f}}", "/x", nullptr},
      {"/srv/files/{{query.f}}", "/etc/hostname", "/srv/files//etc/hostname"},  // stays under /srv/files
      {"/srv/files/{{query.f}}", "a", "/srv/files/a"},
      {"files/{{query.f}}", "/etc", "files//etc"},
  };
  for (const auto& c : cases) {
    VarMap vars{{"query.f", c.value}};
    auto got = fillPath(c.tpl, vars);
    // Both functions must agree: whatever fillPath refuses, the separate check reports as
    // escaping. For accepted values the exact path is compared, including the doubled slash that a
    // value with a leading slash leaves behind.
    if (!c.want) {
      EXPECT_FALSE(got) << c.tpl << " / " << c.value << " -> " << got.value_or("");
      EXPECT_TRUE(substitutionEscapesPath(c.tpl, vars)) << c.tpl << " / " << c.value;
    } else {
      ASSERT_TRUE(got) << c.tpl << " / " << c.value;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(FilledJson, SameBytesAsFillingThenEncoding) {
  // The oracle is the two-step path: fill a copy of the value, then encode it.
  VarMap vars{{"param.id", "42"}, {"query.n", "abc"}, {"query.flag", "T"}, {"query.f", "2.5"},
              {"query.nan", "nan"}, {"query.inj", "{{param.id}}"}, {"header.X-A", "<a&b>"}};
  const char* docs[] = {
      R"({"id": "{{@int:param.id}}", "name": "demo"})",
      R"({"b": "{{@bool:query.flag}}", "a": ["{{@float:query.f}}", "x{{@int:param.id}}", 1.5, null, true]})",
      R"({"n": "{{@int:query.n}}", "s": "n={{@int:query.n}}", "h": "{{header.X-A}}"})",
      R"({"{{param.id}}": "keys stay", "deep": {"deeper": [["{{param.id}}"], {"z": "{{nosuch}}"}]}})",
      R"(["{{@int:query.inj}}", "v={{@int:query.inj}}", "{{query.inj}}"])",
      R"({"f": "{{func.nosuch(1,2)}}", "u": "\u2028<&>", "q": "\"{{param.id}}\""})",
      R"({"nan": "{{@float:query.nan}}"})",
      R"({"inner": {"nan": "{{@float:query.nan}}"}, "later": "{{param.id}}"})",
      R"(1e300)",
      R"([])",
      R"({})",
      R"("{{@int:param.id}}")",
  };
  for (const char* d : docs) {
    Value v = Value::parse(d);
    // Both paths start from the same tree with its numbers as doubles, so a difference in the
    // output can only come from the filling or the encoding.
    numbersToDouble(v);
    std::string want;
    bool wantOk = encodeJson(replaceVars(v, vars), want);
    std::string got;
    bool ok = encodeFilledJson(v, vars, got);
    EXPECT_EQ(ok, wantOk) << d;
    // When the two-step path fails, the other one has to fail as well, but its output is not
    // compared, since it may hold text written before the failing value was reached.
    if (wantOk) {
      EXPECT_EQ(got, want) << d;
    }
  }
}

TEST(FilledJson, PlaceholderAndInsertionChecks) {
  // A bare "{{" in any nested text is enough, even without its closing braces. Keys do not count,
  // because filling leaves them alone.
  EXPECT_TRUE(holdsPlaceholder(Value::parse(R"({"a": [1, {"b": "x{{y"}]})")));
  EXPECT_FALSE(holdsPlaceholder(Value::parse(R"({"{{k}}": [1, {"b": "x{y}"}]})")));
  // States whether a typed placeholder would put a raw value into surrounding text. One that makes
  // up the whole text does not, because its result is a value by itself; with anything around it,
  // or with two side by side, it does.
  struct Case {
    const char* text;
    bool inserts;
  };
  const Case cases[] = {
      {"plain", false},
      {"{{param.id}}", false},
      {"{{@int:param.id}}", false},       // the whole text: a value, nothing searched again
      {"id={{@int:param.id}}", true},     // the raw value lands in text searched again
      {"{{@int:a}}{{@int:a}}", true},
      {"{{@a{{@int:q}}", true},            // not typed at the start, typed later
      {"{{@:x}}", false},                  // no type word: not a typed placeholder
  };
  for (const auto& c : cases) EXPECT_EQ(typedInsertsText(c.text), c.inserts) << c.text;
}

}  // namespace
