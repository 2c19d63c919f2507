#pragma once
// Who may use the workbench listener: an optional access token for every route and the
// tunnel, the admin rows and the live feed only for a Host that names this machine and never
// through the forwarder, and pages that other sites may not frame.
#include <string>
#include <string_view>
#include <vector>

#include "http/response_writer.hpp"

namespace kestrove::workbench {

namespace asio = boost::asio;

struct AccessPolicy {
  // Empty: no token is asked for.
  std::string token;
  // Host names and addresses (lower case, no port) that name this machine.
  std::vector<std::string> localNames;
};

// The names of this machine: localhost, the loopback addresses, the host name, the addresses
// of its interfaces and listenHost when it is a name or a specific address.
std::vector<std::string> machineNames(std::string_view listenHost);

// The host part of a Host header value, lower case, without port or IPv6 brackets.
std::string hostWithoutPort(std::string_view hostHeader);

// Whether text is usable as a token: 1 to 256 visible ASCII characters without blank, quote,
// backslash, comma or semicolon (it travels in a cookie and a header).
bool validAccessToken(std::string_view token);

// The cookie that keeps the token in a browser.
inline constexpr std::string_view kTokenCookie = "lumbra_token";
// The header through which scripts send it.
inline constexpr std::string_view kTokenHeader = "X-Lumbra-Token";
// What the forwarder adds to the requests it performs, so that they cannot drive the admin rows.
inline constexpr std::string_view kForwardedVia = "1.1 lumbra";

// Wraps the whole listener (put it outside the recovery step, so that CONNECT is covered).
http::Handler accessMiddleware(AccessPolicy policy, http::Handler next);

// True when the request came through a workbench forwarder (its Via names lumbra).
bool cameThroughForwarder(const http::Request& r);

}  // namespace kestrove::workbench
