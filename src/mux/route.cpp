/*
 * Builds HTTP routes out of matchers, tests requests against them and turns route templates back
 * into URLs. The chained building calls feed conf_, where a host, path or query expression is held
 * twice: in matchers, to test requests, and in regexp, to read variables out and build URLs. The
 * first building error is kept in err_; from then on further matchers are dropped, Match rejects
 * and the getters and URL builders return that error. Match runs the matchers in the order they
 * were added, then fills in route and handler, and last calls setMatch, which stores variables and
 * may swap the handler for a redirect.
 */
#include "mux/route.hpp"

#include <re2/re2.h>

#include "core/ascii.hpp"
#include "http/path.hpp"
#include "http/reply.hpp"
#include "mux/router.hpp"
#include "mux/text.hpp"

namespace kestrove::mux {

namespace {

Error oddPairs(const std::vector<std::string>& pairs) {
  return Error("mux: number of parameters must be multiple of 2, got " + text::formatList(pairs));
}

// Compares the method exactly, so it relies on Route::Methods having upper-cased the list. An
// empty list accepts no request.
class MethodMatcher final : public Matcher {
 public:
  explicit MethodMatcher(std::vector<std::string> methods) : Matcher(Kind::Method), methods_(std::move(methods)) {}
  bool Match(http::Request& req, RouteMatch&) const override {
    for (const auto& m : methods_)
      if (m == req.method) return true;
    return false;
  }
  const std::vector<std::string>& methods() const { return methods_; }

 private:
  std::vector<std::string> methods_;
};

class SchemeMatcher final : public Matcher {
 public:
  explicit SchemeMatcher(std::vector<std::string> schemes) : Matcher(Kind::Scheme), schemes_(std::move(schemes)) {}
  bool Match(http::Request& req, RouteMatch&) const override {
    // A scheme found in the request target takes precedence; without one, the presence of TLS
    // decides between https and http. Lower-casing matches the form in which Route::Schemes stores
    // its list.
    std::string scheme = ascii::toLower(text::targetScheme(req));
    if (scheme.empty()) scheme = req.tls ? "https" : "http";
    for (const auto& s : schemes_)
      if (s == scheme) return true;
    return false;
  }

 private:
  std::vector<std::string> schemes_;
};

// Header name (canonical) and the value one of its fields must equal; "" means any value.
class HeaderMatcher final : public Matcher {
 public:
  explicit HeaderMatcher(std::vector<std::pair<std::string, std::string>> want) : Matcher(Kind::Header), want_(std::move(want)) {}
  bool Match(http::Request& req, RouteMatch&) const override {
    for (const auto& [name, value] : want_) {
      // Each wanted pair scans the fields afresh, and a non-matching field does not end the scan:
      // wanting "1" accepts a request that sends the header first with "0" and then with "1".
      bool present = false, equal = false;
      for (const auto& [fname, fvalue] : req.header.fields()) {
        if (fname != name) continue;
        present = true;
        if (value.empty() || fvalue == value) {
          equal = true;
          break;
        }
      }
      if (!present || !equal) return false;
    }
    // All pairs held. An empty list also ends here and accepts the request.
    return true;
  }

 private:
  std::vector<std::pair<std::string, std::string>> want_;
};

// Header name (canonical) and an expression that must occur in one of its values.
class HeaderRegexMatcher final : public Matcher {
 public:
  explicit HeaderRegexMatcher(std::vector<std::pair<std::string, std::unique_ptr<RE2>>> want) : Matcher(Kind::HeaderRegexp), want_(std::move(want)) {}
  bool Match(http::Request& req, RouteMatch&) const override {
    for (const auto& [name, re] : want_) {
      bool present = false, found = false;
      for (const auto& [fname, fvalue] : req.header.fields()) {
        if (fname != name) continue;
        present = true;
        // PartialMatch is unanchored: "json" accepts "application/json". An expression meant for
        // the whole value has to carry its own ^ and $.
        if (RE2::PartialMatch(fvalue, *re)) {
          found = true;
          break;
        }
      }
      if (!present || !found) return false;
    }
    return true;
  }

