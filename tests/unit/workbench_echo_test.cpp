#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/testing.hpp"
#include "core/base64.hpp"
#include "workbench/echo.hpp"
#include "workbench/json_text.hpp"

using namespace kestrove;
using namespace kestrove::workbench;

TEST(WorkbenchEcho, FormatSize) {
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {{-5, "-5 B"},           {0, "0 B"},          {1023, "1023 B"},         {1024, "1.0 KB"},
               {1536, "1.5 KB"},       {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {2LL << 30, "2048.0 MB"}};
  for (auto& c : cases) EXPECT_EQ(formatSize(c.n), c.text) << c.n;
}

TEST(WorkbenchEcho, ParseStatusCode) {
  struct Case {
    const char* text;
    std::optional<int> code;
  } cases[] = {{"404", 404},     {"404 Not Found", 404}, {"201x", 201},  {"+200", 200},     {"abc", std::nullopt},
               {"99", std::nullopt}, {"600", std::nullopt}, {"", std::nullopt}, {"-404", std::nullopt}, {"599", 599},
               {"100", std::nullopt}, {"101", std::nullopt}, {"199", std::nullopt}, {"200", 200}};
  for (auto& c : cases) EXPECT_EQ(parseStatusCode(c.text), c.code) << c.text;
}

TEST(WorkbenchEcho, GetParamHeaderFirstThenExactQueryName) {
  auto t = http::newTestRequest("GET", "/api/echo?X-Response-Status-Code=201&x-response-type=xml");
  auto& r = t->req;
  EXPECT_EQ(getParam(r, "X-Response-Status-Code"), "201");
  EXPECT_EQ(getParam(r, "X-Response-Type"), "") << "query names are case-sensitive";
  r.header.set("x-response-status-code", "404");
  EXPECT_EQ(getParam(r, "X-Response-Status-Code"), "404");
  r.header.set("X-Response-Status-Code", "");
  EXPECT_EQ(getParam(r, "X-Response-Status-Code"), "201") << "an empty header counts as absent";
}

TEST(WorkbenchEcho, JsonEscapingAndInvalidUtf8) {
  EXPECT_EQ(jsonString("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")");
  EXPECT_EQ(jsonString(std::string("ok\xff\xfe!")), R"("ok\ufffd\ufffd!")");
  EXPECT_EQ(jsonString("汉字\n\t\x01"), "\"汉字\\n\\t\\u0001\"");
  EXPECT_EQ(jsonString("\xe2\x80\xa8"), R"("\u2028")");
}

namespace {
struct Reply {
  int code;
  http::Headers headers;
  std::string body;
};

Reply run(std::unique_ptr<http::TestRequest> t) {
  http::ResponseRecorder w;
  http::runSync(handleEchoRequest(w, t->req));
  return {w.code, w.headers, w.body};
}

std::unique_ptr<http::TestRequest> req(std::string method, std::string target, std::string body = "",
                                       std::vector<std::pair<std::string, std::string>> hdrs = {}) {
  auto t = http::newTestRequest(std::move(method), std::move(target), std::move(body));
  for (auto& [k, v] : hdrs) t->req.header.add(k, v);
  return t;
}
}  // namespace

TEST(WorkbenchEcho, JsonRecordOfAGetHasNoBody) {
  auto r = run(req("GET", "/api/echo?a=1&b=%3C", "", {{"User-Agent", "t"}, {"Accept", "*/*"}, {"X-Multi", "1"}, {"X-Multi", "2"}}));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.body,
            "{\"method\":\"GET\",\"url\":\"http://example.com/api/echo?a=1\\u0026b=%3C\",\"headers\":[{\"key\":\"Accept\",\"value\":"
            "\"*/*\"},{\"key\":\"User-Agent\",\"value\":\"t\"},{\"key\":\"X-Multi\",\"value\":\"1, 2\"}]}\n");
}

TEST(WorkbenchEcho, BodyKindsByContentType) {
  struct Case {
    std::string contentType;  // "-" for none
    std::string body;
    std::string expect;  // JSON of the body member
  } cases[] = {
      {"-", "plain <b>", "\"plain \\u003cb\\u003e\""},
      {"application/json; charset=utf-8", "{\"a\":1}", "\"{\\\"a\\\":1}\""},
      {"TEXT/CSV", "a,b", "\"a,b\""},
      {"image/png", std::string("\x89PNG\r\n\x1a\n0123456789ab", 20),
       "{\"size\":20,\"size_human\":\"20 B\",\"content_hex\":\"89504e470d0a1a0a3031323334353637\"}"},
      {"text/", "x", "{\"size\":1,\"size_human\":\"1 B\",\"content_hex\":\"78\"}"},
      {"application/x-www-form-urlencoded", "b=2&a=1&a=3",
       "{\"fields\":[{\"name\":\"a\",\"value\":\"1\"},{\"name\":\"a\",\"value\":\"3\"},{\"name\":\"b\",\"value\":\"2\"},"
       "{\"name\":\"q\",\"value\":\"9\"}]}"},
      {"multipart/form-data; boundary=XX",
       "--XX\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--XX\r\nContent-Disposition: form-data; "
       "name=\"up\"; filename=\"dir/a.txt\"\r\nContent-Type: text/plain\r\n\r\nhello\r\n--XX--\r\n",
       "{\"fields\":[{\"name\":\"f\",\"value\":\"v\"}],\"files\":[{\"filename\":\"a.txt\",\"size\":5,\"size_human\":\"5 "
       "B\",\"content_type\":\"text/plain\"}]}"},
      {"multipart/form-data; boundary=XX", "--XX\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv",
       "{\"error\":\"Failed to parse form-data: "},
  };
  for (auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.contentType != "-") h.push_back({"Content-Type", c.contentType});
    auto r = run(req("POST", "/api/echo?q=9", c.body, h));
    auto pos = r.body.find(",\"body\":");
    ASSERT_NE(pos, std::string::npos) << r.body;
    EXPECT_TRUE(r.body.substr(pos + 8).starts_with(c.expect)) << c.contentType << "\n" << r.body;
  }
}

