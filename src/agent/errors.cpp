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
      case AgentErrc::NotFound: return "not found";
      case AgentErrc::Busy: return "busy";
    }
    return "agent error";
  }
};
}  // namespace

const std::error_category& agentCategory() {
  static AgentCategory c;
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
