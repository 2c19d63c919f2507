// Which proxy the environment names for an outgoing connection: HTTPS_PROXY (or
// https_proxy) for https and wss, HTTP_PROXY (or http_proxy) for http and ws; none for
// loopback hosts (localhost, *.localhost, 127.0.0.0/8, ::1) or hosts NO_PROXY lists.
#pragma once

#include <string>
#include <string_view>

namespace kestrove {

// The proxy URL, or "" to connect directly. host may carry IPv6 brackets; letter case is ignored.
std::string proxyFromEnvironment(std::string_view scheme, std::string_view host);

// True when NO_PROXY (or no_proxy) names host: "*", the host itself, or a domain it is
// under ("example.com" and ".example.com" both cover api.example.com).
bool noProxyMatches(std::string_view host);

// The NO_PROXY (or no_proxy) list as set, "" when unset.
std::string noProxyList();

}  // namespace kestrove
