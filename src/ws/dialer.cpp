/*
 * Turns a ws or wss URL into an open WebSocket connection, or into an error that carries the
 * server's response when one was read. DialContext checks the URL, builds the request headers and
 * starts dial, which connects, adds TLS for wss, sends the GET and checks the answer. Both work on
 * one Attempt held in DialContext's frame, so its timeout text and response outlive a dial that
 * the timer cancels. Failures come back as DialResult.error, and system_error exceptions from dial
 * are converted to that form too.
 */
#include "ws/dialer.hpp"

#include "core/ascii.hpp"
#include "core/proxy_env.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>

#include "ws/handshake.hpp"

namespace kestrove::ws {

using boost::system::error_code;
namespace beast_http = boost::beast::http;

namespace {

// 1,048,576 bytes. It limits the parsed response head and is also the argument of each readMore
// call during the handshake.
constexpr std::size_t kMaxResponseHead = 1 << 20;
constexpr std::size_t kMaxFailedBody = 1024;

// The timeout flag follows from the code alone: passing asio::error::timed_out makes timeout()
// true, any other code or none leaves it false.
ws::Error dialError(std::string msg, error_code ec = {}) {
  return ws::Error(ws::Error::Kind::Io, std::move(msg), ec == asio::error::timed_out, false, ec);
}

// System error texts as a sentence fragment: "connection refused".
std::string lowerFirst(std::string s) {
  // In ASCII a lower case letter is its capital plus 32: 'C' (67) becomes 'c' (99). Other first
  // characters stay as they are.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// "[::1]" becomes "::1", the form that the resolver and make_address take. A name without both
// brackets is returned unchanged.
std::string stripBrackets(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

bool isIpAddress(const std::string& h) {
  error_code ec;
  asio::ip::make_address(h, ec);
  return !ec;
}

asio::awaitable<StreamResult> tcpDial(const std::string& hostPort) {
  // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:443"
  // gives host "::1" and port "443". hostPort must therefore carry a port.
  auto colon = hostPort.rfind(':');
  std::string host = stripBrackets(hostPort.substr(0, colon));
  std::string port = hostPort.substr(colon + 1);
  auto ex = co_await asio::this_coro::executor;
  http::tcp::resolver resolver(ex);
  error_code ec;
  auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(dialError("dial tcp: lookup " + host + ": " + lowerFirst(ec.message()), ec));
  http::tcp::socket sock(ex);
  // The resolved endpoints are tried in turn until one connects; ec is set only when none did.
  auto ep = co_await asio::async_connect(sock, results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    std::string addr = results.empty() ? hostPort : http::formatEndpoint(results.begin()->endpoint());
    co_return fail(dialError("dial tcp " + addr + ": connect: " + lowerFirst(ec.message()), ec));
  }
  (void)ep;
  // Turns off Nagle's algorithm so small frames are not held back. A failure here lands in ec and
  // does not end the dial.
  sock.set_option(http::tcp::no_delay(true), ec);
  co_return http::makeTcpStream(std::move(sock));
}

// InsecureSkipVerify is tested first, so RootCAs has no effect when it is set. The two contexts
// without custom roots are function statics shared by later dials; custom roots get a new context
// on each call.
std::shared_ptr<asio::ssl::context> clientContext(const ws::TLSClientConfig& cfg) {
  auto make = [](bool verify, const std::string& roots) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3);
    if (verify) {
      error_code ec;
      if (roots.empty())
        ctx->set_default_verify_paths(ec);
      else
        ctx->add_certificate_authority(asio::buffer(roots), ec);
      ctx->set_verify_mode(asio::ssl::verify_peer);
    } else {
      ctx->set_verify_mode(asio::ssl::verify_none);
    }
    return ctx;
  };
  if (cfg.InsecureSkipVerify) {
    static auto insecure = make(false, "");
    return insecure;
  }
  if (cfg.RootCAs.empty()) {
    // Loading the system store takes a while; it is done once.
    static auto system = make(true, "");
    return system;
  }
  return make(true, cfg.RootCAs);
}

// Cancelling the timer ends this coroutine normally, because the error goes to ec instead of being
// thrown.
asio::awaitable<void> waitTimer(asio::steady_timer& t) {
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

Result<std::string> ProxyFromEnvironment(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  // A URL that can't be parsed yields an empty string, which dial reads as "no proxy", not as an
  // error.
  if (!u) return std::string();
  return proxyFromEnvironment(u->scheme() == "https" ? "https" : "http", u->encoded_host());
}

const Dialer DefaultDialer = [] {
  Dialer d;
  d.Proxy = ProxyFromEnvironment;
  d.HandshakeTimeout = std::chrono::seconds(45);
  return d;
}();

// The state of one dial. DialContext fills in the request fields; dial updates timeoutText and
// response as it advances.
struct Dialer::Attempt {
  std::string challengeKey;
  std::string scheme;  // ws or wss
  std::string httpUrl;  // the URL with http or https
  std::string host;    // authority as written
  std::string target;  // request URI
  std::string hostHeader;
  http::Headers header;
  // The message to report if time runs out now. dial replaces it on entering each phase: connect,
  // TLS handshake, HTTP exchange.
  std::string timeoutText;
  std::optional<Response> response;
};

// The arguments are held by reference and the coroutine starts only when awaited, so dialer, URL
// and headers must live until it finishes.
asio::awaitable<DialResult> DialContext(const Dialer* d, const std::string& urlStr, const http::Headers& requestHeader) {
  if (!d) {
    static const Dialer nilDialer = DefaultDialer;
    d = &nilDialer;
  }
  co_return co_await d->DialContext(urlStr, requestHeader);
}

asio::awaitable<DialResult> Dialer::DialContext(const std::string& urlStr, const http::Headers& requestHeader) const {
  DialResult res;
  Attempt a;
  a.challengeKey = generateChallengeKey();

  auto parsed = boost::urls::parse_uri(urlStr);
  if (!parsed) {
    res.error = dialError("parse \"" + urlStr + "\": " + parsed.error().message());
    co_return res;
  }
  boost::urls::url u(*parsed);
  a.scheme = std::string(u.scheme());
  if (a.scheme == "ws")
    u.set_scheme("http");
  else if (a.scheme == "wss")
    u.set_scheme("https");
  else {
    res.error = errMalformedURL;
    co_return res;
  }
  if (u.has_userinfo()) {
    res.error = errMalformedURL;
    co_return res;
  }
  a.httpUrl = std::string(u.buffer());
  a.host = std::string(u.encoded_host_and_port());
  a.target = std::string(u.encoded_path());
  if (a.target.empty()) a.target = "/";
  if (u.has_query()) {
    a.target += '?';
    a.target += std::string(u.encoded_query());
  }
  a.hostHeader = a.host;

  a.header.set("Upgrade", "websocket");
  a.header.set("Connection", "Upgrade");
  a.header.set("Sec-WebSocket-Key", a.challengeKey);
  a.header.set("Sec-WebSocket-Version", "13");
  if (!Subprotocols.empty()) {
    std::string joined;
    for (const auto& p : Subprotocols) {
      if (!joined.empty()) joined += ", ";
      joined += p;
    }
    a.header.set("Sec-WebSocket-Protocol", joined);
  }
  if (Jar) {
    std::string cookie;
    for (const auto& [name, value] : Jar->Cookies(a.httpUrl)) {
      if (!cookie.empty()) cookie += "; ";
      cookie += name;
      cookie += '=';
      cookie += value;
    }
    if (!cookie.empty()) a.header.set("Cookie", cookie);
  }

  // The caller's headers: Host replaces the URL's, the handshake's own fields can't be
  // overridden, everything else is sent as given.
  std::vector<std::string> seen;
  // A name that occurs several times is handled once, at its first occurrence, with the values
  // that values(name) gives. Names are compared in canonical form, hence "Sec-Websocket-Key" with
  // a small s.
  for (const auto& [k, v] : requestHeader.fields()) {
    std::string name = http::Headers::canonical(k);
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    auto vs = requestHeader.values(name);
    if (name == "Host") {
      if (!vs.empty()) a.hostHeader = vs[0];
    } else if (name == "Upgrade" || name == "Connection" || name == "Sec-Websocket-Key" ||
               name == "Sec-Websocket-Version" || name == "Sec-Websocket-Extensions" ||
               (name == "Sec-Websocket-Protocol" && !Subprotocols.empty())) {
      res.error = ws::Error(ws::Error::Kind::Other, "websocket: duplicate header not allowed: " + name);
      co_return res;
    } else if (name == "Sec-Websocket-Protocol") {
      // Reached only when Subprotocols is empty; with both set, the branch above has already
      // refused the header.
      a.header.del("Sec-Websocket-Protocol");
      for (const auto& x : vs) a.header.add("Sec-WebSocket-Protocol", x);
    } else {
      // The caller's values replace what was set before, so a Cookie header from the caller
      // displaces the jar's cookies instead of adding to them.
      a.header.del(name);
      for (const auto& x : vs) a.header.add(name, x);
    }
  }
  if (EnableCompression)
    a.header.set("Sec-WebSocket-Extensions", "permessage-deflate; server_no_context_takeover; client_no_context_takeover");

  // The coroutine reaches its captures through the lambda object, so run has to stay a named local
  // that outlives it.
  auto run = [&]() -> asio::awaitable<DialResult> {
    try {
      // Catching here matters for the race below: operator|| waits for the first operand that
      // succeeds, so an exception from dial would leave the caller waiting for the timer. As a
      // DialResult, the failure ends the race at once.
      co_return co_await dial(a);
    } catch (const boost::system::system_error& e) {
      DialResult r;
      r.response = a.response;
      r.error = dialError(e.code() == asio::error::operation_aborted ? "context canceled" : e.what(), e.code());
      co_return r;
    }
  };

  if (HandshakeTimeout.count() > 0) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, Clock::now() + HandshakeTimeout);
    // Index 0 means the dial finished first, with success or failure. Otherwise the timer won and
    // the dial was cancelled; its own result is dropped and the answer is built from what it left
    // in a.
    auto v = co_await (run() || waitTimer(timer));
    if (v.index() == 0) co_return std::move(std::get<0>(v));
    res.response = a.response;
    res.error = dialError(a.timeoutText, asio::error::timed_out);
    co_return res;
  }
  co_return co_await run();
}

asio::awaitable<DialResult> Dialer::dial(Attempt& a) const {
  DialResult res;
  auto hp = hostPortNoPort(a.scheme, a.host);
  const std::string hostPort = hp.first, hostNoPort = hp.second;
  a.timeoutText = "dial tcp " + hostPort + ": i/o timeout";

  if (Proxy) {
    auto p = Proxy(a.httpUrl);
    if (!p) {
      res.error = p.error();
      co_return res;
    }
    if (!p->empty()) {
      res.error = ws::Error(ws::Error::Kind::Other, "websocket: proxies are not supported (proxy " + *p + ")");
      co_return res;
    }
  }

  bool wss = a.scheme == "wss";
  bool tlsDone = false;
  StreamResult sr;
  // The TLS dial function applies to wss only, and its stream is used as already encrypted.
  // Streams from the other three ways get TLS added below when the scheme is wss.
  if (wss && NetDialTLSContext) {
    sr = co_await NetDialTLSContext("tcp", hostPort);
    tlsDone = true;
  } else if (NetDialContext) {
    sr = co_await NetDialContext("tcp", hostPort);
  } else if (NetDial) {
    sr = co_await NetDial("tcp", hostPort);
  } else {
    sr = co_await tcpDial(hostPort);
  }
  if (!sr) {
    res.error = sr.error();
    co_return res;
  }
  std::unique_ptr<http::Stream> stream = std::move(*sr);

  if (wss && !tlsDone) {
    ws::TLSClientConfig cfg = TLSClientConfig.value_or(ws::TLSClientConfig{});
    if (cfg.ServerName.empty()) cfg.ServerName = stripBrackets(hostNoPort);
    a.timeoutText = "tls: handshake: i/o timeout";
    auto ctx = clientContext(cfg);
    // TLS runs directly on the TCP socket taken out of the stream, so a custom dial function used
    // for wss must return a stream that has one. The emptied stream is then dropped.
    asio::ssl::stream<http::tcp::socket> tls(std::move(stream->socket()), *ctx);
    stream.reset();
    SSL* ssl = tls.native_handle();
    // SNI carries DNS names only, so nothing is sent for an IP address.
    if (!isIpAddress(cfg.ServerName)) SSL_set_tlsext_host_name(ssl, cfg.ServerName.c_str());
    if (!cfg.NextProtos.empty()) {
      std::string wire;
      for (const auto& p : cfg.NextProtos) {
        // ALPN puts a one-byte length before each name: "http/1.1" becomes the byte 8 and eight
        // characters. Empty names and names over 255 bytes don't fit that form and are left out.
        if (p.empty() || p.size() > 255) continue;
        wire += static_cast<char>(p.size());
        wire += p;
      }
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
    }
    if (!cfg.InsecureSkipVerify) {
      tls.set_verify_mode(asio::ssl::verify_peer);
      // Chain verification alone would accept a valid certificate issued for another host; this
      // callback ties it to ServerName.
      tls.set_verify_callback(asio::ssl::host_name_verification(cfg.ServerName));
    }
    error_code ec;
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Three messages are possible: the X.509 reason when the verify result holds one, a name
      // mismatch when it holds none but OpenSSL still reports failed verification, and otherwise
      // the plain TLS error.
      long vr = SSL_get_verify_result(ssl);
      std::string msg = vr != X509_V_OK && !cfg.InsecureSkipVerify
                            ? "tls: failed to verify certificate: x509: " + std::string(X509_verify_cert_error_string(vr))
                            : "tls: " + ec.message();
      if (vr == X509_V_OK && !cfg.InsecureSkipVerify && ec.category() == asio::error::get_ssl_category() &&
          ERR_GET_REASON(ec.value()) == SSL_R_CERTIFICATE_VERIFY_FAILED)
        msg = "tls: failed to verify certificate: x509: certificate is not valid for " + cfg.ServerName;
      res.error = dialError(msg, ec);
      co_return res;
    }
    stream = http::makeTlsStream(std::move(tls));
  }

