/*
 * Tests the smaller HTTP helpers one by one: path cleaning, query and cookie text, content
 * sniffing, request dumps, multipart forms and file serving. Most are tables of input and expected
 * output that need no connection; requests come from newTestRequest, and coroutines are run to
 * their result with runSync. The multipart and file server tests also use the real file system,
 * under the temporary directory, and clean up after themselves. Their main concern is what is left
 * on disk and which files a path can reach.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "http/cookie.hpp"
#include "http/fileserver.hpp"
#include "http/form.hpp"
#include "http/path.hpp"
#include "http/request_dump.hpp"
#include "http/sniff.hpp"
#include "http/multipart.hpp"
#include "http/testing.hpp"

using namespace kestrove::http;
namespace fs = std::filesystem;

// The result starts with a slash, and a ".." at the root is dropped, so "/a/../../b/" gives "/b/".
// A closing slash is kept, but "/a/b/.." gives "/a" without one. "/..a/b" stays as it is, because
// "..a" is an ordinary name.
TEST(CleanPath, Table) {
  std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"/", "/"},           {"a", "/a"},          {"/a/b/../c", "/a/c"},
      {"/../..", "/"},     {"/a/./b/", "/a/b/"}, {"//a//b", "/a/b"},   {"/a/..", "/"},
      {"/a/b/..", "/a"},   {"/..a/b", "/..a/b"}, {"/a/../../b/", "/b/"}, {"/./", "/"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Query, ParseAndEncode) {
  // The lenient parser drops what it can't decode and keeps the rest: "bad=%zz" disappears, the
  // empty piece in "&&" is skipped, and "c" without "=" becomes a key with an empty value.
  auto v = parseQuery("a=1&b=x+y&a=%202&bad=%zz&&c");
  EXPECT_EQ(v.all("a"), (std::vector<std::string>{"1", " 2"}));
  EXPECT_EQ(v.get("b"), "x y");
  EXPECT_TRUE(v.has("c"));
  EXPECT_FALSE(v.has("bad"));
  // Encoding puts both values of a next to each other in their own order, and writes a space as
  // "+" even where the input had "%20".
  EXPECT_EQ(v.encode(), "a=1&a=+2&b=x+y&c=");
}

TEST(Query, StrictParsingFailsOnTheFirstBadPair) {
  struct Case {
    const char* raw;
    const char* error;  // "" when it parses
  } cases[] = {
      {"a=1&b=x+y", ""},
      {"", ""},
      {"a=1&bad=%zz&c=%", "invalid URL escape in \"bad=%zz\""},
      {"a=1;b=2", "invalid semicolon separator in query"},
      {"%g0=1", "invalid URL escape in \"%g0=1\""},
  };
  for (auto& c : cases) {
    auto v = parseQueryStrict(c.raw);
    if (*c.error == 0) {
      ASSERT_TRUE(v) << c.raw;
      // Where strict parsing succeeds it must agree with the lenient parser; the two may differ
      // only on bad input.
      EXPECT_EQ(v->encode(), parseQuery(c.raw).encode()) << c.raw;
    } else {
      ASSERT_FALSE(v) << c.raw;
      // The row with two bad pairs, "bad=%zz" and "c=%", shows that the first one is named in the
      // message.
      EXPECT_EQ(v.error().text, c.error);
      EXPECT_EQ(v.error().code, std::errc::bad_message);
    }
  }
}

TEST(Sniff, Table) {
  // Binary samples are built with an explicit length: from a plain literal, "\x00\x01\x02" would
  // end at its first byte and be tested as an empty string.
  std::pair<std::string, const char*> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {std::string("\x89PNG\r\n\x1a\n....", 12), "image/png"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"GIF89a...", "image/gif"},
      {"%PDF-1.4", "application/pdf"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\x1f\x8b\x08", 3), "application/x-gzip"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(detectContentType(in), want) << in;
}

TEST(Cookie, Strings) {
  Cookie c;
  c.name = "sid";
  c.value = "a b";
  c.path = "/x";
  c.httpOnly = true;
  c.maxAge = 60;
  c.sameSite = Cookie::SameSite::Lax;
  // The value is quoted because it contains a space; in the table below the plain value 1 is
  // written without quotes.
  EXPECT_EQ(c.string(), "sid=\"a b\"; Path=/x; Max-Age=60; HttpOnly; SameSite=Lax");
  Cookie bad;
  bad.name = "bad name";
  // A name that is not a valid token makes the whole cookie unusable, so the result is empty and
  // not a cookie with a changed name.
  EXPECT_EQ(bad.string(), "");
  auto t = newTestRequest("GET", "/");
  t->req.header.set("Cookie", "a=1; b=\"two\"; ;c=");
  auto got = readCookies(t->req);
  // The blank piece between the semicolons is skipped, while "c=" counts as a cookie with an empty
  // value. That gives three entries, and the quotes around two are removed.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].second, "two");
}

TEST(Cookie, InvalidDomainOrPathIsLeftOut) {
  // The text of one attribute never reads as more attributes; an unusable one is left out.
  struct Case {
    std::string domain, path, attrs;  // attrs: what the writer puts between the value and Max-Age
  } cases[] = {
      {"example.com", "/app", "; Path=/app; Domain=example.com"},
      {".example.com", "", "; Domain=example.com"},
      {"localhost", "", "; Domain=localhost"},
      {"127.0.0.1", "", "; Domain=127.0.0.1"},
      {"my_host.example-1.org", "/", "; Path=/; Domain=my_host.example-1.org"},
      {"example.com; Path=/admin; Max-Age=99999", "", ""},
      {"example.com\r\nSet-Cookie: x=1", "", ""},
      {"exa mple.com", "", ""},
      {"-bad.com", "", ""},
      {"bad-.com", "", ""},
      {"a..b", "", ""},
      {"example.com.", "", ""},
      {".", "", ""},
      {"1.2.3", "", ""},
      {"256.1.1.1", "", ""},
      {"[::1]", "", ""},
      {std::string(64, 'a') + ".com", "", ""},
      {std::string(63, 'a') + ".com", "", "; Domain=" + std::string(63, 'a') + ".com"},
      {"", "/a; Domain=evil.example", ""},
      {"", std::string("/a\0b", 4), ""},
      {"", "/a\tb", ""},
      {"", "/with space", "; Path=/with space"},
  };
  for (auto& k : cases) {
    Cookie c;
    c.name = "sid";
    c.value = "1";
    c.domain = k.domain;
    c.path = k.path;
    c.maxAge = 60;
    c.httpOnly = true;
    // Max-Age and HttpOnly follow the attribute under test, so comparing the full string shows
    // that a rejected domain or path takes nothing else with it. The rows include the limits: a
    // label of 63 characters is kept and one of 64 is not, and a leading dot is removed while a
    // trailing dot rejects the domain.
    EXPECT_EQ(c.string(), "sid=1" + k.attrs + "; Max-Age=60; HttpOnly") << k.domain << " | " << k.path;
  }
}

namespace {
std::string multipartBody(const std::string& b, const std::vector<std::tuple<std::string, std::string, std::string>>& parts,
                          bool close = true) {
  std::string out;
  for (auto& [name, filename, data] : parts) {
    out += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    // An empty filename makes the part a plain form value, with neither a filename nor a
    // Content-Type.
    if (!filename.empty()) out += "; filename=\"" + filename + "\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + data + "\r\n";
  }
  if (close) out += "--" + b + "--\r\n";
  return out;
}
}  // namespace

TEST(RequestDump, MasksCredentialsAndShowsFramingAsAsked) {
  auto t = newTestRequest("POST", "/up?x=1");
  t->req.header.add("x-api-key", "k-123");
  t->req.header.add("Accept", "*/*");
  t->req.header.add("Transfer-Encoding", "gzip, chunked");
  t->req.header.add("X-Session-Token", "abc");
  // The flag and the header are set to differ on purpose. With framingAsRead off, the dump shows
  // the stored "gzip, chunked" in its sorted place; with it on, that line gives way to
  // "Transfer-Encoding: chunked" at the end. The two masked values have different lengths but both
  // become a single asterisk.
  t->req.chunked = true;
  struct Case {
    bool framingAsRead;
    std::string want;
  } cases[] = {
      {false,
       "POST /up?x=1 HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nTransfer-Encoding: gzip, chunked\r\n"
       "X-Api-Key: *\r\nX-Session-Token: *\r\n\r\n"},
      {true,
       "POST /up?x=1 HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nX-Api-Key: *\r\nX-Session-Token: *\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
  };
  for (auto& c : cases) EXPECT_EQ(dumpRequest(t->req, {.framingAsRead = c.framingAsRead}), c.want) << c.framingAsRead;
}