 private:
  std::vector<std::pair<std::string, std::unique_ptr<RE2>>> want_;
};

// Wraps a caller's function; an empty one rejects the request instead of throwing. The function
// receives the match itself, so a handler it sets is kept by Route::Match unless a strict slash
// redirect replaces it.
class FuncMatcher final : public Matcher {
 public:
  explicit FuncMatcher(mux::MatcherFunc fn) : Matcher(Kind::Func), fn_(std::move(fn)) {}
  bool Match(http::Request& req, RouteMatch& match) const override { return fn_ && fn_(req, match); }

 private:
  mux::MatcherFunc fn_;
};

// A coroutine that takes url by value, so the text lives in its own frame across suspension. The
// lambda in redirectHandler is a plain function that passes a copy, so a running redirect does not
// depend on the closure staying alive. The writer and request are references and must outlive the
// await.
asio::awaitable<void> redirectTo(http::ResponseWriter& w, http::Request& r, std::string url) {
  co_await http::redirect(w, r, url, 301);
}

HandlerPtr redirectHandler(std::string url) {
  return std::make_shared<const http::Handler>(
      [url = std::move(url)](http::ResponseWriter& w, http::Request& r) { return redirectTo(w, r, url); });
}

}  // namespace

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!scheme.empty() || !host.empty()) {
    if (!host.empty() || !path.empty()) out += "//";
    out += host;
  }
  std::string ep = http::escapePath(path);
  if (!ep.empty() && ep[0] != '/' && !host.empty()) out += '/';
  out += ep;
  if (!rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}

// conf is this route's own copy, so matchers and templates added here do not reach the router it
// came from. names is shared and must not be null, because Name writes through it.
Route::Route(RouteConf conf, std::shared_ptr<NamedRoutes> names)
    : namedRoutes_(std::move(names)), conf_(std::move(conf)) {}

void Route::addMatcher(std::shared_ptr<const Matcher> m) {
  if (!err_) conf_.matchers.push_back(std::move(m));
}

// Compiles a template and records it as both expression and matcher. All checks come before conf_
// is changed, so a failing template sets err_ and leaves the configuration as it was.
void Route::addRegexpMatcher(std::string_view tplIn, RegexpType type) {
  if (err_) return;
  std::string tpl(tplIn);
  if (type == RegexpType::Path || type == RegexpType::Prefix) {
    if (!tpl.empty() && tpl[0] != '/') {
      err_ = Error("mux: path must start with a slash, got " + text::quote(tpl));
      return;
    }
    // A route of a nested router continues the path of its parent route.
    if (conf_.regexp.path) {
      // Trailing slashes of the base are cut so that the join does not double them: "/api/"
      // followed by "/users" becomes "/api/users". The same happens when one route is given a path
      // twice.
      std::string base = conf_.regexp.path->templateText();
      while (!base.empty() && base.back() == '/') base.pop_back();
      tpl = base + tpl;
    }
  }
  // The slash and encoding options are fixed in the expression at this point; changing conf_
  // afterwards does not affect it.
  auto rr = RouteRegexp::New(tpl, type, RouteRegexpOptions{conf_.strictSlash, conf_.useEncodedPath});
  if (!rr) {
    err_ = rr.error();
    return;
  }
  // Names must be unique across host, path and queries; the expression being replaced
  // (the old host, or the old path that the new one continues) does not count.
  auto unique = [&](const std::shared_ptr<const RouteRegexp>& other) -> bool {
    if (!other) return true;
    for (const auto& a : (*rr)->varNames()) {
      for (const auto& b : other->varNames()) {
        if (a == b) {
          err_ = Error("mux: duplicated route variable " + text::quote(b));
          return false;
        }
      }
    }
    return true;
  };
  for (const auto& q : conf_.regexp.queries)
    if (!unique(q)) return;
  // A new host skips the comparison with the old host, and a new path or prefix skips the one with
  // the old path. With a query variable "id" already present, a path "/x/{id}" is refused.
  if (type != RegexpType::Host && !unique(conf_.regexp.host)) return;
  if (type != RegexpType::Path && type != RegexpType::Prefix && !unique(conf_.regexp.path)) return;

  if (type == RegexpType::Host) {
    conf_.regexp.host = *rr;
  } else if (type == RegexpType::Query) {
    conf_.regexp.queries.push_back(*rr);
  } else {
    // Path and prefix share this slot. The replaced expression stays in matchers, so a request
    // still has to satisfy it as well.
    conf_.regexp.path = *rr;
  }
  addMatcher(*rr);
}

