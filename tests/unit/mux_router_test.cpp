// Matching and serving: variables, methods, hosts, queries, headers, schemes, strict
// slash, path cleaning, encoded paths, nested routers, middlewares and fall-through answers.
#include <gtest/gtest.h>

#include "mux_test_util.hpp"

namespace kestrove::mux {
namespace {

using testutil::say;
using testutil::sayVars;
using testutil::serve;

// Sends requests through routers and compares the whole answer. Rows of Req go to check, which
// serves them one by one and compares status, body and redirect target; tests that must alter the
// request or read a header call serve themselves, and those about the match result call Match.
// Handlers made by say answer with a fixed text and those made by sayVars add the captured
// variables, so a body tells which route won and what it captured. Routes are tried in
// registration order, which makes the order of the setup lines part of what is tested.
struct Req {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  int code;
  std::string body;
  // Rows that leave this out still assert something: the answer must carry no redirect target.
  std::string location = "";
};

// Uses non-fatal expectations, so one failing row doesn't hide the others. All rows share the
// router as it stands at the call, which lets a test change a setting and check again.
void check(Router& r, const std::vector<Req>& cases) {
  for (const auto& c : cases) {
    auto res = serve(r, c.method, c.target, c.headers);
    EXPECT_EQ(res.code, c.code) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(res.location(), c.location) << c.method << " " << c.target;
  }
}

TEST(RouterTest, PathVariablesAndPrefixes) {
  auto r = NewRouter();
  // The pattern must cover the whole path, so "/users/42/" misses although its start fits.
  r->HandleFunc("/users/{id:[0-9]+}", sayVars("user"));
  // The pattern ".*" may cross slashes and may be empty, so "/files/" matches with an empty path
  // variable. A variable without a pattern, as in the next route, stops at a slash.
  r->PathPrefix("/files/{path:.*}").Handler(sayVars("files"));
  r->HandleFunc("/articles/{category}/{slug}.html", sayVars("article"));
  r->HandleFunc("/", say("root"));
  check(*r, {
                {"GET", "/users/42", {}, 200, "user[id=42]"},
                {"GET", "/users/abc", {}, 404, "404 page not found\n"},
                {"GET", "/users/42/", {}, 404, "404 page not found\n"},
                {"GET", "/files/a/b/c.txt", {}, 200, "files[path=a/b/c.txt]"},
                {"GET", "/files/", {}, 200, "files[path=]"},
                {"GET", "/articles/tech/hello.html", {}, 200, "article[category=tech,slug=hello]"},
                {"GET", "/articles/tech/hello.htm", {}, 404, "404 page not found\n"},
                {"GET", "/", {}, 200, "root"},
            });
  auto res = serve(*r, "GET", "/nowhere");
  EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(RouterTest, MethodsGive405AndOtherPaths404) {
  auto r = NewRouter();
  // Two routes share a path and differ by method. When the path fits but no route takes the
  // method, the answer is 405; when no path fits, it is 404.
  r->HandleFunc("/items", say("list")).Methods("GET");
  r->HandleFunc("/items", say("create")).Methods("post");  // names are upper-cased
  r->HandleFunc("/multi", say("multi")).Methods("PUT", "PATCH");
  check(*r, {
                {"GET", "/items", {}, 200, "list"},
                {"POST", "/items", {}, 200, "create"},
                {"PUT", "/items", {}, 405, ""},
                {"get", "/items", {}, 405, ""},  // request methods are compared exactly
                {"GET", "/unknown", {}, 404, "404 page not found\n"},
                {"PATCH", "/multi", {}, 200, "multi"},
                {"DELETE", "/multi", {}, 405, ""},
            });
  auto res = serve(*r, "PUT", "/items");
  // The built-in 405 has an empty body and sets no content type, unlike the 404 text.
  EXPECT_FALSE(res.headers.has("Content-Type"));
}

TEST(RouterTest, MethodMismatchThenLaterMatch) {
  auto r = NewRouter();
  r->HandleFunc("/a", say("get-a")).Methods("GET");
  // Method checked before the path: a request for another path is not a mismatch.
  r->Methods("DELETE").Path("/only-delete").Handler(say("deleted"));
  // Must override the mismatch remembered from "/a": a POST to "/a" fails the first route on its
  // method, then matches here and gets 200. The variable holds one path element, so "/users/7"
  // passes on to the routes below.
  r->HandleFunc("/{any}", sayVars("any"));
  // Registered before the GET route so that a GET for "/users/7" meets a method mismatch first and
  // still has to reach the later match. For "/users/abc" the GET route rejects the path, so the
  // mismatch stands and the answer is 405.
  r->HandleFunc("/users/{id}", say("post-user")).Methods("POST");
  r->HandleFunc("/users/{id:[0-9]+}", say("get-user")).Methods("GET");
  check(*r, {
                {"GET", "/a", {}, 200, "get-a"},
                {"POST", "/a", {}, 200, "any[any=a]"},
                {"POST", "/b/c", {}, 404, "404 page not found\n"},
                {"DELETE", "/only-delete", {}, 200, "deleted"},
                {"POST", "/only-delete", {}, 200, "any[any=only-delete]"},
                {"GET", "/users/7", {}, 200, "get-user"},
                {"POST", "/users/abc", {}, 200, "post-user"},
                // Only POST takes /users/abc, so another method is a mismatch.
                {"GET", "/users/abc", {}, 405, ""},
            });
}

TEST(RouterTest, RouteWithoutPathMatchesAnyPath) {
  auto r = NewRouter();
  r->HandleFunc("/x", say("x")).Methods("GET");
  // With no path set, the method is the only condition. The search goes on past the mismatch on
  // "/x" to get here, while a POST fits neither route and stays 405.
  r->NewRoute().Methods("OPTIONS").Handler(say("preflight"));
  check(*r, {
                {"OPTIONS", "/x", {}, 200, "preflight"},
                {"OPTIONS", "/deep/path/here", {}, 200, "preflight"},
                {"POST", "/x", {}, 405, ""},
            });
}

TEST(RouterTest, CustomFallThroughHandlers) {
  auto r = NewRouter();
  r->HandleFunc("/x", say("x")).Methods("GET");
  // These handlers write the status themselves, and say answers 200, so the rows tell the cases
  // apart by body.
  r->NotFoundHandler = say("custom 404");
  r->MethodNotAllowedHandler = say("custom 405");
  check(*r, {
                {"GET", "/x", {}, 200, "x"},
                {"POST", "/x", {}, 200, "custom 405"},
                {"GET", "/y", {}, 200, "custom 404"},
            });
  RouteMatch m;
  auto tr = http::newTestRequest("GET", "/y");
  // Match returns true because there is a handler to run, so the return value alone doesn't mean
  // that a route matched; MatchErr tells the difference.
  EXPECT_TRUE(r->Match(tr->req, m));
  EXPECT_EQ(m.MatchErr, ErrNotFound);
  // A new RouteMatch keeps the first result from leaking into the second.
  RouteMatch m2;
  auto tr2 = http::newTestRequest("POST", "/x");
  EXPECT_TRUE(r->Match(tr2->req, m2));
  EXPECT_EQ(m2.MatchErr, ErrMethodMismatch);
}

TEST(RouterTest, MatchReportsErrorsWithoutHandlers) {
  auto r = NewRouter();
  r->HandleFunc("/x", say("x")).Methods("GET");
  // The counterpart of the custom-handler case: with no fall-through handler, Match returns false
  // and MatchErr carries the reason.
  struct Case {
    std::string method, target;
    bool matched;
    std::optional<Error> err;
  } cases[] = {
      {"GET", "/x", true, std::nullopt},
      {"PUT", "/x", false, ErrMethodMismatch},
      {"GET", "/y", false, ErrNotFound},
  };
  for (const auto& c : cases) {
    auto tr = http::newTestRequest(c.method, c.target);
    RouteMatch m;
    EXPECT_EQ(r->Match(tr->req, m), c.matched) << c.method << c.target;
    EXPECT_EQ(m.MatchErr, c.err) << c.method << c.target;
    if (c.matched) {
      EXPECT_EQ(m.Route, r->routes()[0].get());
      EXPECT_TRUE(m.Handler);
    }
  }
}

TEST(RouterTest, StrictSlash) {
  auto strict = NewRouter();
  strict->StrictSlash(true);
  strict->HandleFunc("/docs/", say("docs"));
  strict->HandleFunc("/about", say("about"));
  strict->HandleFunc("/u/{name}/", sayVars("u"));
  // The redirect goes both ways, towards whichever form was registered: "/docs" to "/docs/" and
  // "/about/" to "/about". The query is kept, with its ampersand HTML-escaped in the body but not
  // in the location. Only the GET rows expect a body; HEAD and POST get none.
  check(*strict, {
                     {"GET", "/docs/", {}, 200, "docs"},
                     {"GET", "/docs", {}, 301, "<a href=\"/docs/\">Moved Permanently</a>.\n\n", "/docs/"},
                     {"GET", "/docs?x=1&y=2", {}, 301, "<a href=\"/docs/?x=1&amp;y=2\">Moved Permanently</a>.\n\n",
                      "/docs/?x=1&y=2"},
                     {"HEAD", "/docs", {}, 301, "", "/docs/"},
                     {"GET", "/about", {}, 200, "about"},
                     {"GET", "/about/", {}, 301, "<a href=\"/about\">Moved Permanently</a>.\n\n", "/about"},
                     {"POST", "/u/bob", {}, 301, "", "/u/bob/"},
                 });

  // Without the flag the two forms are different paths, and the unregistered one is a plain 404.
  auto loose = NewRouter();
  loose->HandleFunc("/docs/", say("docs"));
  loose->HandleFunc("/about", say("about"));
  check(*loose, {
                    {"GET", "/docs/", {}, 200, "docs"},
                    {"GET", "/docs", {}, 404, "404 page not found\n"},
                    {"GET", "/about/", {}, 404, "404 page not found\n"},
                });
}

TEST(RouterTest, StrictSlashAppliesToLaterRoutesAndNotToPrefixes) {
  auto r = NewRouter();
  // Created before the flag is set, and a route keeps the value it was created with, so "/early"
  // gets 404 where "/late" gets a redirect.
  r->HandleFunc("/early/", say("early"));
  r->StrictSlash(true);
  r->HandleFunc("/late/", say("late"));
  r->PathPrefix("/static/").Handler(say("static"));
  // The nested router is created after the flag is set and passes it on to its own routes, so
  // "/api/users" redirects to the full path, prefix included.
  auto api = r->PathPrefix("/api").Subrouter();
  api->HandleFunc("/users/", say("users"));
  check(*r, {
                {"GET", "/early", {}, 404, "404 page not found\n"},
                {"GET", "/late", {}, 301, "<a href=\"/late/\">Moved Permanently</a>.\n\n", "/late/"},
                {"GET", "/static/x.css", {}, 200, "static"},
                {"GET", "/static", {}, 404, "404 page not found\n"},
                {"GET", "/api/users", {}, 301, "<a href=\"/api/users/\">Moved Permanently</a>.\n\n", "/api/users/"},
                {"GET", "/api/users/", {}, 200, "users"},
            });
}

TEST(RouterTest, PathCleaningRedirects) {
  auto r = NewRouter();
  // Matches every path, so a 301 in the rows can come only from cleaning and not from a missing
  // route.
  r->PathPrefix("/").Handler(say("any"));
  // Cleaning removes doubled slashes and dot elements: in "/a//b/../c" the ".." cancels "b" and
  // leaves "/a/c". A ".." at the root is dropped, a trailing slash survives and the query is
  // carried over. The target is escaped again, so a space comes back as "%20".
  check(*r, {
                {"GET", "/a//b/../c", {}, 301, "", "/a/c"},
                {"GET", "/a/./b/?q=1", {}, 301, "", "/a/b/?q=1"},
                {"POST", "/../x", {}, 301, "", "/x"},
                {"GET", "/a/b%2F..%2Fc", {}, 301, "", "/a/c"},  // the decoded path is cleaned
                {"GET", "/a%20b//c", {}, 301, "", "/a%20b/c"},
                {"GET", "/a/c", {}, 200, "any"},
                {"GET", "/a/c/", {}, 200, "any"},
            });

  // A proxy-form request is sent back to its own absolute URL.
  auto proxied = serve(*r, "GET", "/a//b?z=1", {}, [](http::Request& q) { q.target = "http://example.com/a//b?z=1"; });
  EXPECT_EQ(proxied.code, 301);
  EXPECT_EQ(proxied.location(), "http://example.com/a/b?z=1");

  // Cleaning reads the router's flag at every request.
  r->SkipClean(true);
  // The path that was redirected above now reaches the handler, although its route was registered
  // while the flag was off.
  check(*r, {{"GET", "/a//b/../c", {}, 200, "any"}});
}

TEST(RouterTest, EncodedSlashes) {
  auto plain = NewRouter();
  plain->HandleFunc("/files/{name}", sayVars("file"));
  plain->HandleFunc("/files/{dir}/{name}", sayVars("nested"));
  // Matching uses the decoded path, so "%2F" turns into a real separator and "/files/a%2Fb" lands
  // on the two-element route.
  check(*plain, {
                    {"GET", "/files/a%2Fb", {}, 200, "nested[dir=a,name=b]"},
                    {"GET", "/files/a%20b", {}, 200, "file[name=a b]"},
                });

  auto enc = NewRouter();
  // Matching now runs on the escaped path: "%2F" stays inside one element, and variables keep
  // their escaped form, as in "a%2Fb".
  enc->UseEncodedPath();
  enc->HandleFunc("/files/{name}", sayVars("file"));
  enc->HandleFunc("/files/{dir}/{name}", sayVars("nested"));
  check(*enc, {
                  {"GET", "/files/a%2Fb", {}, 200, "file[name=a%2Fb]"},
                  {"GET", "/files/a/b", {}, 200, "nested[dir=a,name=b]"},
                  // "%2F.." is one element of the escaped path, so nothing is cleaned away.
                  {"GET", "/files/x%2F..%2Fy", {}, 200, "file[name=x%2F..%2Fy]"},
                  // The escaped path is redirected as it is, not escaped a second time.
                  {"GET", "/files//a%2Fb", {}, 301, "", "/files/a%2Fb"},
              });
}

TEST(RouterTest, HostTemplates) {
  auto r = NewRouter();
  // A host variable without a pattern stops at a dot, so "a.b.example.com" misses. As this
  // template names no port, the port of the request is ignored.
  r->Host("{sub}.example.com").Path("/").Handler(sayVars("wild"));
  // Once a template names a port, the port counts: "api.test" alone no longer matches.
  r->Host("api.test:8080").Path("/").Handler(say("with-port"));
  r->Host("{name}.svc:{port:[0-9]+}").Path("/p").Handler(sayVars("svc"));
  check(*r, {
                {"GET", "/", {{"Host", "shop.example.com"}}, 200, "wild[sub=shop]"},
                {"GET", "/", {{"Host", "shop.example.com:8443"}}, 200, "wild[sub=shop]"},
                {"GET", "/", {{"Host", "example.com"}}, 404, "404 page not found\n"},
                {"GET", "/", {{"Host", "a.b.example.com"}}, 404, "404 page not found\n"},
                {"GET", "/", {{"Host", "api.test:8080"}}, 200, "with-port"},
                {"GET", "/", {{"Host", "api.test"}}, 404, "404 page not found\n"},
                {"GET", "/p", {{"Host", "db.svc:5432"}}, 200, "svc[name=db,port=5432]"},
            });
}

TEST(RouterTest, QueryTemplates) {
  auto r = NewRouter();
  // All three routes share one path, so only the query decides. A failed query condition acts like
  // a wrong path and gives 404.
  r->HandleFunc("/search", sayVars("num")).Queries("id", "{id:[0-9]+}");
  // An empty value asks only that the key be present: "debug" and "debug=yes" both match, and
  // nothing is captured.
  r->HandleFunc("/search", sayVars("flag")).Queries("debug", "");
  r->HandleFunc("/search", sayVars("two")).Queries("a", "{a}", "b", "fixed");
  // Keys and values are decoded before comparison, so "i%64" counts as "id", and a semicolon
  // separates pairs just as an ampersand does. A pair with a broken escape is skipped, so in
  // "id=%zz&id=5" the 5 becomes the first occurrence.
  check(*r, {
                {"GET", "/search?id=42", {}, 200, "num[id=42]"},
                {"GET", "/search?x=1;id=7", {}, 200, "num[id=7]"},
                {"GET", "/search?i%64=9", {}, 200, "num[id=9]"},
                {"GET", "/search?id=%zz&id=5", {}, 200, "num[id=5]"},
                // The first occurrence counts.
                {"GET", "/search?id=x&id=5", {}, 404, "404 page not found\n"},
                {"GET", "/search?debug", {}, 200, "flag[]"},
                {"GET", "/search?debug=yes", {}, 200, "flag[]"},
                {"GET", "/search?a=hello%20world&b=fixed", {}, 200, "two[a=hello world]"},
                {"GET", "/search?a=1&b=other", {}, 404, "404 page not found\n"},
                {"GET", "/search", {}, 404, "404 page not found\n"},
            });
}

TEST(RouterTest, HeaderSchemeAndFunctionMatchers) {
  auto r = NewRouter();
  // Header names are compared without regard to case but values exactly, so "xmlhttprequest" is
  // refused.
  r->HandleFunc("/h", say("ajax")).Headers("x-requested-with", "XMLHttpRequest");
  // An empty value means that the header only has to be present, even with empty content.
  r->HandleFunc("/h", say("has-token")).Headers("X-Token", "");
  // The expression may match anywhere inside a value, and any one value of a repeated header is
  // enough: here the second Content-Type fits although the first doesn't.
  r->HandleFunc("/h", say("json")).HeadersRegexp("Content-Type", "application/(?:json|xml)");
  r->HandleFunc("/s", say("secure")).Schemes("HTTPS");
  r->HandleFunc("/s", say("plain")).Schemes("http");
  // The function's result counts as one more condition of the route; false makes the request go on
  // to a 404.
  r->HandleFunc("/f", say("func")).MatcherFunc([](http::Request& req, RouteMatch&) {
    return req.header.get("X-Mode") == "on";
  });
  check(*r, {
                {"GET", "/h", {{"X-Requested-With", "XMLHttpRequest"}}, 200, "ajax"},
                {"GET", "/h", {{"X-Requested-With", "xmlhttprequest"}}, 404, "404 page not found\n"},
                {"GET", "/h", {{"X-Token", ""}}, 200, "has-token"},
                {"GET", "/h", {{"X-Token", "abc"}}, 200, "has-token"},
                {"GET", "/h", {{"Content-Type", "text/plain"}, {"Content-Type", "x; application/json; y"}}, 200, "json"},
                {"GET", "/h", {{"Content-Type", "text/plain"}}, 404, "404 page not found\n"},
                {"GET", "/h", {}, 404, "404 page not found\n"},
                {"GET", "/s", {}, 200, "plain"},
                {"GET", "/f", {{"X-Mode", "on"}}, 200, "func"},
                {"GET", "/f", {{"X-Mode", "off"}}, 404, "404 page not found\n"},
            });
  // The absolute URL gives the request the https scheme, which matches the route registered as
  // "HTTPS" because case is ignored.
  auto tls = serve(*r, "GET", "https://example.com/s");
  EXPECT_EQ(tls.body, "secure");
  // A proxy-form request line names its own scheme.
  auto proxied = serve(*r, "GET", "/s", {}, [](http::Request& q) { q.target = "HTTPS://example.com/s"; });
  EXPECT_EQ(proxied.body, "secure");
}

TEST(RouterTest, BuildOnlyAndBrokenRoutesNeverMatch) {
  auto r = NewRouter();
  // The route keeps its handler but takes no part in matching, so its path gives 404.
  r->HandleFunc("/b", say("build-only")).BuildOnly();
  r->HandleFunc("/x/{id", say("broken"));
  r->HandleFunc("/x/{id:(a|b)}", say("groups"));
  // Shares its path shape with the two failed routes above and still matches, so a route with a
  // build error doesn't block later ones.
  r->HandleFunc("/x/{id:(?:a|b)}", sayVars("ok"));
  check(*r, {
                {"GET", "/b", {}, 404, "404 page not found\n"},
                {"GET", "/x/{id", {}, 404, "404 page not found\n"},
                {"GET", "/x/a", {}, 200, "ok[id=a]"},
            });
  // Failed routes stay in the list at their registration position, so their errors can still be
  // read by index.
  EXPECT_TRUE(r->routes()[1]->GetError().has_value());
  EXPECT_TRUE(r->routes()[2]->GetError().has_value());
}

TEST(RouterTest, NestedRouters) {
  auto r = NewRouter();
  r->HandleFunc("/", say("home"));
  auto api = r->PathPrefix("/api/").Subrouter();
  api->HandleFunc("/users/{id:[0-9]+}", sayVars("user")).Methods("GET").Name("user");
  auto v2 = api->PathPrefix("/v2").Subrouter();
  v2->HandleFunc("/items/{item}", sayVars("item"));
  // Reached after the nested router finds nothing for /api/other.
  r->HandleFunc("/api/other", say("other"));
  // The nested router hangs on a host alone. Its routes match only for that host, and the host
  // variable joins the path variable in one map: "id" is 9 and "shop" is "toys".
  auto shop = r->Host("{shop}.shop.test").Subrouter();
  shop->HandleFunc("/p/{id}", sayVars("product"));

  // A prefix match isn't final: when the nested router finds nothing for "/api/other", the outer
  // router goes on with its own later routes.
  check(*r, {
                {"GET", "/api/users/5", {}, 200, "user[id=5]"},
                {"GET", "/api/v2/items/pen", {}, 200, "item[item=pen]"},
                {"GET", "/api/other", {}, 200, "other"},
                {"GET", "/api/missing", {}, 404, "404 page not found\n"},
                {"GET", "/p/9", {{"Host", "toys.shop.test"}}, 200, "product[id=9,shop=toys]"},
                {"GET", "/p/9", {{"Host", "elsewhere.test"}}, 404, "404 page not found\n"},
            });
  // Names are shared through every level.
  ASSERT_NE(r->Get("user"), nullptr);
  EXPECT_EQ(r->GetRoute("user")->GetPathTemplate().value(), "/api/users/{id:[0-9]+}");
  // The lookup works from a router that doesn't hold the route itself, and returns the same
  // object.
  EXPECT_EQ(v2->Get("user"), r->Get("user"));
  EXPECT_EQ(r->Get("nobody"), nullptr);
}

TEST(RouterTest, NestedRouterNotFound) {
  auto r = NewRouter();
  auto api = r->PathPrefix("/api").Subrouter();
  api->HandleFunc("/a", say("a"));
  r->NotFoundHandler = say("outer 404");
  // With no handler of its own, the nested router leaves the answer to the outer one.
  check(*r, {{"GET", "/api/zzz", {}, 200, "outer 404"}});

  // A nested router with its own not-found handler answers for its prefix.
  api->NotFoundHandler = say("api 404");
  // The handler was set after the routes were built and a request was served, and it still takes
  // effect. Paths outside the prefix keep the outer answer.
  check(*r, {
                {"GET", "/api/zzz", {}, 200, "api 404"},
                {"GET", "/elsewhere", {}, 200, "outer 404"},
                {"GET", "/api/a", {}, 200, "a"},
            });
}

TEST(RouterTest, NestedRouterMethodMismatch) {
  auto r = NewRouter();
  auto api = r->PathPrefix("/api").Subrouter();
  api->HandleFunc("/a", say("a")).Methods("GET");
  // The mismatch found inside the nested router has to travel up to the outer one; if it were
  // lost, the POST would get 404.
  check(*r, {
                {"POST", "/api/a", {}, 405, ""},
                {"GET", "/api/a", {}, 200, "a"},
            });
  api->MethodNotAllowedHandler = say("api 405");
  check(*r, {{"POST", "/api/a", {}, 200, "api 405"}});
}

TEST(RouterTest, MiddlewaresWrapMatchedRoutesInOrder) {
  // Shared and captured by value, so the stored middlewares and the test append to and read the
  // same string.
  auto log = std::make_shared<std::string>();
  auto tag = [log](std::string name) -> MiddlewareFunc {
    return [log, name](http::Handler next) -> http::Handler {
      return [log, name, next](http::ResponseWriter& w, http::Request& r) {
        *log += name + ">";
        // This wrapper is an ordinary function that passes on the awaitable from next, so the name
        // is logged on the call itself, before the inner handler's.
        return next(w, r);
      };
    };
  };
  auto r = NewRouter();
  // The first middleware listed is the outermost. Those of a nested router run inside the outer
  // router's, which gives "first>second>inner>" for "/sub/y".
  r->Use(tag("first"), tag("second"));
  r->HandleFunc("/x", say("x")).Methods("GET");
  auto sub = r->PathPrefix("/sub").Subrouter();
  sub->Use(tag("inner"));
  sub->HandleFunc("/y", say("y"));
  // A path without a handler is answered with 404, and no middleware runs for it.
  r->NewRoute().Path("/nohandler");

  struct Case {
    std::string method, target;
    int code;
    std::string log;
  } cases[] = {
      {"GET", "/x", 200, "first>second>"},
      {"GET", "/sub/y", 200, "first>second>inner>"},
      {"POST", "/x", 405, ""},
      {"GET", "/missing", 404, ""},
      {"GET", "/nohandler", 404, ""},
  };
  for (const auto& c : cases) {
    // All rows append to one string, so it must be emptied before each request.
    log->clear();
    auto res = serve(*r, c.method, c.target);
    EXPECT_EQ(res.code, c.code) << c.target;
    EXPECT_EQ(*log, c.log) << c.method << " " << c.target;
  }

  // A middleware may answer by itself.
  auto guarded = NewRouter();
  // Ignores the handler it is given, so the route's own "x" is never written.
  guarded->Use([](http::Handler) -> http::Handler { return say("denied"); });
  guarded->HandleFunc("/x", say("x"));
  EXPECT_EQ(serve(*guarded, "GET", "/x").body, "denied");
}

TEST(RouterTest, VarsAndCurrentRoute) {
  auto tr = http::newTestRequest("GET", "/users/3");
  // Before a router has handled the request there is neither a variable map nor a route, and both
  // calls return null.
  EXPECT_EQ(Vars(tr->req), nullptr);
  EXPECT_EQ(CurrentRoute(tr->req), nullptr);

  auto r = NewRouter();
  const Route* seen = nullptr;
  VarMap seenVars;
  auto& route = r->HandleFunc("/users/{id}", [&](http::ResponseWriter&, http::Request& req) -> asio::awaitable<void> {
    seen = CurrentRoute(req);
    // The map is copied because Vars only gives a pointer to data tied to the request; the test
    // compares the copy after serving has ended.
    if (auto* v = Vars(req)) seenVars = *v;
    co_return;
  });
  // Named after the handler was attached, yet the handler sees the name, because CurrentRoute
  // returns the registered route itself.
  route.Name("user");
  http::ResponseRecorder rec;
  // The handler is a coroutine, so it has to be run to its end before the captured values are
  // read.
  http::runSync(r->ServeHTTP(rec, tr->req));
  EXPECT_EQ(seen, &route);
  EXPECT_EQ(seen->GetName(), "user");
  EXPECT_EQ(seenVars, (VarMap{{"id", "3"}}));

  // Replaces the whole map: the "id" entry left by the router is gone afterwards.
  SetURLVars(tr->req, {{"k", "v"}});
  EXPECT_EQ(*Vars(tr->req), (VarMap{{"k", "v"}}));
}

TEST(RouterTest, RouterAsHandlerOfAnotherRoute) {
  auto inner = NewRouter();
  // Unlike a nested router, a router used as a handler inherits no prefix and sees the full path,
  // so "/mount" must be repeated in its template. Its own 404 is the final answer for
  // "/mount/q/r".
  inner->HandleFunc("/mount/{x}", sayVars("inner"));
  auto outer = NewRouter();
  outer->PathPrefix("/mount").Handler(inner);
  check(*outer, {
                    {"GET", "/mount/q", {}, 200, "inner[x=q]"},
                    {"GET", "/mount/q/r", {}, 404, "404 page not found\n"},
                });
}

}  // namespace
}  // namespace kestrove::mux
