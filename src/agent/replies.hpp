#pragma once
// Reply bodies of the agent's handlers.
#include <nlohmann/json.hpp>
#include <string>

namespace kestrove::agent {

// {"error": text}. Built by a function (not a braced list inside co_await, which g++ 12
// miscompiles in coroutines).
inline nlohmann::json errorBody(std::string text) {
  nlohmann::json j = nlohmann::json::object();
  j["error"] = std::move(text);
  return j;
}

}  // namespace kestrove::agent