TEST(Multipart, ValuesFilesAndSpill) {
  std::string big(100000, 'x');
  big[5] = '\r';
  big[6] = '\n';  // a line break inside data is not a delimiter
  auto body = multipartBody("XyZ", {{"a", "", "1"}, {"f", "../../etc/small.txt", "hello"}, {"g", "big.bin", big}});
  auto t = newTestRequest("POST", "/?q=9", body);
  t->req.header.set("Content-Type", "multipart/form-data; boundary=XyZ");
  FormLimits lim;
  lim.maxMemory = 1000;  // the big file must spill
  // Declared outside the block so that the path is still known after the form is destroyed and the
  // removal of its file can be checked.
  fs::path spilled;
  {
    auto form = runSync(parseMultipartForm(t->req, lim));
    ASSERT_TRUE(form) << form.error().text;
    EXPECT_EQ(form->values.get("a"), "1");
    // q comes from the URL, so values holds query parameters together with the fields of the body.
    EXPECT_EQ(form->values.get("q"), "9");
    ASSERT_EQ(form->files.size(), 2u);
    // The directories in "../../etc/small.txt" are removed; a name sent by the client must not
    // choose where a file goes.
    EXPECT_EQ(form->files[0].filename, "small.txt");
    EXPECT_EQ(form->files[0].read().value(), "hello");
    EXPECT_TRUE(form->files[0].path.empty());
    EXPECT_FALSE(form->files[1].path.empty());
    spilled = form->files[1].path;
    EXPECT_TRUE(fs::exists(spilled));
    EXPECT_EQ(form->files[1].read().value(), big);
    EXPECT_EQ(form->files[1].size, 100000);
    // A spilled file that is gone or cut short is an error, never an empty or short body.
    fs::resize_file(spilled, 10);
    auto shortRead = form->files[1].read();
    ASSERT_FALSE(shortRead.has_value());
    // The size was noted while parsing. With 10 bytes left on disk, read compares the two and
    // reports the 100000 it expected.
    EXPECT_NE(shortRead.error().text.find("expected 100000"), std::string::npos) << shortRead.error().text;
    fs::remove(spilled);
    auto gone = form->files[1].read();
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().code, std::errc::no_such_file_or_directory);
  }
  EXPECT_FALSE(fs::exists(spilled)) << "temporary file must be removed with the form";
}

