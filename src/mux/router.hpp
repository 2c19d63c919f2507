#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/matcher.hpp"
#include "mux/route.hpp"

namespace kestrove::mux {

// Wraps a handler in another (logging, checks, ...).
using MiddlewareFunc = std::function<http::Handler(http::Handler)>;
// Visitor of Walk: the route, its router and the routes leading to that router.
using WalkFunc = std::function<std::optional<Error>(Route&, Router&, const std::vector<Route*>&)>;

// A request router: routes are tried in registration order and the first that matches
// handles the request. Built once, then only read, so it may serve many requests at once.
class Router final : public Matcher, public std::enable_shared_from_this<Router> {
 public:
  // Answers requests that no route matched (default: 404 "404 page not found").
  http::Handler NotFoundHandler;
  // Answers requests whose path matched but whose method did not (default: 405, empty body).
  http::Handler MethodNotAllowedHandler;
  bool KeepContext = false;

  Router();

  Route& NewRoute();
  Route& Handle(std::string_view tpl, http::Handler handler);
  Route& Handle(std::string_view tpl, std::shared_ptr<Router> router);
  Route& HandleFunc(std::string_view tpl, http::Handler fn);
  Route& Path(std::string_view tpl) { return NewRoute().Path(tpl); }
  Route& PathPrefix(std::string_view tpl) { return NewRoute().PathPrefix(tpl); }
  Route& Host(std::string_view tpl) { return NewRoute().Host(tpl); }
  template <class... S>
    requires TextArgs<S...>
  Route& Methods(S&&... m) { return NewRoute().Methods(std::forward<S>(m)...); }
  Route& Methods(std::vector<std::string> m) { return NewRoute().Methods(std::move(m)); }
  template <class... S>
    requires TextArgs<S...>
  Route& Headers(S&&... p) { return NewRoute().Headers(std::forward<S>(p)...); }
  Route& Headers(std::vector<std::string> p) { return NewRoute().Headers(std::move(p)); }
  template <class... S>
    requires TextArgs<S...>
  Route& HeadersRegexp(S&&... p) { return NewRoute().HeadersRegexp(std::forward<S>(p)...); }
  Route& HeadersRegexp(std::vector<std::string> p) { return NewRoute().HeadersRegexp(std::move(p)); }
  template <class... S>
    requires TextArgs<S...>
  Route& Queries(S&&... p) { return NewRoute().Queries(std::forward<S>(p)...); }
  Route& Queries(std::vector<std::string> p) { return NewRoute().Queries(std::move(p)); }
  template <class... S>
    requires TextArgs<S...>
  Route& Schemes(S&&... s) { return NewRoute().Schemes(std::forward<S>(s)...); }
  Route& Schemes(std::vector<std::string> s) { return NewRoute().Schemes(std::move(s)); }
  Route& MatcherFunc(mux::MatcherFunc fn) { return NewRoute().MatcherFunc(std::move(fn)); }
  Route& BuildVarsFunc(mux::BuildVarsFunc fn) { return NewRoute().BuildVarsFunc(std::move(fn)); }
  Route& Name(std::string_view name) { return NewRoute().Name(name); }

  // The route registered under name (in this router or any router sharing its names), or null.
  Route* Get(std::string_view name) const;
  Route* GetRoute(std::string_view name) const { return Get(name); }

  // These apply to routes created afterwards; path cleaning reads its flags per request.
  Router& StrictSlash(bool value);
  Router& SkipClean(bool value);
  Router& UseEncodedPath();

  // Appends middlewares; the first added runs first. They wrap matched routes only.
  Router& Use(std::vector<MiddlewareFunc> mws);
  template <class... F>
    requires(std::convertible_to<F, MiddlewareFunc> && ...)
  Router& Use(F&&... mws) { return Use(std::vector<MiddlewareFunc>{MiddlewareFunc(std::forward<F>(mws))...}); }

  bool Match(http::Request& req, RouteMatch& match) const override;

  // Cleans the path (301 to the clean form), matches and runs the handler, or answers
  // 405 or 404. The router must outlive the call.
  asio::awaitable<void> ServeHTTP(http::ResponseWriter& w, http::Request& req) const;
  // The router as a handler; the handler keeps the router alive.
  http::Handler AsHandler();

  // Visits every route in order, depth first into nested routers. A visitor error stops
  // the walk and is returned, except SkipRouter, which skips the route's nested routers.
  std::optional<Error> Walk(const WalkFunc& fn);

  const std::vector<std::unique_ptr<Route>>& routes() const { return routes_; }

 private:
  friend class Route;
  std::optional<Error> walk(const WalkFunc& fn, std::vector<Route*>& ancestors);

  std::vector<std::unique_ptr<Route>> routes_;
  std::shared_ptr<NamedRoutes> namedRoutes_;
  std::vector<MiddlewareFunc> middlewares_;
  RouteConf conf_;
};

// An empty router: all flags off, no routes, no names.
std::shared_ptr<Router> NewRouter();

// The variables of the route that matched the request, or null when the request did not
// pass through a router.
const VarMap* Vars(const http::Request& req);
// The route that matched the request, or null.
const Route* CurrentRoute(const http::Request& req);
// Sets the variables a handler will see (for testing handlers without a router).
void SetURLVars(http::Request& req, VarMap vars);

}  // namespace kestrove::mux
