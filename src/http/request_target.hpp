#pragma once
// The request target and the host a request names: which of the four target forms it has,
// its raw and decoded path, its raw query, and whether its Host field (or HTTP/2 authority)
// is acceptable. One policy for HTTP/1.x connections, HTTP/2 streams and test requests.
#include <optional>
#include <string_view>

#include "http/request.hpp"

namespace kestrove::http {

enum class TargetForm : unsigned char {
  Origin,     // "/p?q"
  Absolute,   // "http://h/p?q" (http or https, any case)
  Authority,  // "h:443", for CONNECT only
  Asterisk,   // "*", for OPTIONS only; served as "/"
};

// Where the pieces of a request target are: views into the target text (or literals).
struct TargetParts {
  TargetForm form = TargetForm::Origin;
  std::string_view authority;  // absolute form: "h:8080"; authority form: the whole target
  std::string_view rawPath;    // escaped path; "/" for "*" and for an absolute target without one
  std::string_view rawQuery;   // after the first "?"; empty when there is none
};

// Splits a request-line target. Nothing when the target has no form allowed for the method:
// "*" other than for OPTIONS, a scheme other than http/https, an absolute target without a
// host or with a malformed one, a path that does not begin with "/". A CONNECT target that
// does not begin with "/" is taken whole as its authority, unchecked (the tunnel checks
// what it dials).
std::optional<TargetParts> splitTarget(std::string_view method, std::string_view target);

// host [":" port] as a Host field or an authority may carry it: a registered name or IPv4
// address (letters, digits, "-._~!$&'()*+,;=" and "%"), or an IPv6 literal in brackets
// (hex digits, ":" and "."); the port, when there is a colon, digits only (possibly none).
// No blanks, no user information, no bytes outside ASCII.
bool validAuthority(std::string_view a);

// A request refused before its handler runs: the status and the text of the plain answer
// (the answer's body is the status, a blank and this text).
struct TargetFault {
  int status = 400;
  std::string_view text;
};

// HTTP/1.x: checks r.target against r.method and the Host fields of r.header, then fills
// r.rawPath, r.rawQuery, r.path and r.host (the target's authority, else the Host field).
// The faults, checked in this order: a bad target ("Bad Request"), more than one Host field
// ("Bad Request: too many Host headers"), a malformed one ("Bad Request: malformed Host
// header"), none on HTTP/1.1 or later other than for CONNECT ("Bad Request: missing required
// Host header"). The strings keep their buffers: a connection's request reuses them.
std::optional<TargetFault> resolveTarget(Request& r);

// HTTP/2: the same policy for a stream's pseudo-header fields. r.method and r.header are
// set; path is ":path" (origin form or "*"), authority is ":authority" (possibly empty). Sets
// r.target (":path", or the authority for CONNECT) and the fields resolveTarget fills. An
// authority or a Host field that is malformed, or more than one Host field, is refused as on
// HTTP/1.1; a request without either is accepted (its host is then empty).
std::optional<TargetFault> resolveHttp2Target(Request& r, std::string_view path, std::string_view authority);

}  // namespace kestrove::http
