#pragma once
// Error codes of the agent's own: failures caused by what the client sent (answered with a
// 400-class status) as opposed to failures of the host.
#include <string>
#include <system_error>

#include "core/error.hpp"

namespace kestrove::agent {

enum class AgentErrc {
  BadArchive = 1,  // an archive refused before anything was written (names, overlaps, lies)
  TooLarge,        // unpacked size above the limit or the free space
  NotAllowed,      // a target outside the allowed roots
  BadInput,        // any other refused input
  NotFound,        // an unknown rollback target or version
  Busy,            // too many deploys at once
};

const std::error_category& agentCategory();
inline std::error_code make_error_code(AgentErrc e) { return {static_cast<int>(e), agentCategory()}; }

inline std::unexpected<Error> refuse(AgentErrc code, std::string text) { return fail(std::move(text), make_error_code(code)); }

// The status for an error: 403 for NotAllowed, 404 for NotFound, 429 for Busy, 400 for the
// other refusals, else fallback.
int statusFor(const Error& e, int fallback);

}  // namespace kestrove::agent

template <>
struct std::is_error_code_enum<kestrove::agent::AgentErrc> : std::true_type {};