TEST(Multipart, TruncatedBodiesFail) {
  auto full = multipartBody("b", {{"f", "x.bin", std::string(5000, 'y')}});
  // A small memory budget makes the file spill: a body cut inside it leaves no file behind.
  auto dir = fs::temp_directory_path() / ("kestrove-multipart-" + std::to_string(::getpid()));
  // The test has a directory to itself, since files of other processes in the shared one would
  // make the emptiness check below meaningless.
  fs::create_directories(dir);
  FormLimits lim;
  lim.maxMemory = 1000;
  lim.tempDir = dir;
  // The part's data starts at byte 107. The cuts give an empty body, a broken part header, 93 data
  // bytes that still fit in memory, 2893 that exceed the 1000 allowed and must spill, and a body
  // whose closing delimiter stops after its two leading dashes.
  for (std::size_t cut : {std::size_t(0), std::size_t(10), std::size_t(200), std::size_t(3000), full.size() - 5}) {
    auto t = newTestRequest("POST", "/", full.substr(0, cut));
    t->req.header.set("Content-Type", "multipart/form-data; boundary=b");
    auto form = runSync(parseMultipartForm(t->req, lim));
    ASSERT_FALSE(form) << cut;
    EXPECT_EQ(form.error().code, std::errc::bad_message) << cut;
    EXPECT_TRUE(form.error().text.starts_with("multipart: ")) << form.error().text;
    EXPECT_TRUE(fs::is_empty(dir)) << "a temporary file was left behind at cut " << cut;
  }
  fs::remove_all(dir);
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("fs-test-" + std::to_string(::getpid()));
    fs::create_directories(root / "sub");
    std::ofstream(root / "a.txt") << "0123456789";
    std::ofstream(root / "sub" / "index.html") << "<p>index";
    fs::create_directories(root / "list");
    std::ofstream(root / "list" / "x<y>.txt") << "x";
    // The secret lies beside the root, not in it, and can be tried in two ways: by ".." in the
    // path and through the symbolic link inside the root.
    std::ofstream(root.parent_path() / "outside-secret.txt") << "secret";
    fs::create_symlink(root.parent_path() / "outside-secret.txt", root / "link.txt");
  }
  void TearDown() override {
    fs::remove_all(root);
    // remove_all deletes the link but not its target, so the outside file needs its own removal.
    fs::remove(root.parent_path() / "outside-secret.txt");
  }
  ResponseRecorder get(const std::string& path, std::vector<std::pair<std::string, std::string>> hdrs = {}) {
    auto t = newTestRequest("GET", path);
    for (auto& [k, v] : hdrs) t->req.header.set(k, v);
    ResponseRecorder w;
    runSync(serveFile(w, t->req, root, t->req.path));
    return w;
  }
  fs::path root;
};

