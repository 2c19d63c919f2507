// Opening handshakes: the server's checks and replies, header helpers, and dials against
// the HTTP server (plain and TLS) and against raw peers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "http/cookie.hpp"
#include "http/server.hpp"
#include "http/testing.hpp"
#include "ws/dialer.hpp"
#include "ws/handshake.hpp"
#include "ws/testing.hpp"
#include "ws/upgrader.hpp"

using namespace kestrove;
using namespace kestrove::ws;
using http::runSync;

namespace {

// A request that passes every check of the upgrader, so a test can spoil one thing and know which
// check answers. The token list in Connection and the capitals in Upgrade are deliberate: both
// must be matched as tokens, ignoring case.
std::unique_ptr<http::TestRequest> upgradeRequest() {
  auto t = http::newTestRequest("GET", "/ws");
  auto& h = t->req.header;
  h.set("Host", "example.com");
  // Set apart from the Host header because the origin check is tested against this field.
  t->req.host = "example.com";
  h.set("Connection", "keep-alive, Upgrade");
  h.set("Upgrade", "WebSocket");
  h.set("Sec-WebSocket-Version", "13");
  h.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  return t;
}

// A server on the test's own loop; the handler is the caller's.
struct LocalServer {
  std::shared_ptr<http::Server> server;
  unsigned short port = 0;
  // Port 0 lets the system pick a free port; listen returns the endpoint actually bound, and url()
  // builds on that number.
  LocalServer(asio::io_context& io, http::Handler h) {
    server = std::make_shared<http::Server>(io, std::move(h));
    http::error_code ec;
    port = server->listen("127.0.0.1:0", ec).port();
    server->start();
  }
  std::string url(const std::string& path = "/ws") const { return "ws://127.0.0.1:" + std::to_string(port) + path; }
};

// The cast is unchecked: the executor must belong to an io_context, or the result is undefined.
asio::io_context& loopOf(const asio::any_io_executor& ex) { return static_cast<asio::io_context&>(ex.context()); }

// Echoes messages until the peer goes.
asio::awaitable<void> echo(ConnPtr c) {
  for (;;) {
    auto m = co_await c->ReadMessage();
    if (!m) break;
    if (!co_await c->WriteMessage(m->type, m->data)) break;
  }
  c->Close();
}

}  // namespace

