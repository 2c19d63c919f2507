/*
 * Picks the first route that matches a request, wraps its handler in the middlewares and runs it.
 * ServeHTTP may first redirect to a cleaned path; otherwise it calls Match, stores the variables
 * and route in the request context and awaits the handler. Match reports through the RouteMatch it
 * fills, where the handler and MatchErr together decide between running, 405 and 404. Routes and
 * middlewares must be in place before serving starts, because their lists are read without locks.
 */
#include "mux/router.hpp"

#include "http/path.hpp"
#include "http/reply.hpp"
#include "mux/text.hpp"

namespace kestrove::mux {

namespace {

// The request context entry of the match: one entry (under a key short enough to need no
// allocation) holds both the variables and the route.
const std::string kMatchKey = "mux.match";

struct MatchInfo {
  VarMap vars;
  const Route* route = nullptr;
};

// Creates the entry on first use and replaces a value of another type. The reference points into
// the request's context, so it must not outlive the request.
MatchInfo& matchInfo(http::Request& req) {
  std::any& a = req.context[kMatchKey];
  if (auto* m = std::any_cast<MatchInfo>(&a)) return *m;
  a = MatchInfo{};
  return *std::any_cast<MatchInfo>(&a);
}

const MatchInfo* findMatchInfo(const http::Request& req) {
  auto it = req.context.find(kMatchKey);
  return it == req.context.end() ? nullptr : std::any_cast<MatchInfo>(&it->second);
}

// Taking the shared_ptr by value puts a copy in the coroutine frame, which keeps the router alive
// across suspensions even if the handler object that started it is gone.
asio::awaitable<void> serveWith(std::shared_ptr<const Router> router, http::ResponseWriter& w, http::Request& r) {
  co_await router->ServeHTTP(w, r);
}

HandlerPtr wrap(const MiddlewareFunc& mw, const HandlerPtr& inner) {
  http::Handler next = [inner](http::ResponseWriter& w, http::Request& r) { return (*inner)(w, r); };
  http::Handler outer = mw(std::move(next));
  // A middleware that returns an empty handler is passed over, since calling an empty function
  // would throw.
  if (!outer) return inner;
  return std::make_shared<const http::Handler>(std::move(outer));
}

}  // namespace

Router::Router() : Matcher(Kind::Router), namedRoutes_(std::make_shared<NamedRoutes>()) {}

std::shared_ptr<Router> NewRouter() { return std::make_shared<Router>(); }

Route& Router::NewRoute() {
  // Each route has its own allocation, so the returned reference survives later growth of the
  // vector.
  routes_.push_back(std::make_unique<Route>(conf_, namedRoutes_));
  return *routes_.back();
}

Route& Router::Handle(std::string_view tpl, http::Handler handler) {
  return NewRoute().Path(tpl).Handler(std::move(handler));
}

Route& Router::Handle(std::string_view tpl, std::shared_ptr<Router> router) {
  return NewRoute().Path(tpl).Handler(std::move(router));
}

Route& Router::HandleFunc(std::string_view tpl, http::Handler fn) { return NewRoute().Path(tpl).HandlerFunc(std::move(fn)); }

Route* Router::Get(std::string_view name) const {
  auto it = namedRoutes_->find(name);
  return it == namedRoutes_->end() ? nullptr : it->second;
}

Router& Router::StrictSlash(bool value) {
  conf_.strictSlash = value;
  return *this;
}

Router& Router::SkipClean(bool value) {
  conf_.skipClean = value;
  return *this;
}

Router& Router::UseEncodedPath() {
  conf_.useEncodedPath = true;
  return *this;
}

Router& Router::Use(std::vector<MiddlewareFunc> mws) {
  for (auto& m : mws)
    if (m) middlewares_.push_back(std::move(m));
  return *this;
}

bool Router::Match(http::Request& req, RouteMatch& match) const {
  for (const auto& route : routes_) {
    if (route->Match(req, match)) {
      // A route without a handler has nothing to wrap; it is answered as not found.
      if (!match.MatchErr && match.Handler) {
        // Wrapping goes from last to first so that the first added ends up outermost: A and B give
        // A(B(handler)). The middleware functions themselves run again on each such match, not
        // once at setup.
        for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) match.Handler = wrap(*it, match.Handler);
      }
      return true;
    }
  }
  // A method mismatch left behind by the routes takes precedence over not found. MatchErr stays
  // set even when a fallback handler is supplied, so callers have to look at the handler first.
  if (match.MatchErr && *match.MatchErr == ErrMethodMismatch) {
    if (MethodNotAllowedHandler) {
      match.Handler = std::make_shared<const http::Handler>(MethodNotAllowedHandler);
      return true;
    }
    return false;
  }
  match.MatchErr = ErrNotFound;
  if (NotFoundHandler) {
    match.Handler = std::make_shared<const http::Handler>(NotFoundHandler);
    return true;
  }
  return false;
}

