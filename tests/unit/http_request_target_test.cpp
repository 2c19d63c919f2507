/*
 * Checks how a request target, or the HTTP/2 path and authority pair, is resolved into the path,
 * query and host fields of a Request. Table rows hold the input and either the exact fault text or
 * the expected fields; the loops build a Request, resolve it in place and compare. A returned
 * fault means rejection with status 400, and a result that tests false means success. Further
 * tests cover a Request reused after reset() and the requests that newTestRequest builds.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/request_target.hpp"
#include "http/testing.hpp"

using namespace kestrove::http;

namespace {

// The tables compare these texts in full, so a reworded message in the resolver has to be changed
// here too.
constexpr const char* kTargetOk = "";
constexpr const char* kTargetBad = "Bad Request";
constexpr const char* kTargetTooMany = "Bad Request: too many Host headers";
constexpr const char* kTargetMalformed = "Bad Request: malformed Host header";
constexpr const char* kTargetMissing = "Bad Request: missing required Host header";

// Turns the form into text so that a failed comparison prints a readable name instead of a number.
const char* targetFormName(TargetForm f) {
  switch (f) {
    case TargetForm::Origin: return "origin";
    case TargetForm::Absolute: return "absolute";
    case TargetForm::Authority: return "authority";
    case TargetForm::Asterisk: return "asterisk";
  }
  // Reached for a value outside the four forms; it matches no row, so such a value fails the test.
  return "?";
}

// Builds a request as it stands before resolution: method, target and headers are filled in, while
// path, query and host are left for resolveTarget to set.
Request targetRequest(const char* method, const char* target, std::initializer_list<const char*> hosts, int minor) {
  Request r;
  r.method = method;
  r.target = target;
  r.protoMinor = minor;
  r.header.add("Accept", "*/*");
  // The fields are added one by one rather than set, so that two Host values stay two fields and
  // can trigger the "too many" fault.
  for (auto* h : hosts) r.header.add("Host", h);
  return r;
}

}  // namespace