TEST(WsHandshake, UpgradeChecksInOrder) {
  struct Case {
    const char* name;
    // Gets the whole test request, so a case can change the method as well as the headers.
    std::function<void(http::TestRequest&)> edit;
    int status;
    std::string text;
  };
  // The first case also switches the method to POST yet expects the Connection error, which fixes
  // the order of those two checks. The same-origin case shows that scheme and letter case don't
  // matter: it gets past the origin check and fails only at the hijack.
  std::vector<Case> cases = {
      {"no upgrade token in Connection", [](auto& t) { t.req.header.set("Connection", "keep-alive"); t.req.method = "POST"; }, 400,
       "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header"},
      {"no websocket token", [](auto& t) { t.req.header.set("Upgrade", "h2c"); }, 426,
       "websocket: the client is not using the websocket protocol: 'websocket' token not found in 'Upgrade' header"},
      {"POST", [](auto& t) { t.req.method = "POST"; }, 405,
       "websocket: the client is not using the websocket protocol: request method is not GET"},
      {"version 8", [](auto& t) { t.req.header.set("Sec-WebSocket-Version", "8"); }, 400,
       "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"},
      {"foreign origin", [](auto& t) { t.req.header.set("Origin", "http://evil.example"); }, 403,
       "websocket: request origin not allowed by Upgrader.CheckOrigin"},
      {"key of 15 bytes", [](auto& t) { t.req.header.set("Sec-WebSocket-Key", base64Encode(std::string(15, 'k'))); }, 400,
       "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length"},
      {"key of 17 bytes", [](auto& t) { t.req.header.set("Sec-WebSocket-Key", base64Encode(std::string(17, 'k'))); }, 400,
       "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length"},
      {"key not base64", [](auto& t) { t.req.header.set("Sec-WebSocket-Key", "!!!!not-base64!!!!!!!!=="); }, 400,
       "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length"},
      {"no key", [](auto& t) { t.req.header.del("Sec-WebSocket-Key"); }, 400,
       "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length"},
      // Every check passes; the recorder can't hand over a connection.
      {"same origin", [](auto& t) { t.req.header.set("Origin", "https://EXAMPLE.com"); }, 500, "websocket: hijack: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = upgradeRequest();
    c.edit(*t);
    http::ResponseRecorder w;
    Upgrader u;
    auto r = runSync(u.Upgrade(w, t->req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ws::Error::Kind::Handshake);
    // Only the start is compared, because the hijack error goes on with a reason that isn't fixed
    // here.
    EXPECT_EQ(r.error().message().substr(0, c.text.size()), c.text);
    EXPECT_EQ(w.code, c.status);
    // The client gets just the standard status text, for example "Method Not Allowed" for 405; the
    // detailed reason stays in the returned error.
    EXPECT_EQ(w.body, std::string(http::statusText(c.status)) + "\n");
    EXPECT_EQ(w.headers.get("Sec-Websocket-Version"), "13");
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    // A 426 reply has to name the protocol to switch to.
    if (c.status == 426) {
      EXPECT_EQ(w.headers.get("Upgrade"), "websocket");
    }
  }
}

TEST(WsHandshake, ApplicationExtensionsHeaderAndCustomErrorReply) {
  auto t = upgradeRequest();
  http::ResponseRecorder w;
  Upgrader u;
  int seenStatus = 0;
  // Replaces the default reply: the body checked below holds this text alone. The parameter w
  // hides the recorder outside, but the text still ends up there.
  u.Error = [&](http::ResponseWriter& w, http::Request&, int status, const ws::Error& e) -> asio::awaitable<void> {
    seenStatus = status;
    co_await w.write("custom: " + e.message());
  };
  http::Headers reply;
  // Upgrade negotiates extensions itself, so a caller's own header is refused. The mistake is the
  // application's, hence 500 and not 400.
  reply.set("Sec-WebSocket-Extensions", "x-mine");
  auto r = runSync(u.Upgrade(w, t->req, &reply));
  EXPECT_EQ(r.error().message(), "websocket: application specific 'Sec-WebSocket-Extensions' headers are unsupported");
  EXPECT_EQ(seenStatus, 500);
  EXPECT_EQ(w.body, "custom: " + r.error().message());
}

TEST(WsHandshake, HeaderHelpers) {
  // The key and answer pair used as the example in RFC 6455.
  EXPECT_EQ(computeAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto k = generateChallengeKey();
  // 16 bytes in base64 take six groups of four characters, padding included.
  EXPECT_EQ(k.size(), 24u);
  EXPECT_TRUE(isValidChallengeKey(k));
  // Every handshake needs a new random key, so two calls must differ.
  EXPECT_NE(k, generateChallengeKey());
  EXPECT_FALSE(isValidChallengeKey(""));

  // The token has to be a whole list item, compared without case and with spaces and tabs trimmed.
  // Repeated header lines count as one search, and a quoted string is not a token.
  struct TokenCase {
    std::vector<std::string> values;
    std::string token;
    bool want;
  } tokenCases[] = {
      {{"Upgrade"}, "upgrade", true},
      {{"keep-alive, Upgrade"}, "upgrade", true},
      {{"keep-alive", "upgrade"}, "upgrade", true},
      {{" \tUpgrade\t , x"}, "upgrade", true},
      {{"upgrade2"}, "upgrade", false},
      {{"keep-alive; x=1, upgrade"}, "upgrade", false},  // reading stops at the bad item
      {{"\"upgrade\""}, "upgrade", false},
      {{}, "upgrade", false},
  };
  for (const auto& c : tokenCases) {
    http::Headers h;
    for (const auto& v : c.values) h.add("Connection", v);
    EXPECT_EQ(tokenListContainsValue(h, "Connection", c.token), c.want) << (c.values.empty() ? "" : c.values[0]);
  }

  http::Headers eh;
  // The extension's name is stored under the empty key and a parameter without a value maps to an
  // empty string. In the quoted value the backslash is removed, so b becomes q"v.
  eh.add("Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits, x-foo; a=1; b=\"q\\\"v\"");
  // A malformed item drops itself and the rest of its line: "good" survives, "bad" and "lost"
  // don't. Parsing starts afresh on the next line, which is why "last" is still found.
  eh.add("Sec-WebSocket-Extensions", "good, bad;;, lost");
  eh.add("Sec-WebSocket-Extensions", "after; k = \"unterminated");
  eh.add("Sec-WebSocket-Extensions", "last");
  auto exts = parseExtensions(eh);
  std::vector<Extension> want = {
      {{"", "permessage-deflate"}, {"client_max_window_bits", ""}},
      {{"", "x-foo"}, {"a", "1"}, {"b", "q\"v"}},
      {{"", "good"}},
      {{"", "last"}},
  };
  EXPECT_EQ(exts, want);

  auto t = http::newTestRequest("GET", "/");
  EXPECT_TRUE(Subprotocols(t->req).empty());
  t->req.header.set("Sec-WebSocket-Protocol", "  chat, superchat ,v2 ");
  // The client's order must be kept, since it expresses preference.
  EXPECT_EQ(Subprotocols(t->req), (std::vector<std::string>{"chat", "superchat", "v2"}));

  // A null origin means that no header is sent, which is accepted. Otherwise host and port have to
  // equal the request's host, ignoring case and scheme; the port counts, so a.example:8080 doesn't
  // match a.example. An origin that can't be parsed, like the one with an open bracket, is
  // refused.
  struct OriginCase {
    const char* origin;
    const char* host;
    bool want;
  } origins[] = {
      {nullptr, "a.example", true},
      {"http://a.example", "a.example", true},
      {"https://A.Example:8080", "a.example:8080", true},
      {"http://a.example:8080", "a.example", false},
      {"http://b.example", "a.example", false},
      {"http://[::1", "a.example", false},
  };
  for (const auto& o : origins) {
    auto r = http::newTestRequest("GET", "/");
    if (o.origin) r->req.header.set("Origin", o.origin);
    r->req.host = o.host;
    EXPECT_EQ(checkSameOrigin(r->req), o.want) << (o.origin ? o.origin : "(none)");
  }

  // The first result is the address to dial, with 443 added for wss and https and 80 for ws when
  // no port is given. The second drops the port. IPv6 brackets stay in both, and the colons inside
  // them must not be taken for a port separator.
  struct HostCase {
    const char* scheme;
    const char* host;
    std::string hostPort, noPort;
  } hosts[] = {
      {"ws", "example.com", "example.com:80", "example.com"},
      {"wss", "example.com", "example.com:443", "example.com"},
      {"https", "example.com", "example.com:443", "example.com"},
      {"wss", "example.com:8443", "example.com:8443", "example.com"},
      {"ws", "[::1]", "[::1]:80", "[::1]"},
      {"ws", "[::1]:9000", "[::1]:9000", "[::1]"},
  };
  for (const auto& h : hosts) EXPECT_EQ(hostPortNoPort(h.scheme, h.host), std::pair(h.hostPort, h.noPort)) << h.host;
}

TEST(WsHandshake, DialAndUpgradeOverTheHttpServer) {
  runSync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Written by the handler, which runs on the same loop as this coroutine, and read below after
    // the point where each is known to be set.
    std::string seenProtocol, seenCookie;
    LocalServer srv(loopOf(ex), [&](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      seenCookie = r.header.get("Cookie");
      Upgrader u;
      // The server lists v2 first and the client v1. The expected result is v1, so the client's
      // order decides.
      u.Subprotocols = {"v2", "v1"};
      u.EnableCompression = true;
      http::Headers reply;
      // Tries to smuggle in a second header line. The carriage return and the line feed each turn
      // into a space, hence the two spaces in the value expected below.
      reply.set("X-Multi", "line1\r\nInjected: yes");
      reply.add("Set-Cookie", "session=abc; Path=/");
      // Has no effect while the upgrader has a Subprotocols list of its own.
      reply.set("Sec-WebSocket-Protocol", "ignored-with-subprotocols");
      auto c = co_await u.Upgrade(w, r, &reply);
      if (!c) co_return;
      seenProtocol = (*c)->Subprotocol();
      co_await echo(*c);
    });
    struct Jar : CookieJar {
      std::vector<std::string> asked, stored;
      // Returns the same two cookies for any URL, so the Cookie header the server sees is
      // predictable.
      std::vector<std::pair<std::string, std::string>> Cookies(const std::string& url) override {
        asked.push_back(url);
        return {{"a", "1"}, {"b", "2"}};
      }
      void SetCookies(const std::string& url, const std::vector<std::string>& setCookie) override {
        // Puts the URL and then its cookie lines into one flat list, so the expected value starts
        // with the URL.
        stored.push_back(url);
        stored.insert(stored.end(), setCookie.begin(), setCookie.end());
      }
    };
    auto jar = std::make_shared<Jar>();
    Dialer d;
    d.Subprotocols = {"v1", "v2"};
    d.EnableCompression = true;
    d.Jar = jar;
    http::Headers hdr;
    hdr.add("X-Extra", "yes");
    auto res = co_await d.DialContext(srv.url("/ws?x=1"), hdr);
    EXPECT_TRUE(res) << (res.error ? res.error->message() : "");
    // The checks below dereference the response and the connection, so a failed dial has to stop
    // here.
    if (!res) co_return;
    EXPECT_EQ(res.response->StatusCode, 101);
    EXPECT_EQ(res.response->Header.get("X-Multi"), "line1  Injected: yes");
    EXPECT_FALSE(res.response->Header.has("Injected"));
    EXPECT_EQ(res.response->Header.get("Sec-Websocket-Extensions"),
              "permessage-deflate; server_no_context_takeover; client_no_context_takeover");
    EXPECT_EQ(res.conn->Subprotocol(), "v1");
    EXPECT_TRUE(res.conn->compressionNegotiated());
    // The jar sees the URL with the http scheme.
    EXPECT_EQ(seenCookie, "a=1; b=2");
    EXPECT_EQ(jar->asked, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(srv.port) + "/ws?x=1"});
    EXPECT_EQ(jar->stored, (std::vector<std::string>{jar->asked[0], "session=abc; Path=/"}));
    // The empty message must come back as a message and not as an end of stream; the 200000-byte
    // one is far larger than a single 4096-byte client fragment.
    for (std::string m : {std::string("hello"), std::string(), std::string(200000, 'z')}) {
      EXPECT_TRUE(co_await res.conn->WriteMessage(TextMessage, m));
      auto got = co_await res.conn->ReadMessage();
      EXPECT_TRUE(got && got->data == m);
    }
    // Checked only after the echoes: the handler sets it once Upgrade has returned, which may be
    // later than the end of the client's dial. An echoed message proves that the handler got past
    // that line.
    EXPECT_EQ(seenProtocol, "v1");
    res.conn->Close();
    srv.server->close();
  }());
}