  ConnPtr conn = newConn(std::move(stream), false, ReadBufferSize, WriteBufferSize, WriteBufferPool);
  // Closes the connection and moves res out, so each call must be followed by co_return. The
  // response is included if the head had been read by then.
  auto failWith = [&](ws::Error e) {
    conn->Close();
    res.conn.reset();
    res.response = a.response;
    res.error = std::move(e);
    return std::move(res);
  };
  a.timeoutText = "read tcp " + conn->LocalAddr() + "->" + conn->RemoteAddr() + ": i/o timeout";

  std::string req = "GET " + a.target + " HTTP/1.1\r\nHost: " + a.hostHeader + "\r\n";
  // Stored names have the canonical spelling; the prefix "Sec-Websocket-" is 14 characters long,
  // so "Sec-Websocket-Key" goes out as "Sec-WebSocket-" plus "Key".
  for (const auto& [k, v] : a.header.fields()) {
    // The handshake's own fields in their usual spelling.
    if (k.rfind("Sec-Websocket-", 0) == 0)
      req += "Sec-WebSocket-" + k.substr(14);
    else
      req += k;
    req += ": ";
    // A line break would end the header line early, so each CR or LF in a value becomes a space:
    // "a\r\nb" is sent as "a  b".
    for (char ch : v) req += (ch == '\r' || ch == '\n') ? ' ' : ch;
    req += "\r\n";
  }
  req += "\r\n";
  ws::Error werr;
  std::vector<asio::const_buffer> reqBufs{asio::const_buffer(req.data(), req.size())};
  if (!co_await conn->streamWrite(reqBufs, TimePoint{}, werr))
    co_return failWith(werr);

