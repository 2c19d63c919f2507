#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "http/request.hpp"
#include "http/response_writer.hpp"
#include "mux/error.hpp"

namespace kestrove::mux {

namespace asio = boost::asio;

class Route;

// Variable name -> the text it matched.
using VarMap = std::map<std::string, std::string, std::less<>>;
// Handlers are shared rather than copied while matching: a handler may hold a large state.
using HandlerPtr = std::shared_ptr<const http::Handler>;

// The result of matching a request: filled in by the routers and routes it passes.
struct RouteMatch {
  const mux::Route* Route = nullptr;
  HandlerPtr Handler;
  VarMap Vars;
  std::optional<Error> MatchErr;
};

// Anything that can accept or refuse a request for a route.
class Matcher {
 public:
  enum class Kind { Regexp, Method, Scheme, Header, HeaderRegexp, Func, Router };
  explicit Matcher(Kind kind) : kind_(kind) {}
  virtual ~Matcher() = default;
  virtual bool Match(http::Request& req, RouteMatch& match) const = 0;
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// A caller-supplied matcher.
using MatcherFunc = std::function<bool(http::Request&, RouteMatch&)>;

}  // namespace kestrove::mux