TEST(WsHandshake, ProxyFromEnvironment) {
  // A null pointer leaves the variable unset, and an empty result means a direct connection.
  // HTTP_PROXY does not serve https URLs, and loopback hosts are never proxied in these cases. A
  // NO_PROXY name covers its subdomains too, so example.com also exempts api.example.com; the list
  // is split at commas with spaces ignored, and a star exempts every host.
  struct Case {
    const char* http;
    const char* https;
    const char* noProxy;
    const char* url;
    std::string want;
  } cases[] = {
      {"http://p:3128", nullptr, nullptr, "http://example.com/", "http://p:3128"},
      {"http://p:3128", nullptr, nullptr, "https://example.com/", ""},
      {nullptr, "http://s:3129", nullptr, "https://example.com/", "http://s:3129"},
      {"http://p:3128", nullptr, nullptr, "http://127.0.0.1:8080/", ""},
      {"http://p:3128", nullptr, nullptr, "http://localhost/", ""},
      {"http://p:3128", nullptr, "example.com", "http://api.example.com/", ""},
      {"http://p:3128", nullptr, ".other.org, example.com", "http://example.com/", ""},
      {"http://p:3128", nullptr, "other.org", "http://example.com/", "http://p:3128"},
      {"http://p:3128", nullptr, "*", "http://example.com/", ""},
  };
  for (const auto& c : cases) {
    // Clears both spellings first, so that neither the machine's own settings nor the previous
    // case can decide the result.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(v);
    if (c.http) ::setenv("HTTP_PROXY", c.http, 1);
    if (c.https) ::setenv("HTTPS_PROXY", c.https, 1);
    if (c.noProxy) ::setenv("NO_PROXY", c.noProxy, 1);
    auto r = ProxyFromEnvironment(c.url);
    // Having no proxy is a success with an empty string, not an error.
    EXPECT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.url << " " << (c.noProxy ? c.noProxy : "");
  }
  // The cases set only the upper-case names, so removing these three keeps the last one from
  // reaching later tests in the process.
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"}) ::unsetenv(v);
  EXPECT_EQ(DefaultDialer.HandshakeTimeout, std::chrono::seconds(45));
  EXPECT_TRUE(bool(DefaultDialer.Proxy));
}

