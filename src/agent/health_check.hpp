#pragma once
// The health check run after a deploy: GET an http:// URL on this machine (or a host the
// operator listed) until it answers the expected status or the time is up.
#include <boost/asio.hpp>
#include <string>
#include <vector>

#include "agent/config.hpp"
#include "core/error.hpp"

namespace kestrove::agent {

namespace asio = boost::asio;

// One GET; the status code, or why there was none. Ends by deadline whatever the peer does.
asio::awaitable<Result<int>> probeOnce(const HttpUrl& url, std::chrono::steady_clock::time_point deadline);

// Polls until the check passes; the error says what the last attempt saw.
asio::awaitable<Result<void>> runHealthCheck(const HealthCheck& check, const std::vector<std::string>& allowedHosts);

}  // namespace kestrove::agent