Route& Route::Path(std::string_view tpl) {
  addRegexpMatcher(tpl, RegexpType::Path);
  return *this;
}

Route& Route::PathPrefix(std::string_view tpl) {
  addRegexpMatcher(tpl, RegexpType::Prefix);
  return *this;
}

Route& Route::Host(std::string_view tpl) {
  addRegexpMatcher(tpl, RegexpType::Host);
  return *this;
}

Route& Route::Queries(std::vector<std::string> pairs) {
  if (err_) return *this;
  if (pairs.size() % 2 != 0) {
    err_ = oddPairs(pairs);
    return *this;
  }
  // Each pair becomes one template: "id" and "{id:[0-9]+}" give "id={id:[0-9]+}". The loop stops
  // at the first failure, and pairs added before it remain.
  for (std::size_t i = 0; i < pairs.size() && !err_; i += 2) addRegexpMatcher(pairs[i] + "=" + pairs[i + 1], RegexpType::Query);
  return *this;
}

Route& Route::Methods(std::vector<std::string> methods) {
  if (err_) return *this;
  for (auto& m : methods) m = ascii::toUpper(m);
  addMatcher(std::make_shared<MethodMatcher>(std::move(methods)));
  return *this;
}

Route& Route::Schemes(std::vector<std::string> schemes) {
  if (err_) return *this;
  for (auto& s : schemes) s = ascii::toLower(s);
  // The first scheme is also the one used for built URLs, replacing a scheme copied from the
  // parent. An empty list leaves that scheme alone.
  if (!schemes.empty()) conf_.buildScheme = schemes[0];
  addMatcher(std::make_shared<SchemeMatcher>(std::move(schemes)));
  return *this;
}

Route& Route::Headers(std::vector<std::string> pairs) {
  if (err_) return *this;
  if (pairs.size() % 2 != 0) {
    err_ = oddPairs(pairs);
    return *this;
  }
  // A name given twice keeps its last value.
  std::map<std::string, std::string> byName;
  for (std::size_t i = 0; i < pairs.size(); i += 2) byName[pairs[i]] = pairs[i + 1];
  std::vector<std::pair<std::string, std::string>> want;
  // HeaderMatcher compares names exactly, hence the canonical form. The map above is keyed by the
  // name as written, so two spellings that differ in case remain two conditions that must both
  // hold.
  for (auto& [k, v] : byName) want.emplace_back(http::Headers::canonical(k), v);
  addMatcher(std::make_shared<HeaderMatcher>(std::move(want)));
  return *this;
}

Route& Route::HeadersRegexp(std::vector<std::string> pairs) {
  if (err_) return *this;
  if (pairs.size() % 2 != 0) {
    err_ = oddPairs(pairs);
    return *this;
  }
  RE2::Options opts;
  // RE2 would otherwise write a bad expression to its log; the failure is reported through err_
  // instead.
  opts.set_log_errors(false);
  std::map<std::string, std::unique_ptr<RE2>> byName;
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    auto re = std::make_unique<RE2>(pairs[i + 1], opts);
    if (!re->ok()) {
      err_ = Error("error parsing regexp: " + re->error());
      return *this;
    }
    byName[pairs[i]] = std::move(re);
  }
  std::vector<std::pair<std::string, std::unique_ptr<RE2>>> want;
  for (auto& [k, v] : byName) want.emplace_back(http::Headers::canonical(k), std::move(v));
  addMatcher(std::make_shared<HeaderRegexMatcher>(std::move(want)));
  return *this;
}