  // The response is read through the connection's own buffer, so frames that follow it
  // closely stay there for the first read.
  beast_http::response_parser<beast_http::string_body> parser;
  // Makes the parser stop after the head. Bytes behind a 101 response are WebSocket frames and
  // must remain in the connection's buffer.
  parser.eager(false);
  parser.header_limit(static_cast<std::uint32_t>(kMaxResponseHead));
  // With a limit, Beast would fail on a large Content-Length while still parsing the head, and the
  // start of an error body could not be kept.
  parser.body_limit(boost::none);
  // A server that chose another ALPN protocol won't answer in HTTP/1.1, so the first such offer is
  // named in the message. Kind, flags and code of the original error are kept.
  auto readFailed = [&](ws::Error e) {
    if (TLSClientConfig) {
      for (const auto& p : TLSClientConfig->NextProtos) {
        if (p != "http/1.1") {
          e = ws::Error(e.kind(), "websocket: protocol \"" + p + "\" was offered through ALPN but is not supported: " + e.message(),
                        e.timeout(), e.temporary(), e.code());
          break;
        }
      }
    }
    return failWith(std::move(e));
  };
  while (!parser.is_header_done()) {
    error_code ec;
    if (conn->buffered() > 0) {
      std::size_t used = parser.put(asio::buffer(conn->rbuf_.data() + conn->rpos_, conn->buffered()), ec);
      conn->rpos_ += used;
      // Once everything is consumed, both offsets return to the start, so the next read can use
      // the whole buffer.
      if (conn->rpos_ == conn->rend_) conn->rpos_ = conn->rend_ = 0;
      if (ec && ec != beast_http::error::need_more) co_return readFailed(dialError("malformed HTTP response: " + ec.message(), ec));
      if (parser.is_header_done()) break;
      // If the parser took something and bytes remain, they are offered again. If it took nothing,
      // it holds an incomplete piece and needs more from the stream first.
      if (used > 0 && conn->buffered() > 0) continue;
    }
    auto got = co_await conn->readMore(kMaxResponseHead);
    if (!got) co_return readFailed(got.error());
    // Zero bytes mean the stream ended before the head was complete.
    if (*got == 0) co_return readFailed(dialError("unexpected EOF", asio::error::eof));
  }

