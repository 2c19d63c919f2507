#pragma once
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/headers.hpp"
#include "http/stream.hpp"
#include "ws/conn.hpp"

namespace kestrove::ws {

// TLS settings for wss.
struct TLSClientConfig {
  // Off: the certificate chain and the server name are not checked.
  bool InsecureSkipVerify = false;
  // Name sent (SNI) and verified; empty: the URL's host.
  std::string ServerName;
  // ALPN protocols to offer; only "http/1.1" makes sense for a WebSocket handshake.
  std::vector<std::string> NextProtos;
  // PEM certificates to trust instead of the system store.
  std::string RootCAs;
};

// Sent and received cookies of a dial.
class CookieJar {
 public:
  virtual ~CookieJar() = default;
  // "name=value" pairs to send to url.
  virtual std::vector<std::pair<std::string, std::string>> Cookies(const std::string& url) = 0;
  // The Set-Cookie values of a handshake response from url.
  virtual void SetCookies(const std::string& url, const std::vector<std::string>& setCookie) = 0;
};

// The HTTP response to an opening handshake.
struct Response {
  int StatusCode = 0;
  std::string Status;  // "101 Switching Protocols"
  std::string Proto = "HTTP/1.1";
  http::Headers Header;
  // On a failed handshake, up to 1024 bytes of the body; empty otherwise.
  std::string Body;
};

struct DialResult {
  ConnPtr conn;
  std::optional<Response> response;  // also set on a failed handshake when one was read
  std::optional<Error> error;
  explicit operator bool() const { return !error; }
};

using StreamResult = Result<std::unique_ptr<http::Stream>>;
using DialFunc = std::function<asio::awaitable<StreamResult>(std::string network, std::string address)>;

// Opens client connections to ws and wss URLs. The dial runs under the calling
// coroutine's cancellation, so racing it against a timer or cancelling the caller ends it.
struct Dialer {
  DialFunc NetDial;
  DialFunc NetDialContext;     // preferred over NetDial
  DialFunc NetDialTLSContext;  // for wss: connects and runs the TLS handshake itself
  // Names a proxy URL for the request URL (http or https); an empty result: none.
  std::function<Result<std::string>(const std::string& url)> Proxy;
  std::optional<ws::TLSClientConfig> TLSClientConfig;
  // When above zero, bounds dialing plus the whole handshake.
  std::chrono::milliseconds HandshakeTimeout{0};
  std::size_t ReadBufferSize = 0, WriteBufferSize = 0;
  BufferPool* WriteBufferPool = nullptr;
  std::vector<std::string> Subprotocols;
  bool EnableCompression = false;
  std::shared_ptr<CookieJar> Jar;

  asio::awaitable<DialResult> DialContext(const std::string& urlStr, const http::Headers& requestHeader = {}) const;

 private:
  struct Attempt;
  asio::awaitable<DialResult> dial(Attempt& a) const;
};

// The proxy named by HTTP_PROXY / HTTPS_PROXY (or lower case), honouring NO_PROXY; never
// for loopback hosts.
Result<std::string> ProxyFromEnvironment(const std::string& url);

// Proxy from the environment and a 45-second handshake limit.
extern const Dialer DefaultDialer;

// With no dialer, DefaultDialer is used.
asio::awaitable<DialResult> DialContext(const Dialer* d, const std::string& urlStr, const http::Headers& requestHeader = {});

}  // namespace kestrove::ws