TEST(WorkbenchEcho, UrlEncodedBodyOfDeleteListsOnlyQuery) {
  auto r = run(req("DELETE", "/api/echo?q=1", "a=2", {{"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_NE(r.body.find("\"body\":{\"fields\":[{\"name\":\"q\",\"value\":\"1\"}]}"), std::string::npos) << r.body;
}

TEST(WorkbenchEcho, ReplyControls) {
  auto r = run(req("GET", "/api/echo", "",
                   {{"X-Response-Status-Code", "404 Not Found"},
                    {"X-Response-Location", "/elsewhere"},
                    {"X-Response-Headers", R"({"x-custom-one":"1","content-type":"text/evil","X-Bad":"a\r\nInjected: 1"})"},
                    {"X-Response-Download", "report.json"}}));
  EXPECT_EQ(r.code, 404);
  EXPECT_EQ(r.headers.get("Location"), "/elsewhere");
  EXPECT_EQ(r.headers.get("X-Custom-One"), "1");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.get("X-Bad"), "a  Injected: 1");
  EXPECT_FALSE(r.headers.has("Injected"));
  EXPECT_EQ(r.headers.get("Content-Disposition"), "attachment; filename=\"report.json\"");

  // One non-text value drops the whole set.
  r = run(req("GET", "/api/echo", "", {{"X-Response-Headers", R"({"X-A":"1","X-B":2})"}}));
  EXPECT_FALSE(r.headers.has("X-A"));

  for (const char* bad : {"abc", "99", "600"}) {
    r = run(req("GET", "/api/echo", "", {{"X-Response-Status-Code", bad}}));
    EXPECT_EQ(r.code, 200) << bad;
  }

  r = run(req("GET", std::string("/api/echo?X-Response-Body=") + base64Encode(std::string("raw\0!", 5)) + "&X-Response-Status-Code=201"));
  EXPECT_EQ(r.code, 201);
  EXPECT_EQ(r.body, std::string("raw\x00!", 5));

  r = run(req("GET", "/api/echo", "", {{"X-Response-Body", "not*base64"}}));
  EXPECT_TRUE(r.body.starts_with("{\"method\":\"GET\"")) << r.body;
}

TEST(WorkbenchEcho, OptionsAndHead) {
  auto r = run(req("OPTIONS", "/api/echo", "", {{"X-Response-Status-Code", "500"}}));
  EXPECT_EQ(r.code, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers.get("Access-Control-Max-Age"), "3600");
  EXPECT_EQ(r.headers.get("Access-Control-Expose-Headers"), "*");
  EXPECT_EQ(r.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, PATCH, HEAD, OPTIONS, TRACE, CONNECT");

  r = run(req("HEAD", "/api/echo", "", {{"X-Response-Status-Code", "202"}, {"X-Response-Type", "XML"}, {"X-Response-Headers", R"({"X-A":"1"})"}}));
  EXPECT_EQ(r.code, 202);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(r.headers.get("X-A"), "1");
  EXPECT_EQ(r.body, "");
}

TEST(WorkbenchEcho, XmlAndTextForms) {
  auto r = run(req("POST", "/api/echo", "a<b & \"c\"", {{"X-Response-Type", "xml"}, {"Content-Type", "text/plain"}}));
  EXPECT_EQ(r.headers.get("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(r.body,
            "<response>\n  <method>POST</method>\n  <url>http://example.com/api/echo</url>\n  <headers>\n"
            "    <header key=\"Content-Type\">text/plain</header>\n"
            "    <header key=\"X-Response-Type\">xml</header>\n  </headers>\n  <body>a&lt;b &amp; &#34;c&#34;</body>\n"
            "</response>");

  r = run(req("POST", "/api/echo", "a=1", {{"X-Response-Type", "xml"}, {"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_EQ(r.body, "<error>xml encode error</error>");

  r = run(req("POST", "/api/echo", "12345", {{"X-Response-Type", "xml"}, {"Content-Type", "application/octet-stream"}}));
  EXPECT_NE(r.body.find("  <binary>\n    <size>5</size>\n    <size_human>5 B</size_human>\n"
                        "    <content_hex>3132333435</content_hex>\n  </binary>\n"),
            std::string::npos)
      << r.body;

  r = run(req("GET", "/api/echo", "", {{"X-Response-Type", "text"}}));
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "Method: GET\nURL: http://example.com/api/echo\n\n--- Headers ---\nX-Response-Type: text\n\n--- Body ---\n[empty]");

  r = run(req("POST", "/api/echo", "a=1", {{"X-Response-Type", "text"}, {"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_TRUE(r.body.ends_with("--- Body ---\n{\n  \"fields\": [\n    {\n      \"name\": \"a\",\n      \"value\": \"1\"\n    }\n  ]\n}"))
      << r.body;
}

TEST(WorkbenchEcho, Base64) {
  EXPECT_EQ(base64Decode("YWJj").value(), "abc");
  EXPECT_EQ(base64Decode("YWI=").value(), "ab");
  EXPECT_EQ(base64Decode("YQ==").value(), "a");
  EXPECT_EQ(base64Decode("YW\r\nJj").value(), "abc");
  for (const char* bad : {"YWJ", "Y===", "YQ=", "YQ==YQ==", "a*bc"}) EXPECT_FALSE(base64Decode(bad)) << bad;
  EXPECT_EQ(base64Decode("a*bc").error().text, "illegal base64 data at input byte 1");
  EXPECT_EQ(base64Encode("abcd"), "YWJjZA==");
}

TEST(WorkbenchEcho, StreamedJsonEqualsTheWholeRecord) {
  // Bodies around the slice size with multi-byte characters, escapes and invalid bytes
  // placed across slice boundaries: the streamed reply must be byte for byte the record.
  const std::string pieces[] = {"\xE4\xB8\xAD", "<", "\xF0\x9F\x98\x80", "\xC3\xA9", "\xFF", "a", "\"", "\xE4\xB8"};
  for (std::size_t size : {std::size_t(10), std::size_t(65535), std::size_t(65536), std::size_t(200003)}) {
    for (std::size_t shift = 0; shift < 4; ++shift) {
      std::string body;
      for (std::size_t i = 0; body.size() < size; ++i) body += pieces[(i + shift) % std::size(pieces)];
      EchoResponse rec;
      rec.Method = "POST";
      rec.URL = "http://x/api/echo";
      rec.Headers = {{"Content-Type", "text/plain"}};
      rec.Body = body;
      http::ResponseRecorder w;
      auto ec = http::runSync(writeEchoJson(w, rec));
      EXPECT_FALSE(ec);
      ASSERT_EQ(w.body, echoJson(rec)) << size << "/" << shift;
    }
  }
}
