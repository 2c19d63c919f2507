/*
 * Decides what a request names: its path, query and host, or the fault to answer with. splitTarget
 * cuts the target into views without changing the request, applyParts copies them into it, and the
 * two resolve functions add the Host checks for their protocol. A fault can leave the request
 * partly filled, so its fields are meaningful only when nullopt comes back.
 */
#include "http/request_target.hpp"

#include "core/ascii.hpp"
#include "http/path.hpp"

namespace kestrove::http {

namespace {

constexpr bool targetIsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool targetIsHex(unsigned char c) {
  return targetIsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Plain ASCII ranges, independent of the locale. '%' is left out because validAuthority checks it
// together with its two digits; '@' is left out too, which refuses user information.
constexpr bool targetIsRegNameChar(unsigned char c) {
  if (targetIsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=': return true;
    default: return false;
  }
}

// TargetFault keeps a view of its text, so these must be literals that outlive the request.
constexpr TargetFault kBadTarget{400, "Bad Request"};
constexpr TargetFault kTooManyHosts{400, "Bad Request: too many Host headers"};
constexpr TargetFault kMalformedHost{400, "Bad Request: malformed Host header"};
constexpr TargetFault kMissingHost{400, "Bad Request: missing required Host header"};

// The raw path, then the decoded path; false on a bad escape. Both strings keep their buffers.
bool fillPaths(Request& r, std::string_view rawPath) {
  r.rawPath.assign(rawPath);
  if (rawPath.find('%') == std::string_view::npos) {
    r.path.assign(rawPath);
    return true;
  }
  // Decoding turns "%2F" into "/", so "/a%2Fb" and "/a/b" get the same path and differ only in
  // rawPath.
  auto dec = unescapePath(rawPath);
  if (!dec) return false;
  r.path = std::move(*dec);
  return true;
}

// Fills path, raw path, raw query and (for the absolute and authority forms) host.
bool applyParts(Request& r, const TargetParts& p) {
  r.rawQuery.assign(p.rawQuery);
  // An authority has no path; clearing both strings keeps values of an earlier request from
  // showing through.
  if (p.form == TargetForm::Authority) {
    r.rawPath.clear();
    r.path.clear();
  } else if (!fillPaths(r, p.rawPath)) {
    return false;
  }
  // Origin and asterisk targets leave r.host untouched, for the caller to fill from the Host
  // field.
  if (p.form == TargetForm::Absolute || p.form == TargetForm::Authority) r.host.assign(p.authority);
  return true;
}

// The Host fields, counted in place: the first one's value and how many there are.
struct HostFields {
  const std::string* first = nullptr;
  std::size_t count = 0;
};
// The count goes up only on a name match, and first stays on the earliest one. It points into h,
// so h must not change while it is in use.
HostFields hostFields(const Headers& h) {
  HostFields out;
  for (const auto& [name, value] : h)
    if (ascii::iequals(name, "Host") && out.count++ == 0) out.first = &value;
  return out;
}

}  // namespace

// Checks characters and shape, not whether an address is real. An empty text passes, as does "h:"
// with an empty port, so callers that need a host must test for that themselves.
bool validAuthority(std::string_view a) {
  std::string_view port;
  if (!a.empty() && a[0] == '[') {
    auto close = a.find(']');
    // A close below 2 means "[]", a literal with nothing in it. For "[::1]:8080" close is 4, the
    // inside is "::1" and the port "8080".
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : a.substr(1, close - 1))
      if (!targetIsHex(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    auto rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else {
    // Split at the first colon, so an IPv6 address without brackets fails: "::1" leaves ":1" as
    // its port, which is not all digits.
    auto colon = a.find(':');
    auto host = a.substr(0, colon);
    if (colon != std::string_view::npos) port = a.substr(colon + 1);
    for (std::size_t i = 0; i < host.size(); ++i) {
      auto c = static_cast<unsigned char>(host[i]);
      if (c == '%') {
        // An escape is "%" and two hex digits.
        if (i + 2 >= host.size()) return false;
        if (!targetIsHex(static_cast<unsigned char>(host[i + 1])) ||
            !targetIsHex(static_cast<unsigned char>(host[i + 2])))
          return false;
        i += 2;
      } else if (!targetIsRegNameChar(c)) {
        return false;
      }
    }
  }
  for (char c : port)
    if (!targetIsDigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The views point into target or at a literal, so target must outlive the result.
std::optional<TargetParts> splitTarget(std::string_view method, std::string_view target) {
  TargetParts p;
  std::string_view t = target;
  // A CONNECT target beginning with "/" falls through and is split as an origin target.
  if (method == "CONNECT" && !t.empty() && t[0] != '/') {
    p.form = TargetForm::Authority;
    p.authority = t;
    return p;
  }
  if (t == "*") {
    if (method != "OPTIONS") return std::nullopt;
    p.form = TargetForm::Asterisk;
    p.rawPath = "/";
    return p;
  }
  if (t.empty() || t[0] != '/') {
    auto sep = t.find("://");
    // Without "://" the scheme stays empty and is refused on the next line, so sep + 3 is never
    // computed from npos.
    std::string_view scheme = sep == std::string_view::npos ? std::string_view() : t.substr(0, sep);
    if (!ascii::iequals(scheme, "http") && !ascii::iequals(scheme, "https")) return std::nullopt;
    auto rest = t.substr(sep + 3);
    auto end = rest.find_first_of("/?");
    p.form = TargetForm::Absolute;
    p.authority = rest.substr(0, end);
    if (p.authority.empty() || !validAuthority(p.authority)) return std::nullopt;
    t = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
  }
  auto q = t.find('?');
  p.rawPath = t.substr(0, q);
  if (q != std::string_view::npos) p.rawQuery = t.substr(q + 1);
  if (p.form == TargetForm::Absolute && p.rawPath.empty()) p.rawPath = "/";  // "http://h?q"
  if (p.rawPath.empty() || p.rawPath[0] != '/') return std::nullopt;
  return p;
}

// r.host must be empty on entry, as reset() leaves it: an origin target does not set it, and an
// old value would win over the Host field.
std::optional<TargetFault> resolveTarget(Request& r) {
  auto parts = splitTarget(r.method, r.target);
  if (!parts || !applyParts(r, *parts)) return kBadTarget;
  auto host = hostFields(r.header);
  if (host.count > 1) return kTooManyHosts;
  if (host.first && !validAuthority(*host.first)) return kMalformedHost;
  // Tests whether the field is present, not its value: an empty Host field satisfies HTTP/1.1.
  // HTTP/1.0 may omit it.
  if (!host.first && r.protoMajor == 1 && r.protoMinor >= 1 && r.method != "CONNECT") return kMissingHost;
  if (r.host.empty() && host.first) r.host.assign(*host.first);
  return std::nullopt;
}

std::optional<TargetFault> resolveHttp2Target(Request& r, std::string_view path, std::string_view authority) {
  // The authority is copied before it is checked; a malformed one is refused further down. There
  // is no path or query to split.
  if (r.method == "CONNECT") {
    r.target.assign(authority);
    r.host.assign(authority);
    r.rawPath.clear();
    r.path.clear();
    r.rawQuery.clear();
  } else {
    r.target.assign(path);
    // Only the origin form and "*" travel in ":path".
    auto parts = splitTarget(r.method, path);
    // An absolute ":path" is refused because the host belongs in ":authority". applyParts comes
    // last, so a refused form leaves the paths alone.
    if (!parts || parts->form == TargetForm::Absolute || parts->form == TargetForm::Authority || !applyParts(r, *parts))
      return kBadTarget;
  }
  auto host = hostFields(r.header);
  if (host.count > 1) return kTooManyHosts;
  if (host.first && !validAuthority(*host.first)) return kMalformedHost;
  if (!authority.empty() && !validAuthority(authority)) return kMalformedHost;
  // ":authority" wins over a Host field, though both must be well formed. With neither, r.host
  // keeps its value from entry.
  if (!authority.empty())
    r.host.assign(authority);
  else if (host.first)
    r.host.assign(*host.first);
  return std::nullopt;
}

}  // namespace kestrove::http