TEST_F(FileServerTest, RangesAndConditionals) {
  auto w = get("/a.txt");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "0123456789");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  auto lm = w.headers.get("Last-Modified");
  EXPECT_FALSE(lm.empty());
  w = get("/a.txt", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(w.code, 206);
  EXPECT_EQ(w.body, "234");
  EXPECT_EQ(w.headers.get("Content-Range"), "bytes 2-4/10");
  w = get("/a.txt", {{"Range", "bytes=-3"}});
  // "-3" asks for the last three bytes, not for those up to offset 3.
  EXPECT_EQ(w.body, "789");
  w = get("/a.txt", {{"Range", "bytes=20-"}});
  EXPECT_EQ(w.code, 416);
  // Offset 20 lies past the end of ten bytes; the 416 answer tells the client the real size in
  // place of a range.
  EXPECT_EQ(w.headers.get("Content-Range"), "bytes */10");
  w = get("/a.txt", {{"If-Modified-Since", lm}});
  EXPECT_EQ(w.code, 304);
  EXPECT_EQ(w.body, "");
}

TEST_F(FileServerTest, DirectoriesIndexAndConfinement) {
  auto w = get("/sub");
  EXPECT_EQ(w.code, 301);
  // Redirects are relative: from /sub the target "sub/" leads to /sub/, and from /sub/index.html
  // "./" leads to the same place.
  EXPECT_EQ(w.headers.get("Location"), "sub/");
  w = get("/sub/");
  EXPECT_EQ(w.body, "<p>index");
  w = get("/sub/index.html");
  EXPECT_EQ(w.code, 301);
  EXPECT_EQ(w.headers.get("Location"), "./");
  w = get("/list/");
  // A file name in a listing is escaped twice over in different ways: percent-encoded in the link
  // and as HTML entities in the visible text. Otherwise "<y>" would be read as a tag.
  EXPECT_NE(w.body.find("<a href=\"x%3Cy%3E.txt\">x&lt;y&gt;.txt</a>"), std::string::npos) << w.body;
  EXPECT_EQ(get("/../outside-secret.txt").code, 404);
  EXPECT_EQ(get("/link.txt").code, 404);
  EXPECT_EQ(get("/missing").code, 404);
}

TEST_F(FileServerTest, NulInThePathIsNotFound) {
  // The file system would end the name at the NUL: "a.txt\0.html" must not serve a.txt.
  for (auto path : {"/a.txt%00.html", "/a.txt%00", "/sub%00/", "/%00"}) {
    auto w = get(path);
    EXPECT_EQ(w.code, 404) << path;
    EXPECT_EQ(w.body.find("0123456789"), std::string::npos) << path;
  }
}
