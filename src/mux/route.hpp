#pragma once
#include <concepts>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mux/matcher.hpp"
#include "mux/regexp.hpp"

namespace kestrove::mux {

class Router;

// Rewrites the variables before a URL is built from them.
using BuildVarsFunc = std::function<VarMap(VarMap)>;
// Route name -> route, shared by a router and all of its nested routers.
using NamedRoutes = std::map<std::string, Route*, std::less<>>;

template <class... S>
concept TextArgs = (std::convertible_to<S, std::string_view> && ...);

// The expressions a route matches on; kept so that variables can be read back out.
struct RouteRegexpGroup {
  std::shared_ptr<const RouteRegexp> host;
  std::shared_ptr<const RouteRegexp> path;
  std::vector<std::shared_ptr<const RouteRegexp>> queries;
};

// Configuration that a new route copies from its router (and a nested router from its route).
struct RouteConf {
  bool useEncodedPath = false;
  bool strictSlash = false;
  bool skipClean = false;
  RouteRegexpGroup regexp;
  std::vector<std::shared_ptr<const Matcher>> matchers;
  std::string buildScheme;
  mux::BuildVarsFunc buildVarsFunc;
};

// A URL built from a route's templates.
struct URL {
  std::string scheme;
  std::string host;
  std::string path;      // decoded
  std::string rawQuery;  // already escaped
  // "scheme://host/escaped/path?query" with the parts that are present.
  std::string String() const;
};

// One route: a list of matchers and a handler. Building calls chain; the first error met
// is kept, makes later building calls do nothing and keeps the route from matching.
class Route {
 public:
  Route(RouteConf conf, std::shared_ptr<NamedRoutes> names);
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  Route& Path(std::string_view tpl);
  Route& PathPrefix(std::string_view tpl);
  Route& Host(std::string_view tpl);
  // Pairs of key and value template: Queries("id", "{id:[0-9]+}", "debug", "").
  Route& Queries(std::vector<std::string> pairs);
  template <class... S>
    requires TextArgs<S...>
  Route& Queries(S&&... pairs) { return Queries(std::vector<std::string>{std::string(std::string_view(pairs))...}); }
  Route& Methods(std::vector<std::string> methods);
  template <class... S>
    requires TextArgs<S...>
  Route& Methods(S&&... m) { return Methods(std::vector<std::string>{std::string(std::string_view(m))...}); }
  Route& Schemes(std::vector<std::string> schemes);
  template <class... S>
    requires TextArgs<S...>
  Route& Schemes(S&&... s) { return Schemes(std::vector<std::string>{std::string(std::string_view(s))...}); }
  // Pairs of header name and required value ("" means present with any value).
  Route& Headers(std::vector<std::string> pairs);
  template <class... S>
    requires TextArgs<S...>
  Route& Headers(S&&... p) { return Headers(std::vector<std::string>{std::string(std::string_view(p))...}); }
  // Pairs of header name and expression searched for in its values.
  Route& HeadersRegexp(std::vector<std::string> pairs);
  template <class... S>
    requires TextArgs<S...>
  Route& HeadersRegexp(S&&... p) { return HeadersRegexp(std::vector<std::string>{std::string(std::string_view(p))...}); }
  Route& MatcherFunc(mux::MatcherFunc fn);
  // A router whose routes are tried when this route's other matchers accept a request.
  std::shared_ptr<Router> Subrouter();

  Route& Handler(http::Handler handler);
  // Hands the request to another router (which Walk then visits too).
  Route& Handler(std::shared_ptr<Router> router);
  Route& HandlerFunc(http::Handler fn) { return Handler(std::move(fn)); }
  Route& Name(std::string_view name);
  Route& BuildOnly();
  Route& BuildVarsFunc(mux::BuildVarsFunc fn);

  std::optional<Error> GetError() const { return err_; }
  http::Handler GetHandler() const { return handler_ ? *handler_ : http::Handler(); }
  const HandlerPtr& handlerPtr() const { return handler_; }
  const std::string& GetName() const { return name_; }
  bool SkipClean() const { return conf_.skipClean; }
  bool IsBuildOnly() const { return buildOnly_; }

  std::expected<std::string, Error> GetPathTemplate() const;
  std::expected<std::string, Error> GetPathRegexp() const;
  std::expected<std::string, Error> GetHostTemplate() const;
  std::expected<std::vector<std::string>, Error> GetQueriesTemplates() const;
  std::expected<std::vector<std::string>, Error> GetQueriesRegexp() const;
  std::expected<std::vector<std::string>, Error> GetMethods() const;
  std::expected<std::vector<std::string>, Error> GetVarNames() const;

  // Build a URL from pairs of variable name and value.
  std::expected<mux::URL, Error> URL(std::vector<std::string> pairs) const;
  template <class... S>
    requires TextArgs<S...>
  std::expected<mux::URL, Error> URL(S&&... p) const {
    return URL(std::vector<std::string>{std::string(std::string_view(p))...});
  }
  std::expected<mux::URL, Error> URLHost(std::vector<std::string> pairs) const;
  template <class... S>
    requires TextArgs<S...>
  std::expected<mux::URL, Error> URLHost(S&&... p) const {
    return URLHost(std::vector<std::string>{std::string(std::string_view(p))...});
  }
  std::expected<mux::URL, Error> URLPath(std::vector<std::string> pairs) const;
  template <class... S>
    requires TextArgs<S...>
  std::expected<mux::URL, Error> URLPath(S&&... p) const {
    return URLPath(std::vector<std::string>{std::string(std::string_view(p))...});
  }

  bool Match(http::Request& req, RouteMatch& match) const;

 private:
  friend class Router;
  void addRegexpMatcher(std::string_view tpl, RegexpType type);
  void addMatcher(std::shared_ptr<const Matcher> m);
  std::expected<VarMap, Error> prepareVars(const std::vector<std::string>& pairs) const;
  // Stores the variables of the host, path and query expressions, and the redirect
  // that strict slash asks for.
  void setMatch(http::Request& req, RouteMatch& match) const;

  HandlerPtr handler_;
  std::shared_ptr<Router> handlerRouter_;
  bool buildOnly_ = false;
  std::string name_;
  std::optional<Error> err_;
  std::shared_ptr<NamedRoutes> namedRoutes_;
  RouteConf conf_;
};

}  // namespace kestrove::mux