Route& Route::MatcherFunc(mux::MatcherFunc fn) {
  addMatcher(std::make_shared<FuncMatcher>(std::move(fn)));
  return *this;
}

// The nested router starts from a copy of this route's configuration, so its routes inherit the
// matchers and path so far. The copy must be taken before addMatcher: afterwards the router's own
// matcher list would contain the router itself. Matchers added to this route later are not in the
// copy.
std::shared_ptr<Router> Route::Subrouter() {
  auto router = std::make_shared<Router>();
  router->conf_ = conf_;
  router->namedRoutes_ = namedRoutes_;
  addMatcher(router);
  return router;
}

Route& Route::Handler(http::Handler handler) {
  if (err_) return *this;
  // An empty function is stored as a null pointer, so Match and GetHandler see it as no handler
  // rather than as one that cannot be called.
  handler_ = handler ? std::make_shared<const http::Handler>(std::move(handler)) : nullptr;
  handlerRouter_.reset();
  return *this;
}

Route& Route::Handler(std::shared_ptr<Router> router) {
  if (err_) return *this;
  if (!router) return Handler(http::Handler());
  // The handler has to be made before router is moved from. handlerRouter_ then shares ownership
  // of the router until another Handler call replaces it.
  handler_ = std::make_shared<const http::Handler>(router->AsHandler());
  handlerRouter_ = std::move(router);
  return *this;
}

Route& Route::Name(std::string_view name) {
  if (err_) return *this;
  if (!name_.empty()) {
    err_ = Error("mux: route already has name " + text::quote(name_) + ", can't set " + text::quote(name));
    return *this;
  }
  // The shared map keeps a plain pointer to this route without owning it. If another route already
  // used the name, its entry is overwritten.
  name_ = std::string(name);
  (*namedRoutes_)[name_] = this;
  return *this;
}

Route& Route::BuildOnly() {
  if (!err_) buildOnly_ = true;
  return *this;
}

// Functions are nested so that the earlier one runs first: if the parent puts "a" before a value
// and this route puts "b", "x" becomes "bax". An empty function is ignored, which keeps the stored
// one callable.
Route& Route::BuildVarsFunc(mux::BuildVarsFunc fn) {
  if (err_ || !fn) return *this;
  if (conf_.buildVarsFunc) {
    // A nested route keeps its parent's rewriting and applies its own after it.
    conf_.buildVarsFunc = [old = std::move(conf_.buildVarsFunc), fn = std::move(fn)](VarMap m) {
      return fn(old(std::move(m)));
    };
  } else {
    conf_.buildVarsFunc = std::move(fn);
  }
  return *this;
}

std::expected<std::string, Error> Route::GetPathTemplate() const {
  if (err_) return std::unexpected(*err_);
  if (!conf_.regexp.path) return std::unexpected(Error("mux: route doesn't have a path"));
  // This is the joined template, including whatever path the route continued from its parent.
  return conf_.regexp.path->templateText();
}

std::expected<std::string, Error> Route::GetPathRegexp() const {
  if (err_) return std::unexpected(*err_);
  if (!conf_.regexp.path) return std::unexpected(Error("mux: route doesn't have a path"));
  return conf_.regexp.path->pattern();
}

std::expected<std::string, Error> Route::GetHostTemplate() const {
  if (err_) return std::unexpected(*err_);
  if (!conf_.regexp.host) return std::unexpected(Error("mux: route doesn't have a host"));
  return conf_.regexp.host->templateText();
}

std::expected<std::vector<std::string>, Error> Route::GetQueriesTemplates() const {
  if (err_) return std::unexpected(*err_);
  if (conf_.regexp.queries.empty()) return std::unexpected(Error("mux: route doesn't have queries"));
  std::vector<std::string> out;
  for (const auto& q : conf_.regexp.queries) out.push_back(q->templateText());
  return out;
}

