/*
 * Picks a chain of coroutine steps for each HTTP request and runs it. Registration copies a
 * group's steps and the route's handlers into one chain, stored with the path cut into segments.
 * For a request, serve looks up the route, builds a Context over its chain and awaits Next;
 * without a route it builds a redirect or 404 chain that still runs the engine's own steps. Steps
 * share the Context, whose index tells which step runs and whether the chain was stopped. Two
 * ready-made steps wrap the rest of the chain to log it and to catch its exceptions.
 */
#include "agent/engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <system_error>

#include "core/ascii.hpp"

#include "core/log/encoder.hpp"
#include "core/log/sink.hpp"
#include "core/time_format.hpp"
#include "http/path.hpp"
#include "http/reply.hpp"

namespace kestrove::agent {

namespace {
// Far above the length of a chain, so the loop in Next ends at once, yet low enough that the
// ++index_ of each unwinding Next does not overflow.
constexpr int kAbortIndex = 1 << 30;
const std::string kEmpty;

// A trailing slash gives an empty last segment: "/a/b" becomes {a, b}, "/a/" becomes {a, ""} and
// "/" becomes {""}. The <= in the loop yields that last piece, which keeps "/a" and "/a/" apart as
// routes.
std::vector<std::string> splitSegments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 1;  // paths start with "/"
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// "/" with "ping" gives "/ping" and "/api/" with "/x" gives "/api/x". An empty rel leaves base as
// it is.
std::string joinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out.push_back('/');
  out.append(rel);
  if (out.empty()) out = "/";
  return out;
}
}  // namespace

std::string formatErrors(const std::vector<ContextError>& errors) {
  std::string out;
  char num[24];
  for (std::size_t i = 0; i < errors.size(); ++i) {
    std::snprintf(num, sizeof num, "%02zu", i + 1);
    out += "Error #";
    out += num;
    out += ": ";
    out += errors[i].message;
    out += '\n';
    if (!errors[i].meta.empty()) {
      out += "     Meta: ";
      out += errors[i].meta;
      out += '\n';
    }
  }
  return out;
}

std::string jsonText(const nlohmann::json& obj) { return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// ---- Context ---------------------------------------------------------------------------

asio::awaitable<void> Context::Next() {
  // index_ starts at -1, so the first call runs step 0. Nested calls advance the same index_, so
  // no step runs twice: with steps A, B, C where only A calls Next, the inner loop runs B and C
  // and leaves index_ at 3; the outer loop makes it 4 and ends. A step that does not call Next
  // does not stop the chain.
  ++index_;
  while (index_ < static_cast<int>(chain_->size())) {
    co_await (*chain_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

void Context::Abort() { index_ = kAbortIndex; }

void Context::AbortWithStatus(int code) {
  writer.writeHeader(code);
  Abort();
}

asio::awaitable<void> Context::AbortWithStatusJSON(int code, const nlohmann::json& obj) {
  Abort();
  co_await JSON(code, obj);
}

asio::awaitable<void> Context::JSON(int code, const nlohmann::json& obj) {
  co_await Data(code, "application/json; charset=utf-8", jsonText(obj));
}

asio::awaitable<void> Context::String(int code, std::string_view text) {
  co_await Data(code, "text/plain; charset=utf-8", text);
}

asio::awaitable<void> Context::Data(int code, std::string_view contentType, std::string_view data) {
  if (!writer.wroteHeader()) writer.header().set("Content-Type", contentType);
  writer.writeHeader(code);
  co_await writer.write(data);
}

const std::string& Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return kEmpty;
}

std::string Context::Query(std::string_view key) { return request.query().get(key); }

std::string Context::ClientIP() const {
  std::string_view a = request.remoteAddr;
  if (a.starts_with('[')) {
    auto close = a.find(']');
    if (close != std::string_view::npos) return std::string(a.substr(1, close - 1));
  }
  auto colon = a.rfind(':');
  if (colon != std::string_view::npos && a.find(':') == colon) a = a.substr(0, colon);
  return std::string(a);
}

void Context::Error(std::string message, std::string meta) { errors_.push_back({std::move(message), std::move(meta)}); }

const std::any* Context::Get(const std::string& key) const {
  auto it = request.context.find(key);
  return it == request.context.end() ? nullptr : &it->second;
}

// ---- RouterGroup ----------------------------------------------------------------------

RouterGroup& RouterGroup::Use(std::initializer_list<HandlerFunc> steps) {
  steps_.insert(steps_.end(), steps.begin(), steps.end());
  return *this;
}

// steps_ is copied, so a later Use on this group does not reach the sub-group.
RouterGroup RouterGroup::Group(std::string_view relativePath, std::initializer_list<HandlerFunc> steps) {
  HandlersChain chain = steps_;
  chain.insert(chain.end(), steps.begin(), steps.end());
  return RouterGroup(engine_, joinPaths(basePath_, relativePath), std::move(chain));
}

void RouterGroup::Handle(std::string_view method, std::string_view relativePath,
                         std::initializer_list<HandlerFunc> handlers) {
  HandlersChain chain = steps_;
  chain.insert(chain.end(), handlers.begin(), handlers.end());
  engine_->addRoute(std::string(method), joinPaths(basePath_, relativePath), std::move(chain));
}

// ---- Engine ----------------------------------------------------------------------------

Engine::Engine() : RouterGroup(this, "/", {}) {}

// Register routes before serving: serve keeps a pointer into routes_ while a chain is suspended,
// and push_back may move the elements. Duplicates are found by exact text, so "/f/:a" and "/f/:b"
// can both be registered; match then takes the earlier one.
void Engine::addRoute(std::string method, std::string path, HandlersChain chain) {
  if (path.empty() || path.front() != '/') throw std::invalid_argument("route path must begin with '/': " + path);
  for (const auto& r : routes_)
    if (r.method == method && r.path == path) throw std::invalid_argument("route registered twice: " + method + " " + path);
  Route r{method, path, splitSegments(path), std::move(chain)};
  bool isStatic = std::none_of(r.segments.begin(), r.segments.end(), [](const std::string& s) { return s.starts_with(':'); });
  // Must come before the push_back, so that size() is the index the new route will get.
  if (isStatic) static_[method + " " + path] = routes_.size();
  routes_.push_back(std::move(r));
}

std::vector<RouteInfo> Engine::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& r : routes_) out.push_back({r.method, r.path});
  return out;
}

// Returns a pointer into routes_, or null. params may be null when only the existence of a route
// matters, and is left untouched when a route without parameters matches.
const Engine::Route* Engine::match(std::string_view method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>* params) const {
  if (path.empty() || path.front() != '/') return nullptr;
  {
    thread_local std::string key;
    key.assign(method);
    key.push_back(' ');
    key.append(path);
    auto it = static_.find(key);
    if (it != static_.end()) return &routes_[it->second];
  }
  // Parameter routes: a literal segment beats a parameter at the first place they differ.
  auto segs = splitSegments(path);
  const Route* best = nullptr;
  std::vector<bool> bestShape;
  for (const auto& r : routes_) {
    if (r.method != method || r.segments.size() != segs.size()) continue;
    // One flag per segment, true for a literal. vector<bool> compares from the front, so for
    // "/a/b" the route "/a/:x" (true, false) beats "/:y/b" (false, true). The strict > keeps the
    // first registered on a tie.
    std::vector<bool> shape;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      bool param = r.segments[i].starts_with(':');
      if (param)
        ok = !segs[i].empty();
      else
        ok = r.segments[i] == segs[i];
      shape.push_back(!param);
    }
    if (!ok) continue;
    if (!best || shape > bestShape) best = &r, bestShape = std::move(shape);
  }
  if (best && params) {
    params->clear();
    for (std::size_t i = 0; i < segs.size(); ++i)
      if (best->segments[i].starts_with(':')) params->emplace_back(best->segments[i].substr(1), segs[i]);
  }
  return best;
}

