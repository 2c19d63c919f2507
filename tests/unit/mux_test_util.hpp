#pragma once
// Small helpers shared by the router's unit tests.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/testing.hpp"
#include "mux/router.hpp"

namespace kestrove::mux::testutil {

namespace asio = boost::asio;

inline asio::awaitable<void> writeBody(http::ResponseWriter& w, std::string body) { co_await w.write(body); }

// A handler that answers with a fixed body.
inline http::Handler say(std::string body) {
  return [body = std::move(body)](http::ResponseWriter& w, http::Request&) { return writeBody(w, body); };
}

inline std::string formatVars(const http::Request& r) {
  const VarMap* vars = Vars(r);
  if (!vars) return "<none>";
  std::string out;
  for (const auto& [k, v] : *vars) {
    if (!out.empty()) out += ",";
    out += k + "=" + v;
  }
  return out;
}

// A handler that answers with its name and the request's variables: "name[a=1,b=2]".
inline http::Handler sayVars(std::string name) {
  return [name = std::move(name)](http::ResponseWriter& w, http::Request& r) {
    return writeBody(w, name + "[" + formatVars(r) + "]");
  };
}

struct Served {
  int code = 0;
  std::string body;
  http::Headers headers;
  std::string location() const { return headers.get("Location"); }
};

// Serves one request through the router. Headers are "Name: value" strings.
inline Served serve(Router& router, std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    void (*tweak)(http::Request&) = nullptr) {
  auto tr = http::newTestRequest(std::move(method), std::move(target));
  for (auto& [k, v] : headers) {
    if (http::Headers::iequals(k, "Host")) {
      tr->req.host = v;
      tr->req.header.set("Host", v);
    } else {
      tr->req.header.add(k, v);
    }
  }
  if (tweak) tweak(tr->req);
  http::ResponseRecorder rec;
  http::runSync(router.ServeHTTP(rec, tr->req));
  if (!rec.wroteHeader()) rec.writeHeader(200);
  return Served{rec.code, rec.body, rec.headers};
}

}  // namespace kestrove::mux::testutil