std::expected<std::vector<std::string>, Error> Route::GetQueriesRegexp() const {
  if (err_) return std::unexpected(*err_);
  if (conf_.regexp.queries.empty()) return std::unexpected(Error("mux: route doesn't have queries"));
  std::vector<std::string> out;
  for (const auto& q : conf_.regexp.queries) out.push_back(q->pattern());
  return out;
}

std::expected<std::vector<std::string>, Error> Route::GetMethods() const {
  if (err_) return std::unexpected(*err_);
  for (const auto& m : conf_.matchers) {
    // The first method matcher answers, and one copied from the parent comes before the route's
    // own. The cast depends on Kind::Method being used by MethodMatcher alone.
    if (m->kind() == Matcher::Kind::Method) return static_cast<const MethodMatcher&>(*m).methods();
  }
  return std::unexpected(Error("mux: route doesn't have methods"));
}

std::expected<std::vector<std::string>, Error> Route::GetVarNames() const {
  if (err_) return std::unexpected(*err_);
  std::vector<std::string> out;
  auto add = [&](const std::shared_ptr<const RouteRegexp>& r) {
    if (r) out.insert(out.end(), r->varNames().begin(), r->varNames().end());
  };
  add(conf_.regexp.host);
  add(conf_.regexp.path);
  for (const auto& q : conf_.regexp.queries) add(q);
  return out;
}

// Turns name and value pairs into the map the templates are filled from. A repeated name keeps its
// last value, and the rewriting function runs even when no pairs were given, so it can supply
// variables itself.
std::expected<VarMap, Error> Route::prepareVars(const std::vector<std::string>& pairs) const {
  if (pairs.size() % 2 != 0) return std::unexpected(oddPairs(pairs));
  VarMap m;
  for (std::size_t i = 0; i < pairs.size(); i += 2) m[pairs[i]] = pairs[i + 1];
  if (conf_.buildVarsFunc) m = conf_.buildVarsFunc(std::move(m));
  return m;
}

// Fills host, path and queries from one set of values and stops at the first that fails. Path
// "/u/{id}" and query "q={q}" with id 7 and q x give path "/u/7" and raw query "q=x". A scheme is
// set just when there is a host, so a route without one yields a relative URL.
std::expected<mux::URL, Error> Route::URL(std::vector<std::string> pairs) const {
  if (err_) return std::unexpected(*err_);
  auto values = prepareVars(pairs);
  if (!values) return std::unexpected(values.error());
  mux::URL u;
  if (conf_.regexp.host) {
    auto host = conf_.regexp.host->url(*values);
    if (!host) return std::unexpected(host.error());
    u.host = std::move(*host);
    u.scheme = conf_.buildScheme.empty() ? "http" : conf_.buildScheme;
  }
  if (conf_.regexp.path) {
    auto path = conf_.regexp.path->url(*values);
    if (!path) return std::unexpected(path.error());
    u.path = std::move(*path);
  }
  for (const auto& q : conf_.regexp.queries) {
    auto query = q->url(*values);
    if (!query) return std::unexpected(query.error());
    if (!u.rawQuery.empty()) u.rawQuery += '&';
    u.rawQuery += *query;
  }
  return u;
}

std::expected<mux::URL, Error> Route::URLHost(std::vector<std::string> pairs) const {
  if (err_) return std::unexpected(*err_);
  if (!conf_.regexp.host) return std::unexpected(Error("mux: route doesn't have a host"));
  auto values = prepareVars(pairs);
  if (!values) return std::unexpected(values.error());
  auto host = conf_.regexp.host->url(*values);
  if (!host) return std::unexpected(host.error());
  mux::URL u;
  u.scheme = conf_.buildScheme.empty() ? "http" : conf_.buildScheme;
  u.host = std::move(*host);
  return u;
}

