/*
 * Checks how a file held in memory is served in the form a client accepts. One table tests the
 * choice of coding from Accept-Encoding alone; the fixture then sends whole requests through
 * serveEmbedded and looks at the recorded response. It keeps one text in a plain, a gzip and a br
 * form, whose ETags are the content tag alone or with "-gz" or "-br" added. The conditional and
 * range tests rest on that link between the form chosen and the tag compared.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "http/embedded_asset.hpp"
#include "http/testing.hpp"

using namespace kestrove;
using namespace kestrove::http;

namespace {

std::string gunzip(std::string_view in) {
  // Window bits of 15 + 16 make zlib expect a gzip header and trailer, not its own wrapper. The
  // output buffer is fixed at 65536 bytes and a single inflate call must reach the end of the
  // stream, so this suits short inputs only; the fixture's text has 3690 bytes.
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::string gzipOf(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound comes after deflateInit2 because the bound depends on the level and the wrapper
  // set there. With that much room one deflate call with Z_FINISH writes the whole stream, and
  // total_out then gives the real length.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Headers acceptEncoding(std::vector<std::string> values) {
  Headers h;
  // Each value becomes a field of its own, so {"br;q=0", "gzip"} sends two Accept-Encoding lines,
  // and an empty vector sends none.
  for (auto& v : values) h.add("Accept-Encoding", v);
  return h;
}

}  // namespace

TEST(ChooseCoding, Table) {
  using C = ContentCoding;
  struct Case {
    std::vector<std::string> fields;  // empty: no Accept-Encoding at all
    bool gzip, br;
    C want;
  } cases[] = {
      {{}, true, true, C::Identity},
      {{""}, true, true, C::Identity},
      {{"gzip, deflate, br"}, true, true, C::Brotli},  // what browsers send over TLS
      {{"gzip, deflate"}, true, true, C::Gzip},        // and over plain HTTP
      {{"gzip, deflate, br"}, true, false, C::Gzip},
      {{"gzip, deflate, br"}, false, false, C::Identity},
      {{"br;q=0.5, gzip"}, true, true, C::Gzip},
      {{"br;q=0.5, gzip;q=0.5"}, true, true, C::Brotli},
      {{"br;q=0", "gzip"}, true, true, C::Gzip},     // several fields count together
      {{"GZIP;Q=1.0"}, true, true, C::Gzip},
      {{"x-gzip"}, true, true, C::Gzip},
      {{"*"}, true, true, C::Brotli},
      {{"*;q=0.3, br;q=0"}, true, true, C::Gzip},
      {{"deflate"}, true, true, C::Identity},
      {{"identity"}, true, true, C::Identity},
      {{"identity;q=1, gzip;q=0.5"}, true, true, C::Identity},
      {{"gzip;q=0"}, true, true, C::Identity},
      {{"gzip;q=2"}, true, true, C::Identity},          // a malformed q-value says nothing
      {{"gzip;q=0.5x, br;q=0.1"}, true, true, C::Brotli},
      {{"gzip;level=9"}, true, true, C::Gzip},          // other parameters are ignored
      {{"identity;q=0, *;q=0"}, true, true, C::Identity},  // nothing acceptable: identity anyway
  };
  for (auto& c : cases) {
    // Only the first field labels a failure; the empty vector needs its own label because it has
    // no element 0.
    std::string label = c.fields.empty() ? "(none)" : c.fields[0];
    EXPECT_EQ(chooseCoding(acceptEncoding(c.fields), c.gzip, c.br), c.want) << label;
  }
}

class EmbeddedAssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of a page\n";
    // The order matters: text must be complete before it is compressed, and file is filled from
    // text, gz and br last.
    gz = gzipOf(text);
    file = {"pages/app.js", text, gz, br, "0123abcd"};
  }
  ResponseRecorder get(std::vector<std::pair<std::string, std::string>> hdrs, std::string method = "GET",
                       AssetOptions opts = {}) {
    auto t = newTestRequest(std::move(method), "/app.js");
    // add, not set, so that a name listed twice reaches the handler as two fields; one of the
    // If-None-Match cases depends on this.
    for (auto& [k, v] : hdrs) t->req.header.add(k, v);
    ResponseRecorder w;
    runSync(serveEmbedded(w, t->req, file, opts));
    return w;
  }
  std::string text, gz;
  std::string br = "brotli form stand-in";  // the helper only chooses it; curl decodes the real one
  EmbeddedFile file;
};

TEST_F(EmbeddedAssetTest, EachClientGetsAFormItAccepts) {
  struct Case {
    std::string acceptEncoding;
    std::string encoding, etag;
  } cases[] = {
      {"", "", "\"0123abcd\""},
      {"gzip, deflate", "gzip", "\"0123abcd-gz\""},
      {"gzip, deflate, br", "br", "\"0123abcd-br\""},
  };
  for (auto& c : cases) {
    auto w = get(c.acceptEncoding.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                          : std::vector<std::pair<std::string, std::string>>{{"Accept-Encoding", c.acceptEncoding}});
    SCOPED_TRACE(c.acceptEncoding);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.headers.get("Content-Encoding"), c.encoding);
    EXPECT_EQ(w.headers.get("Etag"), c.etag);
    EXPECT_EQ(w.headers.get("Vary"), "Accept-Encoding");
    EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache");
    EXPECT_EQ(w.headers.get("Content-Type"), "text/javascript; charset=utf-8");
    // The length is compared with the bytes recorded, so a compressed answer that announced the
    // plain length would fail here.
    EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(w.body.size()));
    if (c.encoding == "gzip") {
      EXPECT_EQ(gunzip(w.body), text);
    } else if (c.encoding == "br") {
      EXPECT_EQ(w.body, br);
    } else {
      EXPECT_EQ(w.body, text);
    }
  }
}

// The rows separate three outcomes. A matching If-None-Match gives 304 for GET and HEAD but 412
// for POST, and a weak tag (W/) matches too. An If-Match that names only the plain tag fails with
// 412 when gzip is chosen. A tag that differs in one character, 0123abcc against 0123abcd, gives
// the full 200 answer.
TEST_F(EmbeddedAssetTest, RevalidationAndPreconditions) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string encoding;
  } cases[] = {
      {"GET", {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"0123abcd-gz\""}}, 304, ""},
      {"GET", {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"old\", W/\"0123abcd-gz\""}}, 304, ""},
      {"GET", {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"old\""}, {"If-None-Match", "\"0123abcd-gz\""}}, 304, ""},
      {"HEAD", {{"Accept-Encoding", "br"}, {"If-None-Match", "*"}}, 304, ""},
      // The tag of another form, or of older bytes, does not validate this one.
      {"GET", {{"Accept-Encoding", "br"}, {"If-None-Match", "\"0123abcd-gz\""}}, 200, "br"},
      {"GET", {{"If-None-Match", "\"0123abcd-gz\""}}, 200, ""},
      {"GET", {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"0123abcc-gz\""}}, 200, "gzip"},
      {"GET", {{"Accept-Encoding", "gzip"}, {"If-Match", "\"0123abcd\""}}, 412, ""},
      {"GET", {{"Accept-Encoding", "gzip"}, {"If-Match", "\"0123abcd-gz\""}}, 200, "gzip"},
      {"POST", {{"Accept-Encoding", "gzip"}, {"If-None-Match", "\"0123abcd-gz\""}}, 412, ""},
      {"POST", {{"Accept-Encoding", "gzip"}}, 200, "gzip"},
  };
  for (auto& c : cases) {
    // back() needs at least one header in each row, and the last one is the condition under test
    // where there is one.
    SCOPED_TRACE(c.method + " " + c.headers.back().second);
    auto w = get(c.headers, c.method);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.headers.get("Content-Encoding"), c.encoding);
    if (c.status == 304) {
      // What a cache needs to refresh its copy, and no body.
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(w.headers.get("Etag").empty());
      EXPECT_EQ(w.headers.get("Cache-Control"), "no-cache");
      EXPECT_EQ(w.headers.get("Vary"), "Accept-Encoding");
      // A 304 carries no content, so it must not describe the type of any.
      EXPECT_FALSE(w.headers.has("Content-Type"));
    }
    if (c.status == 412) {
      EXPECT_EQ(w.body, "");
    }
  }
}

TEST_F(EmbeddedAssetTest, HeadAnswersTheLengthOfTheChosenForm) {
  auto w = get({{"Accept-Encoding", "gzip"}}, "HEAD");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.headers.get("Content-Encoding"), "gzip");
  // HEAD must announce what GET would send, here the compressed size and not the 3690 bytes of the
  // text, although no body follows.
  EXPECT_EQ(w.headers.get("Content-Length"), std::to_string(gz.size()));
  EXPECT_EQ(w.body, "");
}

TEST_F(EmbeddedAssetTest, RangesAreOfTheUncompressedBytes) {
  auto w = get({{"Accept-Encoding", "gzip, br"}, {"Range", "bytes=5-9"}});
  EXPECT_EQ(w.code, 206);
  EXPECT_EQ(w.headers.get("Content-Encoding"), "");
  // Both ends of a byte range count, so 5-9 is five bytes, "0 of " from the first line. The
  // request accepts gzip and br, yet the answer is plain and has the plain tag, since offsets
  // refer to the uncompressed text.
  EXPECT_EQ(w.body, text.substr(5, 5));
  EXPECT_EQ(w.headers.get("Content-Range"), "bytes 5-9/" + std::to_string(text.size()));
  EXPECT_EQ(w.headers.get("Etag"), "\"0123abcd\"");
  // If-Range with the tag of a compressed form: the range no longer applies, the whole file comes.
  w = get({{"Range", "bytes=5-9"}, {"If-Range", "\"0123abcd-gz\""}});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, text);
  w = get({{"Range", "bytes=5-9"}, {"If-Range", "\"0123abcd\""}});
  EXPECT_EQ(w.code, 206);
}

TEST_F(EmbeddedAssetTest, PolicyTypeAndFilesWithoutForms) {
  // Both options replace a default: without them app.js is served as text/javascript with
  // no-cache, as the tests above expect.
  auto w = get({{"Accept-Encoding", "gzip"}}, "GET", {.contentType = "image/x-icon", .cacheControl = "public, max-age=86400"});
  EXPECT_EQ(w.headers.get("Content-Type"), "image/x-icon");
  EXPECT_EQ(w.headers.get("Cache-Control"), "public, max-age=86400");
  // Nothing to vary: no Vary; no content tag: no ETag and nothing to revalidate against.
  file = {"blob", "\x01\x02 plain", {}, {}, {}};
  w = get({{"Accept-Encoding", "gzip"}, {"If-None-Match", "*"}});
  EXPECT_EQ(w.code, 200);
  EXPECT_FALSE(w.headers.has("Vary"));
  EXPECT_FALSE(w.headers.has("Etag"));
  EXPECT_EQ(w.headers.get("Content-Encoding"), "");
  EXPECT_EQ(w.body, "\x01\x02 plain");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/octet-stream");
}
