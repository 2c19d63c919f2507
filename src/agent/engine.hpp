#pragma once
// The agent's request router with per-request steps: every request runs a chain of steps;
// a step calls Next() to run the rest of the chain and Abort() to stop it.
#include <any>
#include <boost/asio.hpp>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace kestrove::agent {

namespace asio = boost::asio;

class Context;
using HandlerFunc = std::function<asio::awaitable<void>(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// An error recorded on a request by a step or handler. It is not sent to the client; the
// request log shows it.
struct ContextError {
  std::string message;
  std::string meta;  // extra data, "" when none
};

// "Error #01: first\n" then "     Meta: ...\n" under an error with meta data, for each error.
std::string formatErrors(const std::vector<ContextError>& errors);

// The state of one request while its chain runs.
class Context {
 public:
  Context(http::ResponseWriter& w, http::Request& r, const HandlersChain* chain) : writer(w), request(r), chain_(chain) {}
  Context(const Context&) = delete;

  http::ResponseWriter& writer;
  http::Request& request;

  // Runs the remaining steps of the chain, then returns to the caller.
  asio::awaitable<void> Next();
  // Stops the chain: steps after the current one do not run (the current one continues).
  void Abort();
  // Sets the status and stops the chain; nothing else is written.
  void AbortWithStatus(int code);
  asio::awaitable<void> AbortWithStatusJSON(int code, const nlohmann::json& obj);

  // Sets the status to be sent (only before anything was written).
  void Status(int code) { writer.writeHeader(code); }
  // Writes obj as the whole body with Content-Type "application/json; charset=utf-8".
  asio::awaitable<void> JSON(int code, const nlohmann::json& obj);
  // Writes text with Content-Type "text/plain; charset=utf-8".
  asio::awaitable<void> String(int code, std::string_view text);
  // Writes data with the given Content-Type.
  asio::awaitable<void> Data(int code, std::string_view contentType, std::string_view data);

  // Value of a route parameter (":file" -> Param("file")), "" when absent.
  const std::string& Param(std::string_view name) const;
  // First value of a URL query parameter, "" when absent.
  std::string Query(std::string_view key);
  // The address of the connection's peer, without the port. Forwarding headers are not
  // trusted: the engine serves clients directly.
  std::string ClientIP() const;
  // The route pattern that matched ("/static/:file"), "" for unmatched requests.
  const std::string& FullPath() const { return fullPath_; }

  // Records an error on the request (shown by the request log, never sent to the client).
  void Error(std::string message, std::string meta = {});
  const std::vector<ContextError>& Errors() const { return errors_; }

  // Values shared between the steps of one request.
  void Set(const std::string& key, std::any value) { request.context[key] = std::move(value); }
  const std::any* Get(const std::string& key) const;

  // Used by the engine.
  std::vector<std::pair<std::string, std::string>> params;
  std::string fullPath_;

 private:
  const HandlersChain* chain_;
  int index_ = -1;
  std::vector<ContextError> errors_;
};

// JSON text of obj as replies carry it (invalid UTF-8 replaced rather than failing).
std::string jsonText(const nlohmann::json& obj);

class Engine;

// A set of routes sharing a path prefix and leading steps.
class RouterGroup {
 public:
  // Adds steps to this group; they run for routes registered afterwards.
  RouterGroup& Use(std::initializer_list<HandlerFunc> steps);
  RouterGroup& Use(HandlerFunc step) { return Use({std::move(step)}); }
  // A sub-group below relativePath whose routes run this group's steps, then steps.
  RouterGroup Group(std::string_view relativePath, std::initializer_list<HandlerFunc> steps = {});

  // Registers a route. The path is made of segments; ":name" matches exactly one segment
  // and hands it to the handler as a parameter.
  void Handle(std::string_view method, std::string_view relativePath, std::initializer_list<HandlerFunc> handlers);
  void GET(std::string_view p, HandlerFunc h) { Handle("GET", p, {std::move(h)}); }
  void POST(std::string_view p, HandlerFunc h) { Handle("POST", p, {std::move(h)}); }
  void PUT(std::string_view p, HandlerFunc h) { Handle("PUT", p, {std::move(h)}); }
  void DELETE(std::string_view p, HandlerFunc h) { Handle("DELETE", p, {std::move(h)}); }

  const std::string& BasePath() const { return basePath_; }

 protected:
  RouterGroup(Engine* e, std::string base, HandlersChain steps)
      : engine_(e), basePath_(std::move(base)), steps_(std::move(steps)) {}
  Engine* engine_;
  std::string basePath_;
  HandlersChain steps_;
  friend class Engine;
};

struct RouteInfo {
  std::string method, path;
};

// The router. Requests run the engine's steps and then, by outcome:
// - a matching route: the route's own chain;
// - no route, but the path with its trailing slash added or removed has one (same method):
//   a redirect there (301 for GET, 307 otherwise), query kept;
// - otherwise 404 with the plain-text body "404 page not found".
// Methods are matched exactly; there are no 405 answers.
class Engine : public RouterGroup {
 public:
  Engine();
  Engine(const Engine&) = delete;

  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r);
  // The engine as an HTTP server handler. The engine must outlive the server.
  http::Handler handler();

  std::vector<RouteInfo> Routes() const;
  bool redirectTrailingSlash = true;

 private:
  struct Route {
    std::string method, path;
    std::vector<std::string> segments;  // ":name" for parameters
    HandlersChain chain;
  };
  friend class RouterGroup;
  void addRoute(std::string method, std::string path, HandlersChain chain);
  const Route* match(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) const;
  HandlersChain fallbackChain(HandlerFunc last) const;

  std::vector<Route> routes_;
  std::unordered_map<std::string, std::size_t> static_;  // "GET /ping" -> route index
};

// The access line written for every request on standard output:
// "[AGENT] 2024/03/05 - 15:08:09 | 200 |     123.4µs |       127.0.0.1 | GET      \"/ping\""
// followed by the recorded errors; status and method are coloured when standard output
// is a terminal.
HandlerFunc AccessLine();
// Answers a failure that escapes the later steps with 500 (nothing for a client that is
// gone) and notes it on standard error.
HandlerFunc Recovery();

// True when a failure is a broken connection: a system error whose text contains
// "broken pipe" or "connection reset by peer" (case-insensitively).
bool isBrokenConnection(std::exception_ptr ep);
// Text of a failure for logs.
std::string failureText(std::exception_ptr ep);

}  // namespace kestrove::agent