TEST(WsHandshake, DialFailures) {
  runSync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Answers every request as an ordinary page and never upgrades.
    LocalServer srv(loopOf(ex), [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      w.header().set("Content-Type", "text/plain");
      w.header().set("X-Why", "not here");
      // Longer than the part of the body a failed dial keeps, so that the cut at 1024 bytes can be
      // seen.
      co_await w.write(std::string(3000, 'b'));
    });
    Dialer d;
    // URLs.
    for (std::string bad : {"http://127.0.0.1/", "ws://user@127.0.0.1/", "ftp://x/"}) {
      auto r = co_await d.DialContext(bad);
      EXPECT_EQ(r.error, errMalformedURL) << bad;
      EXPECT_FALSE(r.response);
    }
    // The handshake's own headers can't be supplied by the caller.
    for (std::string name : {"Sec-Websocket-Key", "Upgrade", "connection", "Sec-WebSocket-Version", "Sec-WebSocket-Extensions"}) {
      http::Headers h;
      h.add(name, "x");
      auto r = co_await d.DialContext(srv.url(), h);
      EXPECT_TRUE(r.error);
      // Names match in any spelling, and the message shows the canonical one: "connection" is
      // reported as "Connection".
      EXPECT_EQ(r.error->message(), "websocket: duplicate header not allowed: " + http::Headers::canonical(name));
    }
    Dialer withProto;
    // With this list set the dialer writes the protocol header itself, so the same header from the
    // caller is a duplicate.
    withProto.Subprotocols = {"a"};
    http::Headers ph;
    ph.add("Sec-WebSocket-Protocol", "b");
    auto dup = co_await withProto.DialContext(srv.url(), ph);
    EXPECT_EQ(dup.error->message(), "websocket: duplicate header not allowed: Sec-Websocket-Protocol");

    // A plain HTTP answer: bad handshake, with the response and its first 1024 body bytes.
    auto r = co_await d.DialContext(srv.url());
    // The error comes together with the response, so the caller can see why the server declined,
    // but without a connection.
    EXPECT_EQ(r.error, ErrBadHandshake);
    EXPECT_TRUE(r.response);
    if (r.response) {
      EXPECT_EQ(r.response->StatusCode, 200);
      EXPECT_EQ(r.response->Header.get("X-Why"), "not here");
      EXPECT_EQ(r.response->Body, std::string(1024, 'b'));
    }
    EXPECT_FALSE(r.conn);

    // Ports from the URL, seen by the dial hook.
    std::vector<std::string> addresses;
    Dialer hook;
    // Records the address and then fails on purpose, so no name is looked up and no connection is
    // opened. The error must reach the caller with its text unchanged.
    hook.NetDialContext = [&](std::string net, std::string addr) -> asio::awaitable<StreamResult> {
      addresses.push_back(net + " " + addr);
      co_return fail(ws::Error(ws::Error::Kind::Other, "stop here"));
    };
    for (std::string u : {"ws://example.com/a", "wss://example.com/a", "wss://example.com:8443/", "ws://[::1]/"}) {
      auto hr = co_await hook.DialContext(u);
      EXPECT_EQ(hr.error->message(), "stop here");
    }
    // The port comes from the scheme unless the URL names one, and the IPv6 host keeps its
    // brackets.
    EXPECT_EQ(addresses, (std::vector<std::string>{"tcp example.com:80", "tcp example.com:443", "tcp example.com:8443", "tcp [::1]:80"}));

    // A proxy named for the URL makes the dial fail.
    Dialer proxied;
    // The .invalid domain is reserved and never resolves. The dial has to report the proxy as
    // unsupported; going direct would bypass what the caller configured, and the server at this
    // URL is reachable.
    proxied.Proxy = [](const std::string&) -> ws::Result<std::string> { return std::string("http://proxy.invalid:3128"); };
    auto pr = co_await proxied.DialContext(srv.url());
    EXPECT_TRUE(pr.error);
    EXPECT_NE(pr.error->message().find("not supported"), std::string::npos);
    srv.server->close();
  }());
}