std::expected<mux::URL, Error> Route::URLPath(std::vector<std::string> pairs) const {
  if (err_) return std::unexpected(*err_);
  if (!conf_.regexp.path) return std::unexpected(Error("mux: route doesn't have a path"));
  auto values = prepareVars(pairs);
  if (!values) return std::unexpected(values.error());
  auto path = conf_.regexp.path->url(*values);
  if (!path) return std::unexpected(path.error());
  mux::URL u;
  u.path = std::move(*path);
  return u;
}

bool Route::Match(http::Request& req, RouteMatch& match) const {
  // Rejecting before any matcher runs leaves match untouched.
  if (buildOnly_ || err_) return false;
  bool methodMismatch = false;
  for (const auto& m : conf_.matchers) {
    if (!m->Match(req, match)) {
      if (m->kind() == Matcher::Kind::Method) {
        // The loop goes on after a wrong method to learn whether the rest fits. For a GET route on
        // "/a", a POST to "/a" ends as a method mismatch, while a POST to "/b" fails on the path
        // and returns without reporting one.
        methodMismatch = true;
        continue;
      }
      // A nested router that found nothing must not stop later routes from matching cleanly.
      if (m->kind() == Matcher::Kind::Router && match.MatchErr && *match.MatchErr == ErrNotFound) match.MatchErr.reset();
      return false;
    }
    // Another matcher of this route accepted the request: an earlier route's method
    // mismatch no longer speaks for it.
    if (match.MatchErr && *match.MatchErr == ErrMethodMismatch) match.MatchErr.reset();
  }
  if (methodMismatch) {
    match.MatchErr = ErrMethodMismatch;
    return false;
  }
  // Each accepting matcher has cleared the mismatch by now, so it can still be set here only for a
  // route with no matchers. Such a route takes the request over with its own handler.
  if (match.MatchErr && *match.MatchErr == ErrMethodMismatch && handler_) {
    match.MatchErr.reset();
    match.Handler = handler_;
  }
  // Values already filled in during the loop, by a nested router or a matcher function, win over
  // this route's own.
  if (!match.Route) match.Route = this;
  if (!match.Handler) match.Handler = handler_;
  // Must follow the handler assignment, because a strict slash redirect replaces that handler.
  setMatch(req, match);
  return true;
}

void Route::setMatch(http::Request& req, RouteMatch& match) const {
  // One buffer serves all the inputs, and a view returned by input may point into it. Each view
  // must be finished with before the next input call; path is needed until the redirect is built.
  std::string storage;
  const auto& rx = conf_.regexp;
  if (rx.host) rx.host->extract(rx.host->input(req, storage), match.Vars);
  if (rx.path) {
    std::string_view path = rx.path->input(req, storage);
    if (rx.path->extract(path, match.Vars) && rx.path->options().strictSlash) {
      // Under strict slash the expression also accepts the other slash form, and the difference is
      // settled here. Template "/a/" with request "/a" redirects to "/a/", and template "/a" with
      // request "/a/" redirects to "/a".
      bool hasSlash = path.ends_with('/');
      bool wantsSlash = rx.path->templateText().ends_with('/');
      if (hasSlash != wantsSlash) {
        // Keep an escaped path escaped; a decoded one is escaped for the URL.
        std::string target(rx.path->options().useEncodedPath ? path : std::string_view(req.path));
        if (hasSlash) {
          target.pop_back();
        } else {
          target += '/';
        }
        // "/" against an empty template: there is no shorter path to send the client to.
        if (!target.empty()) {
          // Decoded "/a b/" has to become "/a%20b/" for the URL. Escaping an already escaped path
          // would damage it, turning "%20" into "%2520".
          if (!rx.path->options().useEncodedPath) target = http::escapePath(target);
          match.Handler = redirectHandler(text::requestURLWithPath(req, target));
        }
      }
    }
  }
  for (const auto& q : rx.queries) q->extract(q->input(req, storage), match.Vars);
}

}  // namespace kestrove::mux