asio::awaitable<void> Router::ServeHTTP(http::ResponseWriter& w, http::Request& req) const {
  if (!conf_.skipClean) {
    // Declared outside the call because path may be a view into it.
    std::string storage;
    std::string_view path = conf_.useEncodedPath ? text::escapedPath(req, storage) : std::string_view(req.path);
    std::string clean = http::cleanPath(path);
    if (clean != path) {
      // The escaped form is already fit for a URL; a decoded path gets escaped.
      std::string location =
          text::requestURLWithPath(req, conf_.useEncodedPath ? clean : http::escapePath(clean));
      w.header().set("Location", location);
      w.writeHeader(301);
      co_return;
    }
  }

  RouteMatch match;
  HandlerPtr handler;
  if (Match(req, match)) {
    handler = match.Handler;
    // Stored before the handler runs, so that Vars and CurrentRoute work inside it. A request that
    // was already routed gets its earlier entry overwritten.
    MatchInfo& info = matchInfo(req);
    info.vars = std::move(match.Vars);
    info.route = match.Route;
  }
  if (!handler && match.MatchErr && *match.MatchErr == ErrMethodMismatch) {
    w.writeHeader(405);
    co_return;
  }
  if (!handler) {
    co_await http::notFound(w, req);
    co_return;
  }
  // The local pointer keeps the wrapped handlers alive while this coroutine is suspended.
  co_await (*handler)(w, req);
}

http::Handler Router::AsHandler() {
  // The router must already be owned by a shared_ptr, as one from NewRouter is; otherwise
  // shared_from_this throws.
  std::shared_ptr<const Router> self = shared_from_this();
  return [self](http::ResponseWriter& w, http::Request& r) { return serveWith(self, w, r); };
}

std::optional<Error> Router::Walk(const WalkFunc& fn) {
  std::vector<Route*> ancestors;
  return walk(fn, ancestors);
}

std::optional<Error> Router::walk(const WalkFunc& fn, std::vector<Route*>& ancestors) {
  for (const auto& route : routes_) {
    auto err = fn(*route, *this, ancestors);
    if (err && *err == SkipRouter) continue;
    if (err) return err;
    auto descend = [&](Router& sub) -> std::optional<Error> {
      // One vector serves the whole walk and is popped again even when an error comes back, so a
      // visitor that wants to keep the path must copy it.
      ancestors.push_back(route.get());
      auto e = sub.walk(fn, ancestors);
      ancestors.pop_back();
      return e;
    };
    for (const auto& m : route->conf_.matchers) {
      if (m->kind() != Matcher::Kind::Router) continue;
      // Walk hands out mutable routers, as the caller owns them.
      auto& sub = const_cast<Router&>(static_cast<const Router&>(*m));
      if (auto e = descend(sub)) return e;
    }
    if (route->handlerRouter_) {
      if (auto e = descend(*route->handlerRouter_)) return e;
    }
  }
  return std::nullopt;
}

const VarMap* Vars(const http::Request& req) {
  const MatchInfo* m = findMatchInfo(req);
  return m ? &m->vars : nullptr;
}

const Route* CurrentRoute(const http::Request& req) {
  const MatchInfo* m = findMatchInfo(req);
  return m ? m->route : nullptr;
}

// The route is left as it was, so CurrentRoute stays null on a request that was never routed.
void SetURLVars(http::Request& req, VarMap vars) { matchInfo(req).vars = std::move(vars); }

}  // namespace kestrove::mux