// A fault in the target wins over one in the Host field. Rows that test a host fault therefore use
// a valid target, or the wrong message would come back.
TEST(RequestTarget, Http1Table) {
  struct Row {
    const char* method;
    const char* target;
    // An initializer_list does not own its elements, so a row must not be kept beyond the array it
    // is declared in.
    std::initializer_list<const char*> hosts;
    int minor;  // HTTP/1.minor
    // Rows for rejected input stop at this field; the defaults below are never compared for them,
    // because the loop moves on after checking the fault.
    const char* fault;
    // Expected when accepted:
    const char* form = "";
    // The decoded path: "/a%2Fb" gives "/a/b" here and stays "/a%2Fb" in rawPath, so an escaped
    // slash can still be told from a real one.
    const char* path = "";
    const char* rawPath = "";
    // Everything after the first question mark, still escaped: "/a?b?c" gives "b?c", and "/a?"
    // gives an empty query.
    const char* rawQuery = "";
    const char* host = "";
  } rows[] = {
      // Origin form.
      {"GET", "/", {"a"}, 1, kTargetOk, "origin", "/", "/", "", "a"},
      {"GET", "/a%2Fb?x=1&y=%20", {"h"}, 1, kTargetOk, "origin", "/a/b", "/a%2Fb", "x=1&y=%20", "h"},
      {"GET", "/a?", {"h"}, 1, kTargetOk, "origin", "/a", "/a", "", "h"},
      {"GET", "/a?b?c", {"h"}, 1, kTargetOk, "origin", "/a", "/a", "b?c", "h"},
      {"GET", "/%41%e4%b8%ad", {"h"}, 1, kTargetOk, "origin", "/A\xe4\xb8\xad", "/%41%e4%b8%ad", "", "h"},
      {"GET", "/%zz", {"h"}, 1, kTargetBad},
      {"GET", "/a%4", {"h"}, 1, kTargetBad},
      {"GET", "p", {"h"}, 1, kTargetBad},
      {"GET", "?x", {"h"}, 1, kTargetBad},
      {"GET", "", {"h"}, 1, kTargetBad},
      // Absolute form: the target names the host; a Host field is still required and checked.
      {"GET", "http://ex.com/p?q=1", {"other"}, 1, kTargetOk, "absolute", "/p", "/p", "q=1", "ex.com"},
      {"GET", "HTTPS://ex.com:8443", {"ex.com"}, 1, kTargetOk, "absolute", "/", "/", "", "ex.com:8443"},
      {"GET", "http://ex.com?x", {"ex.com"}, 1, kTargetOk, "absolute", "/", "/", "x", "ex.com"},
      {"GET", "http://[::1]:8080/v", {"x"}, 1, kTargetOk, "absolute", "/v", "/v", "", "[::1]:8080"},
      {"GET", "ftp://ex.com/p", {"ex.com"}, 1, kTargetBad},
      {"GET", "http:///p", {"ex.com"}, 1, kTargetBad},
      {"GET", "http://u@h/p", {"h"}, 1, kTargetBad},
      {"GET", "http://h:1:2/p", {"h"}, 1, kTargetBad},
      {"GET", "http://h/p", {}, 1, kTargetMissing},
      {"GET", "http://h/p", {"a b"}, 1, kTargetMalformed},
      // Asterisk form: OPTIONS only, served as "/".
      {"OPTIONS", "*", {"a"}, 1, kTargetOk, "asterisk", "/", "/", "", "a"},
      {"GET", "*", {"a"}, 1, kTargetBad},
      {"POST", "*", {"a"}, 1, kTargetBad},
      // Authority form: CONNECT only; the target is the host, no Host field needed.
      {"CONNECT", "h:443", {}, 1, kTargetOk, "authority", "", "", "", "h:443"},
      {"CONNECT", "[::1]:443", {"[::1]:443"}, 1, kTargetOk, "authority", "", "", "", "[::1]:443"},
      {"CONNECT", "/x", {}, 1, kTargetOk, "origin", "/x", "/x", "", ""},
      {"CONNECT", "h:443", {"a b"}, 1, kTargetMalformed},
      {"GET", "h:443", {"h"}, 1, kTargetBad},
      // Host fields.
      {"GET", "/", {}, 1, kTargetMissing},
      {"GET", "/", {}, 0, kTargetOk, "origin", "/", "/", "", ""},
      {"GET", "/", {"a", "a"}, 1, kTargetTooMany},
      {"GET", "/", {"a", "b"}, 0, kTargetTooMany},
      {"GET", "/", {""}, 1, kTargetOk, "origin", "/", "/", "", ""},
      {"GET", "/", {"127.0.0.1:8080"}, 1, kTargetOk, "origin", "/", "/", "", "127.0.0.1:8080"},
      {"GET", "/", {"a:"}, 1, kTargetOk, "origin", "/", "/", "", "a:"},
      {"GET", "/", {"[::1]"}, 1, kTargetOk, "origin", "/", "/", "", "[::1]"},
      {"GET", "/", {"[::1]:8080"}, 1, kTargetOk, "origin", "/", "/", "", "[::1]:8080"},
      {"GET", "/", {"[::ffff:1.2.3.4]"}, 1, kTargetOk, "origin", "/", "/", "", "[::ffff:1.2.3.4]"},
      {"GET", "/", {"a%41b"}, 1, kTargetOk, "origin", "/", "/", "", "a%41b"},
      {"GET", "/", {"a b"}, 1, kTargetMalformed},
      {"GET", "/", {" a"}, 1, kTargetMalformed},
      {"GET", "/", {"a:1:2"}, 1, kTargetMalformed},
      {"GET", "/", {"a:8x"}, 1, kTargetMalformed},
      {"GET", "/", {"u@a"}, 1, kTargetMalformed},
      {"GET", "/", {"[::1"}, 1, kTargetMalformed},
      {"GET", "/", {"[::1]x"}, 1, kTargetMalformed},
      {"GET", "/", {"[::1]:8x"}, 1, kTargetMalformed},
      {"GET", "/", {"[]"}, 1, kTargetMalformed},
      {"GET", "/", {"[g::1]"}, 1, kTargetMalformed},
      {"GET", "/", {"::1"}, 1, kTargetMalformed},
      {"GET", "/", {"h\xc3\xa9llo"}, 1, kTargetMalformed},
      {"GET", "/", {"a%zz"}, 1, kTargetMalformed},
      {"GET", "/", {"a%4"}, 1, kTargetMalformed},
      {"GET", "/", {"a/b"}, 1, kTargetMalformed},
      // A bad target is answered before a bad host.
      {"GET", "/%zz", {"a b"}, 1, kTargetBad},
  };
  for (const auto& row : rows) {
    auto r = targetRequest(row.method, row.target, row.hosts, row.minor);
    // The label repeats the request and its Host fields, since several rows share method and
    // target and differ in the hosts alone.
    std::string where = std::string(row.method) + " " + row.target;
    for (auto* h : row.hosts) where += std::string(" | Host: ") + h;
    // Resolves in place: on success the results are in r, and the return value tests false.
    auto fault = resolveTarget(r);
    EXPECT_EQ(fault ? std::string(fault->text) : "", row.fault) << where;
    if (fault) {
      EXPECT_EQ(fault->status, 400) << where;
      // After a fault the fields of r are not examined, so the table promises nothing about them.
      continue;
    }
    // The form is checked through a separate split of the same method and target, with the method
    // passed along because "*" and "h:443" are accepted for some methods and refused for others.
    auto parts = splitTarget(row.method, row.target);
    ASSERT_TRUE(parts) << where;
    EXPECT_STREQ(targetFormName(parts->form), row.form) << where;
    EXPECT_EQ(r.path, row.path) << where;
    EXPECT_EQ(r.rawPath, row.rawPath) << where;
    EXPECT_EQ(r.rawQuery, row.rawQuery) << where;
    EXPECT_EQ(r.host, row.host) << where;
    // Resolution must leave the target as it was sent, even in absolute form.
    EXPECT_EQ(r.target, row.target) << where;
  }
}

