/*
 * Gives the agent's own failures an error category with texts, and uses that category to choose
 * the HTTP status for an error.
 */
#include "agent/errors.hpp"

namespace kestrove::agent {

namespace {
class AgentCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "agent"; }
  std::string message(int c) const override {
    switch (static_cast<AgentErrc>(c)) {
      case AgentErrc::BadArchive: return "archive refused";
      case AgentErrc::TooLarge: return "archive too large";
      case AgentErrc::NotAllowed: return "target not allowed";
      case AgentErrc::BadInput: return "input refused";
    }
    return "agent error";
  }
};
}  // namespace

const std::error_category& agentCategory() {
  // Error categories are compared by address, so the whole program must share this one object for
  // the check in statusFor to work.
  static AgentCategory c;
  return c;
}

int statusFor(const Error& e, int fallback) {
  if (e.code.category() != agentCategory()) return fallback;
  return e.code == AgentErrc::NotAllowed ? 403 : 400;
}

}  // namespace kestrove::agent
