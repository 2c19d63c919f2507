#include "agent/errors.hpp"

namespace kestrove::agent {

const std::error_category& agentCategory() {
  static const TableCategory c("agent", {"archive refused", "archive too large", "target not allowed", "input refused",
                                         "not found", "busy"});
  return c;
}

int statusFor(const Error& e, int fallback) {
  if (e.code.category() != agentCategory()) return fallback;
  if (e.code == AgentErrc::NotAllowed) return 403;
  if (e.code == AgentErrc::NotFound) return 404;
  if (e.code == AgentErrc::Busy) return 429;
  return 400;
}

}  // namespace kestrove::agent
