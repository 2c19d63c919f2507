#include "agent/errors.hpp"

namespace kestrove::agent {

const std::error_category& agentCategory() {
  static const TableCategory c("agent", {"archive refused", "archive too large", "target not allowed", "input refused"});
  return c;
}

int statusFor(const Error& e, int fallback) {
  if (e.code.category() != agentCategory()) return fallback;
  return e.code == AgentErrc::NotAllowed ? 403 : 400;
}

}  // namespace kestrove::agent
