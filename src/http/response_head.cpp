#include "http/response_head.hpp"

#include <charconv>

#include "core/ascii.hpp"
#include "http/server_impl.hpp"

namespace kestrove::http {

namespace {

// The handler's Content-Length when it is one field holding a non-negative decimal number;
// -1 when there is none; -2 when it is unusable.
int64_t handlerContentLength(const Headers& h) {
  const std::string* first = nullptr;
  std::size_t count = 0;
  for (const auto& [name, value] : h)
    if (ascii::iequals(name, "Content-Length") && count++ == 0) first = &value;
  if (!first) return -1;
  int64_t v = -1;
  auto [ptr, e] = std::from_chars(first->data(), first->data() + first->size(), v);
  if (e != std::errc() || ptr != first->data() + first->size() || v < 0 || count > 1) return -2;
  return v;
}

}  // namespace

bool isHopByHopField(std::string_view name) {
  return ascii::iequals(name, "Connection") || ascii::iequals(name, "Keep-Alive") ||
         ascii::iequals(name, "Proxy-Connection") || ascii::iequals(name, "Transfer-Encoding") ||
         ascii::iequals(name, "Upgrade");
}

bool dropsField(const ResponseHead& plan, std::string_view name) {
  return (plan.dropHopByHop && isHopByHopField(name)) ||
         (plan.dropContentLength && ascii::iequals(name, "Content-Length")) ||
         (plan.dropTransferEncoding && ascii::iequals(name, "Transfer-Encoding"));
}

bool requestKeepsConnection(HttpVersion version, const Headers& requestFields) {
  switch (version) {
    case HttpVersion::Http10: return headerHasToken(requestFields, "Connection", "keep-alive");
    case HttpVersion::Http11: return !headerHasToken(requestFields, "Connection", "close");
    case HttpVersion::Http2: return true;
  }
  return true;
}

ResponseHead planResponseHead(int status, const Headers& h, std::string_view method, BodySoFar body,
                              HttpVersion version, bool closing) {
  ResponseHead p;
  const bool allowed = bodyAllowed(status);
  const bool isHead = method == "HEAD";
  const bool noBodyStatus = status < 200 || status == 204;  // 304 keeps what GET would announce
  p.omitBody = isHead || !allowed;
  p.addDate = !h.has("Date");
  p.sniffType = allowed && body.bytes > 0 && !h.has("Content-Type") && !h.has("Content-Encoding") &&
                !headerHasToken(h, "Transfer-Encoding", "chunked");
  const int64_t given = handlerContentLength(h);
  // The length of a body the handler wrote whole; HEAD only knows it when bytes were written.
  const bool whole = isHead ? body.known == BodyKnown::Known && body.bytes > 0 : body.known != BodyKnown::Unknown;

  if (version == HttpVersion::Http2) {
    // The server writes the length itself; nothing connection-specific goes out.
    p.dropHopByHop = true;
    p.dropContentLength = true;
    p.dropTransferEncoding = true;
    if (!allowed)
      p.contentLength = noBodyStatus ? -1 : std::max<int64_t>(given, -1);
    else if (given >= 0)
      p.contentLength = given;
    else if (whole)
      p.contentLength = static_cast<int64_t>(body.bytes);
    p.addContentLength = p.contentLength >= 0;
    return p;
  }

  if (given == -2) p.dropContentLength = true;
  if (!allowed) {
    if (noBodyStatus) {
      p.dropContentLength = true;
      p.dropTransferEncoding = true;
    } else {
      p.contentLength = std::max<int64_t>(given, -1);
    }
  } else if (given >= 0) {
    p.contentLength = given;
    p.dropTransferEncoding = true;
  } else if (isHead) {
    // What GET would send is unknown unless the handler wrote it whole: then its length is
    // exact; otherwise no length at all rather than a wrong one.
    p.dropTransferEncoding = true;
    if (whole) {
      p.contentLength = static_cast<int64_t>(body.bytes);
      p.addContentLength = true;
    }
  } else if (whole && !h.has("Transfer-Encoding")) {
    p.contentLength = static_cast<int64_t>(body.bytes);
    p.addContentLength = true;
  } else if (version == HttpVersion::Http10) {
    // No chunks on HTTP/1.0: the body ends with the connection.
    p.dropTransferEncoding = true;
    p.close = true;
  } else {
    p.dropTransferEncoding = true;
    p.chunked = true;
  }

  const bool handlerCloses = headerHasToken(h, "Connection", "close");
  // A refused CONNECT: whatever the client sent behind it was meant for the tunnel.
  p.close = p.close || closing || handlerCloses || method == "CONNECT";
  if (p.close) {
    if (!handlerCloses) p.connection = "close";
  } else if (version == HttpVersion::Http10) {
    p.connection = "keep-alive";
  }
  return p;
}

}  // namespace kestrove::http
