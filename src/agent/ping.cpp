/*
 * Answers with a fixed JSON body, built on the first call and reused by later ones.
 */
#include "agent/handlers.hpp"

namespace kestrove::agent {

// Liveness probe.
asio::awaitable<void> Ping(Context& c) {
  static const std::string body = [] {
    nlohmann::json j;
    j["message"] = "pong";
    return jsonText(j);
  }();
  co_await c.Data(200, "application/json; charset=utf-8", body);
}

}  // namespace kestrove::agent
