// Route building: stored errors, names, read-back of templates, URL building and Walk.
#include <gtest/gtest.h>

#include "mux_test_util.hpp"

namespace kestrove::mux {
namespace {

using testutil::say;
using testutil::serve;

// These tests build routes with chained calls on a Router and compare the stored errors, read-back
// templates, built URLs and Walk's visiting order with literal text. A builder call hands back a
// Route& even when it fails, so a failure is read later through GetError, or as the error side of
// what the readers and URL functions return. Each test makes its own router and holds it in r
// while it uses the Route references and pointers taken from it. Only one test sends a request;
// the others inspect the routes directly.
TEST(RouterError, ConvertsToTheProgramErrorWithItsCode) {
  for (const Error& err : {ErrNotFound, ErrMethodMismatch, SkipRouter, Error("mux: bad template")}) {
    kestrove::Error e = err.toError();
    EXPECT_EQ(e.text, err.message());
    EXPECT_EQ(&e.code.category(), &errorCategory());
    // The enumerator is shifted up by one, so a Code whose value is 0 converts to 1. Any code that
    // maps the value back has to subtract that one again.
    EXPECT_EQ(e.code.value(), static_cast<int>(err.code()) + 1);
    EXPECT_TRUE(e.code) << "an error code of 0 would read as no error";
  }
  EXPECT_EQ(ErrNotFound.toError().code.message(), "no matching route was found");
}

// One row of the table below: build receives a fresh router and returns the route whose stored
// error must equal message, while what only labels a failure.
struct BuildErrorCase {
  std::string what;
  std::function<Route&(Router&)> build;
  std::string message;
};

TEST(RouteTest, BuildingErrorsAreStoredWithTheirText) {
  // Each lambda spells out its Route& return type. Without it the type would be deduced as a plain
  // Route, and the std::function would no longer refer to the router's own route. The name clash
  // rows pair host, path and query in different orders, as the check must hold whichever template
  // is added last.
  std::vector<BuildErrorCase> cases = {
      {"odd queries", [](Router& r) -> Route& { return r.Queries("a", "1", "b"); },
       "mux: number of parameters must be multiple of 2, got [a 1 b]"},
      {"odd headers", [](Router& r) -> Route& { return r.Headers("X-A"); },
       "mux: number of parameters must be multiple of 2, got [X-A]"},
      {"odd header expressions", [](Router& r) -> Route& { return r.HeadersRegexp("X-A", "a", "X-B"); },
       "mux: number of parameters must be multiple of 2, got [X-A a X-B]"},
      {"second name", [](Router& r) -> Route& { return r.Name("one").Name("two"); },
       "mux: route already has name \"one\", can't set \"two\""},
      {"relative path", [](Router& r) -> Route& { return r.Path("users"); },
       "mux: path must start with a slash, got \"users\""},
      {"relative prefix", [](Router& r) -> Route& { return r.PathPrefix("api/"); },
       "mux: path must start with a slash, got \"api/\""},
      {"host and path share a name", [](Router& r) -> Route& { return r.Host("{a}.example.com").Path("/{a}"); },
       "mux: duplicated route variable \"a\""},
      {"path and query share a name", [](Router& r) -> Route& { return r.Path("/{id}").Queries("id", "{id}"); },
       "mux: duplicated route variable \"id\""},
      {"query and host share a name", [](Router& r) -> Route& { return r.Queries("h", "{h}").Host("{h}.test"); },
       "mux: duplicated route variable \"h\""},
      {"two queries share a name", [](Router& r) -> Route& { return r.Queries("a", "{v}", "b", "{v}"); },
       "mux: duplicated route variable \"v\""},
      {"unbalanced", [](Router& r) -> Route& { return r.Path("/x/{id"); }, "mux: unbalanced braces in \"/x/{id\""},
      {"capture group", [](Router& r) -> Route& { return r.Path("/x/{id:(a|b)}"); },
       "route /x/{id:(a|b)} contains capture groups in its regexp. Only non-capturing groups are accepted: e.g. "
       "(?:pattern) instead of (pattern)"},
      {"empty name", [](Router& r) -> Route& { return r.Host("{:x}.test"); }, "mux: missing name or pattern in \"{:x}\""},
  };
  for (const auto& c : cases) {
    // A new router for each row keeps names and errors of earlier rows out of this one.
    auto r = NewRouter();
    Route& route = c.build(*r);
    // ASSERT ends the test here when no error was stored, because the next line dereferences the
    // optional.
    ASSERT_TRUE(route.GetError().has_value()) << c.what;
    EXPECT_EQ(route.GetError()->message(), c.message) << c.what;
  }

  auto r = NewRouter();
  auto& bad = r->HeadersRegexp("X-A", "a(b");
  ASSERT_TRUE(bad.GetError().has_value());
  // Only the prefix is fixed, so the detail after it may change without failing the test.
  EXPECT_TRUE(bad.GetError()->message().starts_with("error parsing regexp: ")) << *bad.GetError();
}

TEST(RouteTest, WellKnownErrorTexts) {
  EXPECT_EQ(ErrMethodMismatch.message(), "method is not allowed");
  EXPECT_EQ(ErrNotFound.message(), "no matching route was found");
  EXPECT_EQ(SkipRouter.message(), "skip this router");
  // Equality looks at the code as well as the text, so an error built by hand equals SkipRouter
  // only when both agree.
  EXPECT_EQ(Error("skip this router", Error::Code::SkipRouter), SkipRouter);
  // Same text, other code: a different error, so a visitor's own error never skips by accident.
  EXPECT_FALSE(Error("skip this router") == SkipRouter);
  EXPECT_FALSE(ErrNotFound == ErrMethodMismatch);
}

TEST(RouteTest, FirstErrorIsKeptAndLaterCallsDoNothing) {
  auto r = NewRouter();
  // Path fails on the open brace, and each later call in the chain must leave the route as it was:
  // no name, no second path and no handler.
  auto& route = r->Path("/x/{id").Name("broken").Path("/y").Methods("GET").Handler(say("h"));
  EXPECT_EQ(route.GetError()->message(), "mux: unbalanced braces in \"/x/{id\"");
  EXPECT_EQ(route.GetName(), "");
  // The name must not reach the router's lookup either, or Get would return a route that cannot
  // match.
  EXPECT_EQ(r->Get("broken"), nullptr);
  EXPECT_FALSE(route.GetHandler());
  // Readers report the stored error ahead of their own "doesn't have a path".
  EXPECT_EQ(route.GetPathTemplate().error().message(), "mux: unbalanced braces in \"/x/{id\"");
  EXPECT_EQ(route.URL().error().message(), "mux: unbalanced braces in \"/x/{id\"");
  // "/y" would be served if the second Path had taken effect after the first one failed.
  EXPECT_EQ(serve(*r, "GET", "/y").code, 404);
}

TEST(RouteTest, VariableNamesMayRepeatWithinOneTemplate) {
  auto r = NewRouter();
  // The duplicate check compares one template with another, so repeating {a} inside a single path
  // is accepted.
  auto& route = r->Path("/{a}/{a}");
  EXPECT_FALSE(route.GetError().has_value());
  // A nested router's route continues its parent's path without a name clash.
  auto sub = r->PathPrefix("/t/{tenant}/").Subrouter();
  auto& child = sub->Path("/u/{id}");
  EXPECT_FALSE(child.GetError().has_value());
  // The prefix ends with a slash and the child's path begins with one, yet the joined template has
  // just one between {tenant} and u.
  EXPECT_EQ(child.GetPathTemplate().value(), "/t/{tenant}/u/{id}");
}

TEST(RouteTest, ReadBack) {
  auto r = NewRouter();
  auto& full = r->Host("{sub}.example.com")
                   .Path("/items/{id:[0-9]+}")
                   .Queries("page", "{page}", "sort", "")
                   .Methods("get", "Post")
                   .Name("items");
  EXPECT_EQ(full.GetHostTemplate().value(), "{sub}.example.com");
  EXPECT_EQ(full.GetPathTemplate().value(), "/items/{id:[0-9]+}");
  // Groups are named by position, not after the variable: {id:[0-9]+} becomes (?P<v0>[0-9]+), and
  // the whole path is anchored at both ends.
  EXPECT_EQ(full.GetPathRegexp().value(), "^/items/(?P<v0>[0-9]+)$");
  EXPECT_EQ(full.GetQueriesTemplates().value(), (std::vector<std::string>{"page={page}", "sort="}));
  // Numbering starts again at v0 for each query. A variable without a pattern takes .* here, and
  // the empty value given for sort also becomes .*, so it accepts any value.
  EXPECT_EQ(full.GetQueriesRegexp().value(), (std::vector<std::string>{"^page=(?P<v0>.*)$", "^sort=.*$"}));
  // Methods are stored in upper case, in the order given.
  EXPECT_EQ(full.GetMethods().value(), (std::vector<std::string>{"GET", "POST"}));
  // Names come out host first, then path, then queries.
  EXPECT_EQ(full.GetVarNames().value(), (std::vector<std::string>{"sub", "id", "page"}));
  EXPECT_EQ(full.GetName(), "items");
  EXPECT_EQ(r->Get("items"), &full);

  auto& bare = r->NewRoute();
  EXPECT_EQ(bare.GetHostTemplate().error().message(), "mux: route doesn't have a host");
  EXPECT_EQ(bare.GetPathTemplate().error().message(), "mux: route doesn't have a path");
  EXPECT_EQ(bare.GetPathRegexp().error().message(), "mux: route doesn't have a path");
  EXPECT_EQ(bare.GetQueriesTemplates().error().message(), "mux: route doesn't have queries");
  EXPECT_EQ(bare.GetQueriesRegexp().error().message(), "mux: route doesn't have queries");
  EXPECT_EQ(bare.GetMethods().error().message(), "mux: route doesn't have methods");
  // Having no variables is not an error, unlike having no host, path, queries or methods.
  EXPECT_TRUE(bare.GetVarNames().value().empty());

  // A route takes over the router's setting when it is created. bare already exists, so it keeps
  // false, and only the route made afterwards reads true.
  r->SkipClean(true);
  EXPECT_FALSE(bare.SkipClean());
  EXPECT_TRUE(r->NewRoute().SkipClean());
}

TEST(RouteTest, BuildsURLs) {
  auto r = NewRouter();
  r->HandleFunc("/articles/{category}/{id:[0-9]+}", say("a")).Name("article");
  r->Host("{sub}.example.com").Path("/p/{name}").Schemes("HTTPS", "http").Name("hosted");
  r->Host("plain.test").Path("/").Name("plain");
  r->Path("/search").Queries("q", "{q}", "page", "{page:[0-9]+}").Name("search");
  r->Host("{h}.test").Name("hostonly");
  // StrictSlash is switched on before the docs route is added, and the built URL must still keep
  // the slash that ends the template.
  r->StrictSlash(true);
  r->Path("/docs/{section}/").Name("docs");
  r->Path("/100%/{x}").Name("percent");

  // url, host and path are what URL, URLHost and URLPath should give for the same pairs. An empty
  // host means URLHost must fail. Escaping depends on the place: a space becomes %20 in a path but
  // + in a query.
  struct Case {
    std::string route;
    std::vector<std::string> pairs;
    std::string url, host, path;
  } cases[] = {
      {"article", {"category", "tech", "id", "42"}, "/articles/tech/42", "", "/articles/tech/42"},
      {"article", {"category", "a b?c", "id", "1"}, "/articles/a%20b%3Fc/1", "", "/articles/a%20b%3Fc/1"},
      {"hosted", {"sub", "api", "name", "x"}, "https://api.example.com/p/x", "https://api.example.com", "/p/x"},
      {"plain", {}, "http://plain.test/", "http://plain.test", "/"},
      {"search", {"q", "a b&c", "page", "2"}, "/search?q=a+b%26c&page=2", "", "/search"},
      {"docs", {"section", "intro"}, "/docs/intro/", "", "/docs/intro/"},
      {"percent", {"x", "y"}, "/100%25/y", "", "/100%25/y"},
  };
  for (const auto& c : cases) {
    Route* route = r->Get(c.route);
    ASSERT_NE(route, nullptr) << c.route;
    auto u = route->URL(c.pairs);
    ASSERT_TRUE(u.has_value()) << c.route << ": " << u.error();
    EXPECT_EQ(u->String(), c.url) << c.route;
    // Pairs that this part of the route doesn't use are accepted: "hosted" passes sub here
    // although its path only has name. The query is left out, so "search" gives just /search.
    auto p = route->URLPath(c.pairs);
    ASSERT_TRUE(p.has_value()) << c.route << ": " << p.error();
    EXPECT_EQ(p->String(), c.path) << c.route;
    auto h = route->URLHost(c.pairs);
    if (c.host.empty()) {
      EXPECT_EQ(h.error().message(), "mux: route doesn't have a host") << c.route;
    } else {
      ASSERT_TRUE(h.has_value()) << c.route << ": " << h.error();
      EXPECT_EQ(h->String(), c.host) << c.route;
    }
  }
  EXPECT_EQ(r->Get("hostonly")->URLPath("h", "x").error().message(), "mux: route doesn't have a path");
  EXPECT_EQ(r->Get("hostonly")->URL("h", "x")->String(), "http://x.test");

  // Variadic and list forms agree.
  auto u = r->Get("article")->URL("category", "c", "id", "7");
  EXPECT_EQ(u->path, "/articles/c/7");
}

TEST(RouteTest, URLBuildingErrors) {
  auto r = NewRouter();
  auto& article = r->Path("/articles/{category}/{id:[0-9]+}");
  auto& search = r->Path("/s").Queries("page", "{page:[0-9]+}");
  auto& host = r->Host("{sub:[a-z]+}.example.com");
  // The pointers refer to routes owned by r. A value is checked against its variable's own
  // anchored pattern, and a path variable without one uses [^/]+, which is why "a/b" is refused.
  // The message quotes the value, not the variable's name.
  struct Case {
    Route* route;
    std::vector<std::string> pairs;
    std::string message;
  } cases[] = {
      {&article, {"category", "tech"}, "mux: missing route variable \"id\""},
      {&article, {"category", "tech", "id", "x1"}, "mux: variable \"x1\" doesn't match, expected \"^[0-9]+$\""},
      {&article, {"category", "a/b", "id", "1"}, "mux: variable \"a/b\" doesn't match, expected \"^[^/]+$\""},
      {&article, {"category"}, "mux: number of parameters must be multiple of 2, got [category]"},
      {&search, {"page", "two"}, "mux: variable \"two\" doesn't match, expected \"^[0-9]+$\""},
      {&host, {"sub", "API"}, "mux: variable \"API\" doesn't match, expected \"^[a-z]+$\""},
  };
  for (const auto& c : cases) {
    auto u = c.route->URL(c.pairs);
    ASSERT_FALSE(u.has_value()) << c.message;
    EXPECT_EQ(u.error().message(), c.message);
  }
}

TEST(RouteTest, BuildVarsFuncRewritesAndComposes) {
  auto r = NewRouter();
  // The function gets the variables before they are put into the template, so "bob" becomes
  // "user-bob" in the URL.
  auto& route = r->Path("/u/{name}").BuildVarsFunc([](VarMap m) {
    m["name"] = "user-" + m["name"];
    return m;
  });
  EXPECT_EQ(route.URL("name", "bob")->String(), "/u/user-bob");

  auto& parent = r->PathPrefix("/t/{tenant}").BuildVarsFunc([](VarMap m) {
    m["tenant"] = "acme";
    return m;
  });
  auto sub = parent.Subrouter();
  auto& child = sub->Path("/p/{id}").BuildVarsFunc([](VarMap m) {
    m["id"] = m["tenant"] + "-" + m["id"];
    return m;
  });
  // The parent's function runs first and turns tenant into "acme", then the child's reads that to
  // make id "acme-9". In the opposite order id would be "ignored-9".
  EXPECT_EQ(child.URL("tenant", "ignored", "id", "9")->String(), "/t/acme/p/acme-9");
}

TEST(RouterWalkTest, VisitsDepthFirstWithAncestors) {
  auto r = NewRouter();
  r->Path("/a").Name("a");
  auto api = r->PathPrefix("/api").Name("api").Subrouter();
  api->Path("/x").Name("x");
  auto deep = api->PathPrefix("/deep").Name("deep").Subrouter();
  deep->Path("/y").Name("y");
  api->Path("/z").Name("z");
  // This router is built separately and attached as a handler, not through Subrouter, and Walk
  // must enter it all the same.
  auto mounted = NewRouter();
  mounted->Path("/m/in").Name("in");
  r->PathPrefix("/m").Name("mount").Handler(mounted);
  r->Path("/b").Name("b");

  // Joins the ancestors' names and the route's own, so the route y under deep reads "api/deep/y"
  // and one string shows both order and nesting.
  auto describe = [](Route& route, const std::vector<Route*>& ancestors) {
    std::string s;
    for (auto* a : ancestors) s += a->GetName() + "/";
    return s + route.GetName();
  };

  std::vector<std::string> seen;
  auto err = r->Walk([&](Route& route, Router&, const std::vector<Route*>& ancestors) -> std::optional<Error> {
    seen.push_back(describe(route, ancestors));
    return std::nullopt;
  });
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "api", "api/x", "api/deep", "api/deep/y", "api/z", "mount",
                                            "mount/in", "b"}));

  seen.clear();
  err = r->Walk([&](Route& route, Router&, const std::vector<Route*>& ancestors) -> std::optional<Error> {
    seen.push_back(describe(route, ancestors));
    // SkipRouter leaves out only what lies below the current route: "api/deep/y" and "mount/in"
    // disappear, while the siblings "api/z" and "b" are still visited. Walk does not return it as
    // an error.
    if (route.GetName() == "deep" || route.GetName() == "mount") return SkipRouter;
    return std::nullopt;
  });
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "api", "api/x", "api/deep", "api/z", "mount", "b"}));

  seen.clear();
  Router* routerOfX = nullptr;
  err = r->Walk([&](Route& route, Router& owner, const std::vector<Route*>&) -> std::optional<Error> {
    seen.push_back(route.GetName());
    if (route.GetName() == "x") {
      routerOfX = &owner;
      // Any error other than SkipRouter ends the whole walk and is returned, so nothing after x is
      // seen.
      return Error("stop here");
    }
    return std::nullopt;
  });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "stop here");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "api", "x"}));
  // The callback receives the router that directly holds the route, here api and not the root r.
  EXPECT_EQ(routerOfX, api.get());
}

TEST(RouterWalkTest, ListsTemplatesAndMethods) {
  auto r = NewRouter();
  r->HandleFunc("/users/{id}", say("u")).Methods("GET", "DELETE");
  r->HandleFunc("/health", say("h"));
  std::vector<std::string> lines;
  r->Walk([&](Route& route, Router&, const std::vector<Route*>&) -> std::optional<Error> {
    std::string line = route.GetPathTemplate().value_or("?");
    // A route without methods gives an error, which tests as false, so "/health" is listed by its
    // path alone.
    if (auto m = route.GetMethods()) {
      for (auto& x : *m) line += " " + x;
    }
    lines.push_back(line);
    return std::nullopt;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"/users/{id} GET DELETE", "/health"}));
}

}  // namespace
}  // namespace kestrove::mux