  auto& msg = parser.get();
  Response resp;
  resp.StatusCode = static_cast<int>(msg.result_int());
  resp.Status = std::to_string(resp.StatusCode) + " " + std::string(msg.reason());
  resp.Proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) resp.Header.add(std::string(f.name_string()), std::string(f.value()));
  // Stored before the checks, so a refused handshake or a later timeout still returns status and
  // headers.
  a.response = resp;

  if (Jar) {
    auto sc = resp.Header.values("Set-Cookie");
    // Cookies are stored whatever the status, so those of a refused handshake count too.
    if (!sc.empty()) Jar->SetCookies(a.httpUrl, sc);
  }

  // All four conditions must hold. The accept value is computed from this dial's key, which shows
  // that the answer belongs to this request.
  if (resp.StatusCode != 101 || !tokenListContainsValue(resp.Header, "Upgrade", "websocket") ||
      !tokenListContainsValue(resp.Header, "Connection", "upgrade") ||
      resp.Header.get("Sec-Websocket-Accept") != computeAcceptKey(a.challengeKey)) {
    // Keep the start of the body for the caller.
    parser.eager(true);
    // Best effort: a parse error, read error or end of stream just ends the loop and keeps what
    // has arrived. A timeout in here returns the response with an empty Body.
    while (!parser.is_done() && parser.get().body().size() < kMaxFailedBody) {
      error_code ec;
      if (conn->buffered() > 0) {
        std::size_t used = parser.put(asio::buffer(conn->rbuf_.data() + conn->rpos_, conn->buffered()), ec);
        conn->rpos_ += used;
        if (conn->rpos_ == conn->rend_) conn->rpos_ = conn->rend_ = 0;
        if (ec && ec != beast_http::error::need_more) break;
        if (used > 0) continue;
      }
      auto got = co_await conn->readMore(kMaxResponseHead);
      if (!got || *got == 0) break;
    }
    std::string body = parser.get().body();
    // One put can pass the limit, for example by delivering 4000 bytes at once; the excess is cut
    // to 1024.
    if (body.size() > kMaxFailedBody) body.resize(kMaxFailedBody);
    // Written to a.response, not resp, because failWith copies from there.
    a.response->Body = std::move(body);
    co_return failWith(ErrBadHandshake);
  }

  // The key "" holds the extension's name. The first permessage-deflate entry decides, and it must
  // carry both parameters: "permessage-deflate; server_no_context_takeover" alone fails the dial.
  for (const auto& ext : parseExtensions(resp.Header)) {
    if (ext.at("") != "permessage-deflate") continue;
    if (!ext.contains("server_no_context_takeover") || !ext.contains("client_no_context_takeover"))
      co_return failWith(errInvalidCompression);
    conn->enableCompression();
    break;
  }
  conn->setSubprotocol(resp.Header.get("Sec-Websocket-Protocol"));
  res.conn = std::move(conn);
  res.response = std::move(resp);
  co_return res;
}

}  // namespace kestrove::ws