// Reads the engine's steps at request time, so redirects and 404s run them too, even those added
// after the routes.
HandlersChain Engine::fallbackChain(HandlerFunc last) const {
  HandlersChain chain = steps_;
  chain.push_back(std::move(last));
  return chain;
}

asio::awaitable<void> Engine::serve(http::ResponseWriter& w, http::Request& r) {
  std::vector<std::pair<std::string, std::string>> params;
  if (const Route* route = match(r.method, r.path, &params)) {
    Context c(w, r, &route->chain);
    c.params = std::move(params);
    c.fullPath_ = route->path;
    co_await c.Next();
    co_return;
  }
  // "/ping/" tries "/ping" and "/ping" tries "/ping/"; "/" is left out because removing its slash
  // would leave an empty path.
  if (redirectTrailingSlash && r.path != "/" && !r.path.empty()) {
    std::string other = r.path;
    if (other.back() == '/')
      other.pop_back();
    else
      other.push_back('/');
    if (!other.empty() && match(r.method, other, nullptr)) {
      int code = r.method == "GET" ? 301 : 307;
      std::string location = http::escapePath(other);
      if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
      // The captures must live while the lambda's coroutine is suspended. They do: chain owns the
      // lambda and stays in serve's frame until Next is done, while Context holds only a pointer
      // to it.
      auto chain = fallbackChain([code, location](Context& c) -> asio::awaitable<void> {
        co_await http::redirect(c.writer, c.request, location, code);
      });
      Context c(w, r, &chain);
      co_await c.Next();
      co_return;
    }
  }
  static const HandlerFunc notFound = [](Context& c) -> asio::awaitable<void> {
    co_await c.Data(404, "text/plain", "404 page not found");
  };
  auto chain = fallbackChain(notFound);
  Context c(w, r, &chain);
  co_await c.Next();
}

