/*
 * Checks how a response's head is planned before it is written out. Each row of the main table
 * feeds planResponseHead a status, the handler's fields, the request method, what is known of the
 * body so far, the version and whether the connection is closing; headPlanWords then flattens the
 * plan into one string to compare with the expected words. Two smaller tests ask dropsField which
 * fields a plan removes, and requestKeepsConnection how a version and its Connection fields decide
 * about reuse. No server or socket takes part: the inputs are literals in the tables.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/response_head.hpp"

using namespace kestrove::http;

namespace {

using HeadFields = std::vector<std::pair<const char*, const char*>>;

// The plan as words, in a fixed order: omit sniff chunked close len=N +len -CL -TE -hop
// conn=V date.
std::string headPlanWords(const ResponseHead& p) {
  std::string s;
  // Puts one space between words and none at the ends, because the tables compare the whole
  // string. A plan with just sniffType and addDate set reads "sniff date".
  auto word = [&](bool on, const std::string& w) {
    if (!on) return;
    if (!s.empty()) s += ' ';
    s += w;
  };
  word(p.omitBody, "omit");
  word(p.sniffType, "sniff");
  word(p.chunked, "chunked");
  word(p.close, "close");
  // A negative length means the plan has none. Zero is a real length and gives "len=0", which an
  // empty response needs to be told apart from one of unknown size.
  word(p.contentLength >= 0, "len=" + std::to_string(p.contentLength));
  word(p.addContentLength, "+len");
  word(p.dropContentLength, "-CL");
  word(p.dropTransferEncoding, "-TE");
  word(p.dropHopByHop, "-hop");
  // The value is part of the word, so a row tells conn=close from conn=keep-alive. An empty
  // connection means the plan adds no such field, not that the handler set none.
  word(!p.connection.empty(), "conn=" + std::string(p.connection));
  word(p.addDate, "date");
  return s;
}

Headers headFields(const HeadFields& fields) {
  // Built with add, so a name given twice in a row stays two fields. The "declared twice" rows
  // depend on that: two equal Content-Length fields must still count as a bad declaration.
  Headers h;
  for (auto& [k, v] : fields) h.add(k, v);
  return h;
}

// The three states lead to different framing for a plain GET on HTTP/1.1: Known with 5 bytes gives
// len=5, Unknown gives chunks however many bytes are there, and NoneYet gives len=0. For HEAD,
// NoneYet yields no length unless the handler declared one, since the silence says nothing about
// what a GET would have returned.
constexpr auto kKnown = BodyKnown::Known;
constexpr auto kUnknown = BodyKnown::Unknown;
constexpr auto kNoneYet = BodyKnown::NoneYet;
constexpr auto kV10 = HttpVersion::Http10;
constexpr auto kV11 = HttpVersion::Http11;
constexpr auto kV2 = HttpVersion::Http2;

}  // namespace

// One row is one situation, and the expected string must match word for word, so a flag that is
// newly set or lost in the plan fails the row. A new flag needs a word in headPlanWords before it
// can be seen here.
TEST(ResponseHead, Table) {
  struct Row {
    const char* name;
    int status;
    HeadFields fields;
    const char* method;
    BodyKnown known;
    // Counts as the body's length just in Known rows. With Unknown it shows whether there is
    // something to sniff: 3000 bytes give "sniff", while 0 bytes, a flush before writing, do not.
    std::size_t bytes;
    HttpVersion version;
    // What is already decided before the plan is made. The plan can also choose to close by
    // itself: "refused CONNECT" passes false and still expects close.
    bool closing;
    // Example, "1.0 body goes on": the size is unknown and HTTP/1.0 has no chunks, so the end of
    // the connection must mark the end of the body, giving "sniff close -TE conn=close date".
    // Where the handler's own Connection field already says close, conn= is missing because
    // nothing has to be added. In the same way len=10 without +len means the handler's own
    // Content-Length goes out, whereas HTTP/2 drops it and writes the length anew.
    const char* want;
  } rows[] = {
      // HTTP/1.1: the whole body's length when known, else chunks.
      {"whole body", 200, {}, "GET", kKnown, 5, kV11, false, "sniff len=5 +len date"},
      {"nothing written", 200, {}, "GET", kNoneYet, 0, kV11, false, "len=0 +len date"},
      {"body goes on", 200, {}, "GET", kUnknown, 3000, kV11, false, "sniff chunked -TE date"},
      {"flushed before writing", 200, {}, "GET", kUnknown, 0, kV11, false, "chunked -TE date"},
      {"404 whole", 404, {}, "GET", kKnown, 9, kV11, false, "sniff len=9 +len date"},
      {"302 gzip", 302, {{"Content-Encoding", "gzip"}}, "GET", kKnown, 9, kV11, false, "len=9 +len date"},
      {"500 typed", 500, {{"Content-Type", "text/plain"}}, "GET", kKnown, 9, kV11, false, "len=9 +len date"},
      {"handler's Date", 200, {{"Date", "Thu, 01 Jan 2026 00:00:00 GMT"}}, "GET", kKnown, 5, kV11, false,
       "sniff len=5 +len"},
      {"hop-by-hop fields stay on HTTP/1.1", 200, {{"Connection", "keep-alive"}, {"Upgrade", "h2c"}}, "GET", kKnown, 5,
       kV11, false, "sniff len=5 +len date"},
      // The handler's Content-Length.
      {"declared, body goes on", 200, {{"Content-Length", "10"}}, "GET", kUnknown, 3000, kV11, false,
       "sniff len=10 -TE date"},
      {"declared, fewer written", 200, {{"Content-Length", "10"}}, "GET", kKnown, 5, kV11, false,
       "sniff len=10 -TE date"},
      {"declared 0", 200, {{"Content-Length", "0"}}, "GET", kNoneYet, 0, kV11, false, "len=0 -TE date"},
      {"declared not a number", 200, {{"Content-Length", "abc"}}, "GET", kKnown, 5, kV11, false,
       "sniff len=5 +len -CL date"},
      {"declared negative", 200, {{"Content-Length", "-1"}}, "GET", kKnown, 5, kV11, false,
       "sniff len=5 +len -CL date"},
      {"declared with a sign", 200, {{"Content-Length", "+5"}}, "GET", kKnown, 5, kV11, false,
       "sniff len=5 +len -CL date"},
      {"declared twice", 200, {{"Content-Length", "5"}, {"Content-Length", "5"}}, "GET", kKnown, 5, kV11, false,
       "sniff len=5 +len -CL date"},
      {"declared twice, body goes on", 200, {{"Content-Length", "5"}, {"Content-Length", "5"}}, "GET", kUnknown, 3000,
       kV11, false, "sniff chunked -CL -TE date"},
      // A Transfer-Encoding from the handler never goes out as set.
      {"handler's gzip coding", 200, {{"Transfer-Encoding", "gzip"}}, "GET", kKnown, 5, kV11, false,
       "sniff chunked -TE date"},
      {"handler's chunked", 200, {{"Transfer-Encoding", "chunked"}}, "GET", kKnown, 5, kV11, false,
       "chunked -TE date"},
      {"handler's chunked on 1.0", 200, {{"Transfer-Encoding", "chunked"}}, "GET", kKnown, 5, kV10, false,
       "close -TE conn=close date"},
      {"coding with a length", 200, {{"Transfer-Encoding", "gzip"}, {"Content-Length", "5"}}, "GET", kKnown, 5, kV11,
       false, "sniff len=5 -TE date"},
      // HTTP/1.0 and closing.
      {"1.0 without keep-alive", 200, {}, "GET", kKnown, 5, kV10, true, "sniff close len=5 +len conn=close date"},
      {"1.0 with keep-alive", 200, {}, "GET", kKnown, 5, kV10, false, "sniff len=5 +len conn=keep-alive date"},
      {"1.0 body goes on", 200, {}, "GET", kUnknown, 3000, kV10, false, "sniff close -TE conn=close date"},
      {"1.1 request said close", 200, {}, "GET", kKnown, 5, kV11, true, "sniff close len=5 +len conn=close date"},
      {"handler's Connection: close", 200, {{"Connection", "close"}}, "GET", kKnown, 5, kV11, false,
       "sniff close len=5 +len date"},
      {"handler's close among tokens", 200, {{"Connection", "upgrade, Close"}}, "GET", kKnown, 5, kV10, false,
       "sniff close len=5 +len date"},
      {"refused CONNECT", 403, {}, "CONNECT", kKnown, 9, kV11, false, "sniff close len=9 +len conn=close date"},
      // No body: HEAD, 1xx, 204, 304.
      {"HEAD whole", 200, {}, "HEAD", kKnown, 5, kV11, false, "omit sniff len=5 +len -TE date"},
      {"HEAD nothing written", 200, {}, "HEAD", kNoneYet, 0, kV11, false, "omit -TE date"},
      {"HEAD body goes on", 200, {}, "HEAD", kUnknown, 3000, kV11, false, "omit sniff -TE date"},
      {"HEAD declared", 200, {{"Content-Length", "42"}}, "HEAD", kNoneYet, 0, kV11, false, "omit len=42 -TE date"},
      {"HEAD on 1.0", 200, {}, "HEAD", kUnknown, 3000, kV10, false, "omit sniff -TE conn=keep-alive date"},
      {"204 drops framing", 204, {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, "GET", kNoneYet, 0,
       kV11, false, "omit -CL -TE date"},
      {"103 drops framing", 103, {{"Content-Length", "5"}}, "GET", kNoneYet, 0, kV11, false, "omit -CL -TE date"},
      {"304 keeps the length", 304, {{"Content-Length", "42"}}, "GET", kNoneYet, 0, kV11, false, "omit len=42 date"},
      {"304 keeps the coding", 304, {{"Transfer-Encoding", "chunked"}}, "GET", kNoneYet, 0, kV11, false, "omit date"},
      {"304 bad length", 304, {{"Content-Length", "x"}}, "GET", kNoneYet, 0, kV11, false, "omit -CL date"},
      {"304 written to", 304, {}, "GET", kKnown, 7, kV11, false, "omit date"},
      // HTTP/2: the server writes the length; nothing connection-specific; no chunks, no close.
      {"h2 whole", 200, {}, "GET", kKnown, 5, kV2, false, "sniff len=5 +len -CL -TE -hop date"},
      {"h2 nothing written", 200, {}, "GET", kNoneYet, 0, kV2, false, "len=0 +len -CL -TE -hop date"},
      {"h2 body goes on", 200, {}, "GET", kUnknown, 20000, kV2, false, "sniff -CL -TE -hop date"},
      {"h2 hop-by-hop fields", 200,
       {{"Connection", "close"}, {"Keep-Alive", "timeout=5"}, {"Proxy-Connection", "x"}, {"Upgrade", "websocket"}},
       "GET", kKnown, 5, kV2, false, "sniff len=5 +len -CL -TE -hop date"},
      {"h2 handler's chunked", 200, {{"Transfer-Encoding", "chunked"}}, "GET", kUnknown, 20000, kV2, false,
       "-CL -TE -hop date"},
      {"h2 declared", 200, {{"Content-Length", "10"}}, "GET", kUnknown, 20000, kV2, false,
       "sniff len=10 +len -CL -TE -hop date"},
      {"h2 declared bad", 200, {{"Content-Length", "1x"}}, "GET", kKnown, 5, kV2, false,
       "sniff len=5 +len -CL -TE -hop date"},
      {"h2 HEAD nothing written", 200, {}, "HEAD", kNoneYet, 0, kV2, false, "omit -CL -TE -hop date"},
      {"h2 HEAD whole", 200, {}, "HEAD", kKnown, 5, kV2, false, "omit sniff len=5 +len -CL -TE -hop date"},
      {"h2 204", 204, {{"Content-Length", "5"}}, "GET", kNoneYet, 0, kV2, false, "omit -CL -TE -hop date"},
      {"h2 304 keeps the length", 304, {{"Content-Length", "42"}}, "GET", kNoneYet, 0, kV2, false,
       "omit len=42 +len -CL -TE -hop date"},
      {"h2 CONNECT refused", 403, {}, "CONNECT", kKnown, 9, kV2, false, "sniff len=9 +len -CL -TE -hop date"},
  };
  for (const auto& row : rows) {
    auto h = headFields(row.fields);
    auto plan = planResponseHead(row.status, h, row.method, BodySoFar{row.known, row.bytes}, row.version, row.closing);
    // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
    // failed. The left side is a std::string, so the text is compared and not the pointer.
    EXPECT_EQ(headPlanWords(plan), row.want) << row.name;
  }
}

// Here the plan's flags are turned into answers about single field names. Names match whatever
// their case but just as a whole, so X-Upgrade-Id and Connections stay.
TEST(ResponseHead, FieldsDroppedByThePlan) {
  Headers none;
  // The handler set no fields, yet the HTTP/2 plan has its drop flags set: they follow from the
  // version, not from what is present. Content-Length is among the dropped names because the
  // server writes that field itself there.
  auto h2 = planResponseHead(200, none, "GET", BodySoFar{kKnown, 1}, kV2, false);
  struct Row {
    const char* name;
    bool dropped;
  } h2rows[] = {
      {"Connection", true},   {"keep-alive", true}, {"PROXY-CONNECTION", true}, {"Transfer-Encoding", true},
      {"Upgrade", true},      {"Content-Length", true}, {"Content-Type", false}, {"Date", false},
      {"X-Upgrade-Id", false}, {"Connections", false},
  };
  for (auto& r : h2rows) EXPECT_EQ(dropsField(h2, r.name), r.dropped) << r.name;

  Headers bad;
  bad.add("Content-Length", "x");
  bad.add("Connection", "keep-alive");
  // The value "x" is not a length, so the plan drops the field and uses the one byte written.
  // Connection stays because HTTP/1.1 allows it. With the length known and no coding set by the
  // handler there is also no reason to drop Transfer-Encoding, as in the "declared not a number"
  // row above.
  auto h1 = planResponseHead(200, bad, "GET", BodySoFar{kKnown, 1}, kV11, false);
  EXPECT_TRUE(dropsField(h1, "content-length"));
  EXPECT_FALSE(dropsField(h1, "Connection"));
  EXPECT_FALSE(dropsField(h1, "Transfer-Encoding"));
}

// HTTP/1.0 keeps the connection just when asked with keep-alive, HTTP/1.1 unless told close, and
// HTTP/2 whatever Connection says. Values are split into tokens, trimmed and compared without
// case, across repeated fields: " CLOSE " in a second field ends the connection, while "closed" is
// a different token and does not.
TEST(ResponseHead, RequestKeepsConnection) {
  struct Row {
    HttpVersion version;
    HeadFields fields;
    bool keeps;
  } rows[] = {
      {kV10, {}, false},
      {kV10, {{"Connection", "keep-alive"}}, true},
      {kV10, {{"Connection", "foo, Keep-Alive"}}, true},
      {kV10, {{"Connection", "close"}}, false},
      {kV11, {}, true},
      {kV11, {{"Connection", "keep-alive"}}, true},
      {kV11, {{"Connection", "close"}}, false},
      {kV11, {{"Connection", "Upgrade"}, {"Connection", " CLOSE "}}, false},
      {kV11, {{"Connection", "closed"}}, true},
      {kV2, {{"Connection", "close"}}, true},
  };
  // These rows have no names, so the index is printed to find the failing one.
  for (std::size_t i = 0; i < std::size(rows); ++i)
    EXPECT_EQ(requestKeepsConnection(rows[i].version, headFields(rows[i].fields)), rows[i].keeps) << "row " << i;
}
