// The head of a request as logs show it: request line, Host, the header fields sorted by
// name, each line ending in CR LF, a blank line; no body. Credential values never appear.
#pragma once

#include <string>

#include "http/request.hpp"

namespace kestrove::http {

struct RequestDumpOptions {
  // Transfer-Encoding and Trailer fields as the server framed the body (one
  // "Transfer-Encoding: chunked" line at the end for a chunked body) instead of as sent.
  bool framingAsRead = false;
};

// Values of headers whose names mark them as credentials (isSecretHeader: Authorization,
// Cookie, X-Api-Key, ...) are shown as "*".
std::string dumpRequest(const Request& r, RequestDumpOptions opts = {});

}  // namespace kestrove::http