http::Handler Engine::handler() {
  return [this](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> { co_await serve(w, r); };
}

// ---- failures ---------------------------------------------------------------------------

bool isBrokenConnection(std::exception_ptr ep) {
  if (!ep) return false;
  std::string text;
  // Rethrowing gives access to the exception behind ep. The code is checked first, then the text
  // for system errors with another code; other exception types give false whatever their text
  // says.
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    auto ec = e.code();
    if (ec == boost::asio::error::broken_pipe || ec == boost::asio::error::connection_reset) return true;
    text = e.what();
  } catch (const std::system_error& e) {
    auto ec = e.code();
    if (ec == std::errc::broken_pipe || ec == std::errc::connection_reset) return true;
    text = e.what();
  } catch (...) {
    return false;
  }
  text = ascii::toLower(text);
  return text.find("broken pipe") != std::string::npos || text.find("connection reset by peer") != std::string::npos;
}

std::string failureText(std::exception_ptr ep) {
  if (!ep) return {};
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown failure";
  }
}

// ---- default steps ----------------------------------------------------------------------

namespace {

const char* statusColour(int code) {
  if (code >= 200 && code < 300) return "\x1b[97;42m";
  if (code >= 300 && code < 400) return "\x1b[90;47m";
  if (code >= 400 && code < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

const char* methodColour(std::string_view m) {
  if (m == "GET") return "\x1b[97;44m";
  if (m == "POST") return "\x1b[97;46m";
  if (m == "PUT") return "\x1b[90;43m";
  if (m == "DELETE") return "\x1b[97;41m";
  if (m == "PATCH") return "\x1b[97;42m";
  if (m == "HEAD") return "\x1b[97;45m";
  if (m == "OPTIONS") return "\x1b[90;47m";
  return "\x1b[0m";
}

// Pads to width display characters (UTF-8 continuation bytes do not count).
void padLeft(std::string& out, std::string_view s, std::size_t width) {
  // "123.4µs" is 8 bytes but 7 characters, so width 13 adds 6 spaces; counting bytes would shift
  // the column by one.
  std::size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars < width) out.append(width - chars, ' ');
  out.append(s);
}
void padRight(std::string& out, std::string_view s, std::size_t width) {
  out.append(s);
  if (s.size() < width) out.append(width - s.size(), ' ');
}

}  // namespace

HandlerFunc AccessLine() {
  // Colour is settled once, when the step is made. A NO_COLOR that is set but empty does not turn
  // it off.
  const char* noColour = std::getenv("NO_COLOR");
  bool colour = ::isatty(1) == 1 && !(noColour && *noColour);
  auto sink = log::stdoutSink();
  return [colour, sink](Context& c) -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    auto method = c.request.method;
    std::string path = c.request.pathWithQuery();
    // An exception from here skips the rest, so no line is written. Recovery has to come after
    // this step in the chain for failed requests to be logged.
    co_await c.Next();
    auto latency = std::chrono::steady_clock::now() - start;
    int code = c.writer.status();
    // Shared by the requests on this thread. This works because nothing between clear and write
    // suspends; a co_await in between could let another request overwrite the line.
    thread_local std::string line;
    line.clear();
    line.append("[AGENT] ");
    appendSlashDateTime(line, std::chrono::system_clock::now());
    line.append(" |");
    if (colour) line.append(statusColour(code));
    char num[8] = {' ', ' ', ' ', ' ', ' ', 0};
    // " %3d " for the usual three-digit codes, printf for anything else.
    if (code >= 100 && code <= 999) {
      num[1] = static_cast<char>('0' + code / 100);
      num[2] = static_cast<char>('0' + code / 10 % 10);
      num[3] = static_cast<char>('0' + code % 10);
    } else {
      std::snprintf(num, sizeof num, " %3d ", code);
    }
    line.append(num);
    if (colour) line.append("\x1b[0m");
    line.append("| ");
    padLeft(line, humanDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(latency)), 13);
    line.append(" | ");
    padLeft(line, c.ClientIP(), 15);
    line.append(" |");
    if (colour) line.append(methodColour(method));
    line.push_back(' ');
    padRight(line, method, 7);
    line.push_back(' ');
    if (colour) line.append("\x1b[0m");
    line.push_back(' ');
    log::appendJsonString(line, path);
    line.push_back('\n');
    line.append(formatErrors(c.Errors()));
    sink->write(line);
  };
}

HandlerFunc Recovery() {
  return [](Context& c) -> asio::awaitable<void> {
    std::exception_ptr ep;
    try {
      co_await c.Next();
    } catch (...) {
      ep = std::current_exception();
    }
    if (!ep) co_return;
    std::string when;
    appendSlashDateTime(when, std::chrono::system_clock::now());
    std::string msg = "[Recovery] " + when + " failure recovered: " + failureText(ep) + "\n";
    log::writeAll(2, msg);
    if (isBrokenConnection(ep)) {
      c.Error(failureText(ep));
      // Needed although the failing step is over: index_ still points at it, so the outer Next
      // would go on with the step after it. With steps Recovery, A, B and A throwing, index_ is 1
      // and B would run. AbortWithStatus below stops the chain the same way.
      c.Abort();
      co_return;
    }
    c.AbortWithStatus(500);
  };
}

}  // namespace kestrove::agent