TEST(RequestTarget, ReusedRequestTakesNothingFromTheLastOne) {
  // A connection resets one Request between requests and resolves the next into it.
  auto r = targetRequest("GET", "http://first.example/long/path/name?with=query", {"first.example"}, 1);
  // A fault tests true, so this asserts that the first request was accepted and really filled the
  // fields.
  ASSERT_FALSE(resolveTarget(r));
  // reset() must also clear the headers: if the first Host field stayed, the one added below would
  // be the second and the request would be refused.
  r.reset();
  r.method = "OPTIONS";
  r.target = "*";
  r.header.add("Host", "second");
  ASSERT_FALSE(resolveTarget(r));
  EXPECT_EQ(r.path, "/");
  EXPECT_EQ(r.rawPath, "/");
  // "*" has no query of its own, so text left from "with=query" would show up here.
  EXPECT_EQ(r.rawQuery, "");
  EXPECT_EQ(r.host, "second");
}

// A non-empty authority supplies the host, otherwise a Host field does. With neither, the request
// is still accepted and its host is empty, unlike HTTP/1.1 in origin form.
TEST(RequestTarget, Http2Table) {
  struct Row {
    const char* method;
    const char* path;
    const char* authority;
    std::initializer_list<const char*> hosts;
    const char* fault;
    // The target the resolver must store in the request. For CONNECT the path is empty and the
    // authority becomes the target, so "h:443" appears both here and as the host.
    const char* target = "";
    const char* decoded = "";
    const char* rawQuery = "";
    const char* host = "";
  } rows[] = {
      {"GET", "/a%20b?x=1", "ex.com", {}, kTargetOk, "/a%20b?x=1", "/a b", "x=1", "ex.com"},
      {"GET", "/", "ex.com:8443", {"ex.com:8443"}, kTargetOk, "/", "/", "", "ex.com:8443"},
      {"GET", "/", "", {}, kTargetOk, "/", "/", "", ""},
      {"GET", "/", "", {"h"}, kTargetOk, "/", "/", "", "h"},
      {"GET", "/", "[::1]:8443", {}, kTargetOk, "/", "/", "", "[::1]:8443"},
      {"OPTIONS", "*", "ex.com", {}, kTargetOk, "*", "/", "", "ex.com"},
      {"CONNECT", "", "h:443", {}, kTargetOk, "h:443", "", "", "h:443"},
      // The authority and any Host field are held to the HTTP/1.1 rules.
      {"GET", "/", "a:1:2", {}, kTargetMalformed},
      {"GET", "/", "u@h", {}, kTargetMalformed},
      {"GET", "/", "a%zz", {}, kTargetMalformed},
      {"GET", "/", "[::1", {}, kTargetMalformed},
      {"GET", "/", "ex.com", {"a b"}, kTargetMalformed},
      {"GET", "/", "", {"u@h"}, kTargetMalformed},
      {"GET", "/", "ex.com", {"a", "b"}, kTargetTooMany},
      {"CONNECT", "", "h 443", {}, kTargetMalformed},
      // ":path" carries the origin form or "*" only.
      {"GET", "*", "ex.com", {}, kTargetBad},
      {"GET", "http://ex.com/p", "ex.com", {}, kTargetBad},
      {"GET", "p", "ex.com", {}, kTargetBad},
      {"GET", "/%zz", "ex.com", {}, kTargetBad},
  };
  for (const auto& row : rows) {
    Request r;
    r.method = row.method;
    r.protoMajor = 2;
    r.protoMinor = 0;
    for (auto* h : row.hosts) r.header.add("Host", h);
    std::string where = std::string(row.method) + " " + row.path + " @" + row.authority;
    // Path and authority are passed as arguments, so unlike in the HTTP/1 table r.target is a
    // result here and not an input.
    auto fault = resolveHttp2Target(r, row.path, row.authority);
    EXPECT_EQ(fault ? std::string(fault->text) : "", row.fault) << where;
    if (fault) {
      EXPECT_EQ(fault->status, 400) << where;
      continue;
    }
    EXPECT_EQ(r.target, row.target) << where;
    EXPECT_EQ(r.path, row.decoded) << where;
    EXPECT_EQ(r.rawQuery, row.rawQuery) << where;
    EXPECT_EQ(r.host, row.host) << where;
  }
}

