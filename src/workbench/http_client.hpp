#pragma once
// Outgoing HTTP on libcurl. Transfers run on one dedicated thread driving a curl multi
// handle, so that long or endless streams never tie up a thread each (nor the shared
// blocking pool) and connections to a target are reused. The response head and the body
// pieces are handed to the waiting coroutine as they arrive, with back-pressure (a transfer
// pauses while its reader falls behind).
#include <boost/asio.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "http/headers.hpp"

namespace kestrove::workbench {

namespace asio = boost::asio;

// Failed exchanges carry curl's own code (a CURLcode) in this category; a wait ended by the
// caller's cancellation, or a transfer aborted by its owner, carries
// std::errc::operation_canceled (see isCanceled).
const std::error_category& curlCategory();
Error canceledError();
inline bool isCanceled(const Error& e) { return e.code == std::errc::operation_canceled; }

struct ClientRequest {
  std::string method = "GET";  // sent as given; "HEAD" asks for no body
  std::string url;
  // Sent in order. Host, Content-Length, Transfer-Encoding and Trailer are decided by the
  // client itself; an empty value is sent as an empty field.
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body;  // null: no body
  std::chrono::milliseconds timeout{0};     // whole exchange incl. redirects and body; 0: none
  bool verifyTls = true;
  bool followRedirects = true;  // 301, 302, 303, 307, 308 with a Location
  int maxRedirects = 10;
  bool useEnvProxy = true;      // HTTP_PROXY / HTTPS_PROXY / NO_PROXY (loopback never proxied)
};

struct ClientResponse {
  int status = 0;
  std::string proto = "HTTP/1.1";
  http::Headers headers;     // canonical names, in arrival order
  bool uncompressed = false; // gzip was decoded (Content-Encoding/Length removed)
  std::string url;           // the URL that answered (after redirects)
};

class ClientCall {
 public:
  // Starts the transfer at once on the blocking pool; ex is the loop that reads it.
  static std::shared_ptr<ClientCall> start(const asio::any_io_executor& ex, ClientRequest req);
  ~ClientCall();

  // The response head (after redirects), or the error of a failed exchange. A signal on
  // cancel (the caller's client going away, say) ends the wait with canceledError().
  asio::awaitable<Result<ClientResponse>> response(asio::cancellation_slot cancel = {});
  // Appends the next piece of body (at most max bytes) to out: true when it did, false at
  // the end of the body (or after abort()), an error when the transfer failed or the wait
  // was cancelled.
  asio::awaitable<Result<bool>> read(std::string& out, std::size_t max = 32768, asio::cancellation_slot cancel = {});
  // Stops the transfer; reads end.
  void abort();

  struct State;

 private:
  asio::awaitable<bool> waitForNews(asio::cancellation_slot cancel);
  std::shared_ptr<State> s_;
};

// Ends every outgoing transfer and joins the transfer thread; the next call starts a new one.
// The workbench calls it once its loop has stopped, before the loop is destroyed.
void stopHttpClient();

// Whole response in memory (small exchanges).
struct FullResponse {
  ClientResponse head;
  std::string body;
};
asio::awaitable<Result<FullResponse>> fetch(ClientRequest req);

// The proxy the environment names for url ("" for none): HTTPS_PROXY or HTTP_PROXY by scheme
// (upper or lower case), no proxy for loopback hosts.
std::string proxyFromEnvironment(const std::string& url);

}  // namespace kestrove::workbench