TEST(WsHandshake, DialAgainstRawPeers) {
  runSync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The acceptor listens as soon as it is built, so a dial that arrives before async_accept
    // waits in the system's queue.
    http::tcp::acceptor acc(ex, http::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string url = "ws://127.0.0.1:" + std::to_string(acc.local_endpoint().port()) + "/";

    // Answers the handshake with the given extension line, then a text frame in the same write.
    auto peer = [&](std::string extLine) -> asio::awaitable<void> {
      auto s = co_await acc.async_accept(asio::use_awaitable);
      asio::streambuf buf;
      co_await asio::async_read_until(s, buf, "\r\n\r\n", asio::use_awaitable);
      std::string req(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      auto at = req.find("Sec-WebSocket-Key: ");  // the usual spelling is kept on the wire
      // 19 is the length of "Sec-WebSocket-Key: ", and the key is 24 characters long.
      std::string key = req.substr(at + 19, 24);
      std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                         computeAcceptKey(key) + "\r\n" + extLine + "\r\n" + wstest::frame(0x81, "early", false);
      co_await asio::async_write(s, asio::buffer(resp), asio::use_awaitable);
      // The socket closes when this coroutine ends, so the pause gives the client time to finish
      // with the connection.
      asio::steady_timer t(ex, std::chrono::milliseconds(200));
      co_await t.async_wait(asio::use_awaitable);
    };

    Dialer d;
    std::string noExt;
    // Started before the dial, because this coroutine is suspended inside DialContext while the
    // peer has to answer.
    asio::co_spawn(ex, peer(noExt), asio::detached);
    auto ok = co_await d.DialContext(url);
    EXPECT_TRUE(ok);
    if (ok) {
      // The frame that came with the response is not lost.
      auto m = co_await ok.conn->ReadMessage();
      EXPECT_TRUE(m && m->data == "early");
      EXPECT_FALSE(ok.conn->compressionNegotiated());
    }

    // Only one of the two no-context-takeover parameters. The client needs both and fails the dial
    // rather than go on with half an agreement.
    std::string halfExt = "Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n";
    asio::co_spawn(ex, peer(halfExt), asio::detached);
    auto bad = co_await d.DialContext(url);
    EXPECT_EQ(bad.error, errInvalidCompression);

    // Compression the client did not ask for is still taken when both parameters are there.
    std::string fullExt = "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover; server_no_context_takeover\r\n";
    asio::co_spawn(ex, peer(fullExt), asio::detached);
    auto unasked = co_await d.DialContext(url);
    EXPECT_TRUE(unasked && unasked.conn->compressionNegotiated());

    // A peer that accepts and never answers: the handshake limit ends the dial.
    Dialer slow;
    slow.HandshakeTimeout = std::chrono::milliseconds(200);
    // Keeps the socket open for two seconds, so that a closed connection can't be what ends the
    // dial.
    auto silent = [&]() -> asio::awaitable<void> {
      auto s = co_await acc.async_accept(asio::use_awaitable);
      asio::steady_timer t(ex, std::chrono::seconds(2));
      co_await t.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(ex, silent(), asio::detached);
    auto t0 = Clock::now();
    auto to = co_await slow.DialContext(url);
    EXPECT_TRUE(to.error);
    if (to.error) {
      EXPECT_TRUE(to.error->timeout());
      EXPECT_NE(to.error->message().find("i/o timeout"), std::string::npos) << to.error->message();
    }
    // Well above the 200 ms limit but below the peer's two seconds, so passing means that the
    // timer ended the dial.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  }());
}

TEST(WsHandshake, SecureDialVerifiesTheCertificate) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time from sharing key files.
  fs::path dir = fs::temp_directory_path() / ("ws-tls-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // Makes a self-signed certificate for localhost and 127.0.0.1. With -nodes the key has no
  // passphrase, so the server can load it without a prompt. The test needs the openssl tool on the
  // path.
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                    key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(cert);
  // The empty braces make the end-of-stream iterator, so this reads the whole file.
  std::string pem((std::istreambuf_iterator<char>(in)), {});

  runSync([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = std::make_shared<http::Server>(loopOf(ex), [](http::ResponseWriter& w, http::Request& r) -> asio::awaitable<void> {
      Upgrader u;
      auto c = co_await u.Upgrade(w, r);
      if (c) co_await echo(*c);
    });
    http::error_code ec;
    auto port = server->listenTls("127.0.0.1:0", cert, key, ec).port();
    EXPECT_FALSE(ec);
    server->start();
    // Uses the name and not the address, because the host in the URL is what the certificate is
    // checked against; localhost is among its names.
    std::string url = "wss://localhost:" + std::to_string(port) + "/";

    Dialer trusting;
    // A self-signed certificate is its own root, so giving it as RootCAs lets verification succeed
    // while it stays switched on.
    trusting.TLSClientConfig = TLSClientConfig{.InsecureSkipVerify = false, .ServerName = "", .NextProtos = {}, .RootCAs = pem};
    auto ok = co_await trusting.DialContext(url);
    EXPECT_TRUE(ok) << (ok.error ? ok.error->message() : "");
    if (ok) {
      // More than one TLS record can carry (16384 bytes), so both directions have to join several
      // records.
      EXPECT_TRUE(co_await ok.conn->WriteMessage(BinaryMessage, std::string(100000, 'x')));
      auto m = co_await ok.conn->ReadMessage();
      EXPECT_TRUE(m && m->data.size() == 100000);
      ok.conn->Close();
    }

    // With the default settings nothing vouches for the certificate, so the dial must fail.
    Dialer strict;
    auto refused = co_await strict.DialContext(url);
    EXPECT_TRUE(refused.error);
    if (refused.error) {
      // rfind with position 0 only matches at the start, so this is a prefix test; the reason
      // after it may vary.
      EXPECT_EQ(refused.error->message().rfind("tls: failed to verify certificate", 0), 0u) << refused.error->message();
    }

    // The name checked is the URL's host unless one is configured.
    Dialer wrongName;
    // The root is the right one, so only the name can fail: other.example is not in the
    // certificate.
    wrongName.TLSClientConfig = TLSClientConfig{.InsecureSkipVerify = false, .ServerName = "other.example", .NextProtos = {}, .RootCAs = pem};
    auto mismatch = co_await wrongName.DialContext(url);
    EXPECT_TRUE(mismatch.error);

    Dialer insecure;
    // No root is given here either, yet the dial succeeds where the strict one failed, so the flag
    // alone makes the difference.
    insecure.TLSClientConfig = TLSClientConfig{.InsecureSkipVerify = true, .ServerName = "", .NextProtos = {}, .RootCAs = ""};
    auto any = co_await insecure.DialContext(url);
    EXPECT_TRUE(any) << (any.error ? any.error->message() : "");
    if (any) any.conn->Close();
    server->close();
  }());
  // Runs after runSync has returned, when the server no longer needs its certificate and key
  // files.
  fs::remove_all(dir);
}
