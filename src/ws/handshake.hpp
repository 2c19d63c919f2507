#pragma once
#include "core/base64.hpp"
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.hpp"
#include "http/request.hpp"

namespace kestrove::ws {

inline constexpr std::string_view keyGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// base64(SHA-1(key + GUID)).
std::string computeAcceptKey(std::string_view challengeKey);
// 16 random bytes in standard base64.
std::string generateChallengeKey();
// Not empty, standard base64, decoding to exactly 16 bytes.
bool isValidChallengeKey(std::string_view key);

// Standard base64 (padded): kestrove::base64Encode / base64Decode.
using kestrove::base64Decode;
using kestrove::base64Encode;

// True when a value of the header, read as a comma-separated list of tokens, holds a
// token equal to value (ASCII case ignored). Reading a value stops at the first item that
// is not a token followed by a comma or the end.
bool tokenListContainsValue(const http::Headers& h, std::string_view name, std::string_view value);

// Sec-WebSocket-Extensions, each extension a map from parameter to value with the
// extension's own name under the empty key. An extension whose syntax breaks off is
// dropped with the rest of that header value.
using Extension = std::map<std::string, std::string>;
std::vector<Extension> parseExtensions(const http::Headers& h);

// The request's Sec-WebSocket-Protocol value split at commas, items trimmed.
std::vector<std::string> Subprotocols(const http::Request& r);

// True without an Origin header; otherwise the origin's host (with port) must equal the
// request's Host, ASCII case ignored.
bool checkSameOrigin(const http::Request& r);

// (host with port, host without port) of a URL authority: a host that ends in a port is
// kept; otherwise ":443" is added for wss and https and ":80" for everything else.
std::pair<std::string, std::string> hostPortNoPort(std::string_view scheme, std::string_view host);

}  // namespace kestrove::ws