// newTestRequest must fill the fields that resolution would fill, so that handlers under test see
// the same request as in a running server.
TEST(RequestTarget, TestRequestsHaveTheServersShape) {
  auto abs = newTestRequest("GET", "https://api.example:8443/v1/x%2Fy?k=v");
  EXPECT_EQ(abs->req.target, "https://api.example:8443/v1/x%2Fy?k=v");
  EXPECT_EQ(abs->req.host, "api.example:8443");
  // The Host field is derived from the absolute target, port included, although the call passes no
  // headers.
  EXPECT_EQ(abs->req.header.get("Host"), "api.example:8443");
  EXPECT_EQ(abs->req.rawPath, "/v1/x%2Fy");
  EXPECT_EQ(abs->req.path, "/v1/x/y");
  EXPECT_EQ(abs->req.rawQuery, "k=v");
  // The https scheme of the target turns tls on; a target without a scheme, like the next one,
  // leaves it off.
  EXPECT_TRUE(abs->req.tls);

  auto star = newTestRequest("OPTIONS", "*");
  EXPECT_EQ(star->req.path, "/");
  EXPECT_EQ(star->req.rawPath, "/");
  // "*" names no host, so a default one is filled in.
  EXPECT_EQ(star->req.host, "example.com");
  EXPECT_FALSE(star->req.tls);

  // For CONNECT the whole target is the host, and both path fields stay empty.
  auto tunnel = newTestRequest("CONNECT", "db.internal:5432");
  EXPECT_EQ(tunnel->req.host, "db.internal:5432");
  EXPECT_EQ(tunnel->req.path, "");
  EXPECT_EQ(tunnel->req.rawPath, "");

  // The four targets fail for different reasons: a broken escape, "*" with GET, no leading slash,
  // and user information before the host. The helper reports a bad target by throwing, so a
  // mistyped one stops a test instead of yielding a half-filled request.
  for (const char* bad : {"/%zz", "*", "x", "http://u@h/"})
    EXPECT_THROW(newTestRequest("GET", bad), std::invalid_argument) << bad;
}
