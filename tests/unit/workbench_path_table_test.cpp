/*
 * Checks how a request path is matched to a handler. Each handler writes its own name as the body,
 * so the body of the recorded response tells which row was chosen. Requests run synchronously
 * against a recorder, without a socket.
 */
#include <gtest/gtest.h>

#include "http/testing.hpp"
#include "workbench/path_table.hpp"

using namespace kestrove;
using namespace kestrove::workbench;

namespace {
// The name is copied into the closure, and the coroutine reads it from there, so the closure must
// outlive the call; the table that holds it does.
http::Handler tag(std::string name) {
  return [name](http::ResponseWriter& w, http::Request&) -> asio::awaitable<void> { co_await w.write(name); };
}

struct Result {
  int code;
  std::string body, location;
};

Result get(const PathTable& t, std::string target) {
  auto req = http::newTestRequest("GET", target);
  http::ResponseRecorder w;
  http::runSync(t.serve(w, req->req));
  return {w.code, w.body, w.headers.get("Location")};
}
}  // namespace

// A row ending in a slash covers everything below it, and any other row matches just its own path.
// The longest match wins: /tool/sys-info/more falls to /tool/, and /api/echo/x goes all the way
// back to the root row.
TEST(WorkbenchPathTable, ExactPrefixAndRootRows) {
  PathTable t;
  t.handle("/", tag("root"));
  t.handle("/api/echo", tag("echo"));
  t.handle("/mock/", tag("mock-tree"));
  t.handle("/mock", tag("mock"));
  t.handle("/tool/", tag("tool-tree"));
  t.handle("/tool/sys-info", tag("sys"));
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/", "root"},
      {"/api/echo", "echo"},
      {"/api/echo/x", "root"},
      {"/api/echox", "root"},
      {"/mock", "mock"},
      {"/mock/", "mock-tree"},
      {"/mock/api/anything", "mock-tree"},
      {"/tool/sys-info", "sys"},
      {"/tool/sys-info/more", "tool-tree"},
      {"/nothing/here", "root"},
      {"/api/echo?x=1", "echo"},
  };
  for (auto& c : cases) EXPECT_EQ(get(t, c.target).body, c.body) << c.target;
}

// Cleaning comes before matching, so even /a/../b, which the root row would accept, answers 301.
// The query survives the redirect, and ".." cannot climb above the root. /tool is sent to /tool/
// because it has no row of its own.
TEST(WorkbenchPathTable, UncleanPathsAndBareSubtreesRedirect) {
  PathTable t;
  t.handle("/", tag("root"));
  t.handle("/tool/", tag("tool-tree"));
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/a/../b", "/b"},
      {"//api//echo", "/api/echo"},
      {"/x/./y/?q=1", "/x/y/?q=1"},
      {"/../etc/passwd", "/etc/passwd"},
      {"/tool", "/tool/"},
  };
  for (auto& c : cases) {
    auto r = get(t, c.target);
    EXPECT_EQ(r.code, 301) << c.target;
    EXPECT_EQ(r.location, c.location) << c.target;
  }
}

TEST(WorkbenchPathTable, NoRowIs404) {
  PathTable t;
  t.handle("/only", tag("only"));
  EXPECT_EQ(get(t, "/other").code, 404);
  // A trailing slash survives cleaning, since it decides between an exact row and a subtree, and
  // an empty path becomes the root.
  EXPECT_EQ(cleanRequestPath("/a/b/../c/"), "/a/c/");
  EXPECT_EQ(cleanRequestPath(""), "/");
}
