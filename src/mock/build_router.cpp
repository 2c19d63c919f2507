#include "mock/build_router.hpp"

#include "core/ascii.hpp"
#include "http/fileserver.hpp"
#include "http/path.hpp"
#include "http/reply.hpp"
#include "mock/delivery.hpp"
#include "mock/log.hpp"
#include "mock/streams.hpp"

namespace kestrove::mock {

namespace {

// Does nothing for an accepted route. Call it after the route's matchers have been added, so that
// their errors can show as well.
void logRouteError(const mux::Route& route, std::string_view kind, std::string_view path) {
  if (auto err = route.GetError())
    mockLog(LogLevel::Warn, "route refused", {{"kind", kind}, {"path", path}, {"error", err->message()}});
}

std::string trimmed(std::string_view s) {
  // A text of blanks only ends with b == e and gives an empty string. The casts matter because
  // isspace is undefined for negative values, which a plain char can hold.
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Strips the mount from the decoded and escaped paths, then applies the mount's rules and
// serves the file.
asio::awaitable<void> serveStatic(std::shared_ptr<const StaticConfig> cfg, std::string mount, http::ResponseWriter& w,
                                  http::Request& r) {
    // The escaped form counts only when it is not the default encoding of the path.
    bool rawDiffers = !r.rawPath.empty() && r.rawPath != http::escapePath(r.path);
    // With mount "/files/", "/files/a.txt" passes and leaves "a.txt". A request for
    // "/files%2Fa.txt" decodes to the same path, but its raw form lacks the mount, so it gets 404.
    if (!r.path.starts_with(mount) || (rawDiffers && !r.rawPath.starts_with(mount))) {
      co_await http::notFound(w, r);
      co_return;
    }
    std::string rest = r.path.substr(mount.size());
    // An empty list admits any method. The check comes before the headers are set, so a 405
    // carries none of the mount's own.
    if (!cfg->allowMethods.empty()) {
      bool allowed = false;
      for (const auto& m : cfg->allowMethods)
        if (ascii::iequals(m, r.method)) allowed = true;
      if (!allowed) {
        w.writeHeader(405);
        co_return;
      }
    }
    for (const auto& [k, v] : cfg->headers) w.header().set(k, v);
    // Set after the configured headers, so download wins over a Content-Disposition given there.
    if (cfg->download) w.header().set("Content-Disposition", "attachment");
    if (cfg->dir.empty()) {
      co_await http::error(w, "500 Internal Server Error", 500);
      co_return;
    }
    co_await http::serveFile(w, r, cfg->dir, rest);
}

// Takes target by value so that the coroutine's frame owns it while the reply is awaited.
asio::awaitable<void> redirectTo(std::string target, http::ResponseWriter& w, http::Request& r) {
  co_await http::redirect(w, r, target, 301);
}

http::Handler staticChain(StaticConfig sc, const std::string& mount) {
  auto cfg = std::make_shared<const StaticConfig>(std::move(sc));
  return [cfg, mount](http::ResponseWriter& w, http::Request& r) { return serveStatic(cfg, mount, w, r); };
}

}  // namespace

asio::awaitable<void> preflightHandler(http::ResponseWriter& w, http::Request& r) {
  auto& h = w.header();
  std::string origin = r.header.get("Origin");
  // The origin is echoed because browsers refuse "*" on requests with credentials; "*" is left for
  // requests that name no origin.
  h.set("Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  // The answer differs by origin, so a cache must not reuse it for another one.
  h.set("Vary", "Origin");
  h.set("Access-Control-Allow-Credentials", "true");
  std::string reqHeaders = r.header.get("Access-Control-Request-Headers");
  h.set("Access-Control-Allow-Headers", reqHeaders.empty() ? "Content-Type, Authorization" : reqHeaders);
  std::string reqMethod = r.header.get("Access-Control-Request-Method");
  h.set("Access-Control-Allow-Methods", reqMethod.empty() ? "GET,POST,PUT,DELETE,PATCH,OPTIONS" : reqMethod + ", OPTIONS");
  w.writeHeader(204);
  co_return;
}

std::shared_ptr<mux::Router> BuildRouter(const MockConfig& cfg, const std::shared_ptr<Journal>& journal) {
  auto router = mux::NewRouter();
  for (const auto& rule : cfg.routes) {
    std::string method = ascii::toUpper(rule.method);
    if (mockDebugEnabled()) mockLog(LogLevel::Debug, "Register route", {{"method", method}, {"path", rule.path}});
    auto& route = router->HandleFunc(rule.path, singleRouteHandler(rule, journal));
    if (!method.empty() && method != "ANY") route.Methods(method);
    logRouteError(route, "route", rule.path);
  }
  for (const auto& sc : cfg.statics) {
    std::string mount = sc.mount;
    if (mount.empty() || !mount.ends_with("/")) mount += "/";
    auto& route = router->PathPrefix(mount).Handler(staticChain(sc, mount));
    logRouteError(route, "static", mount);
    std::string bare = mount.substr(0, mount.size() - 1);
    if (!bare.empty()) {
      router->Path(bare).Handler([mount](http::ResponseWriter& w, http::Request& r) { return redirectTo(mount, w, r); });
    }
  }
  for (const auto& ws : cfg.websockets) {
    auto& route = router->HandleFunc(ws.path, websocketScriptHandler(ws)).Methods("GET");
    logRouteError(route, "websocket", ws.path);
  }
  for (const auto& s : cfg.sse) {
    std::string method = ascii::toUpper(trimmed(s.method));
    if (method.empty()) method = "GET";
    auto& route = router->HandleFunc(s.path, muxSseHandler(s));
    if (method != "ANY") route.Methods(method);
    logRouteError(route, "sse", s.path);
  }
  // Preflight for any path no earlier route took. Matched by a function rather than a
  // method matcher, so that other methods on unknown paths still get 404, not 405.
  router->NewRoute()
      .MatcherFunc([](http::Request& r, mux::RouteMatch&) { return r.method == "OPTIONS"; })
      .Handler(http::Handler(preflightHandler));
  return router;
}

}  // namespace kestrove::mock
