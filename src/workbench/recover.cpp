#include <boost/system/system_error.hpp>
#include <ctime>
#include <exception>
#include <memory>

#include "core/offload.hpp"
#include "core/stack_trace.hpp"
#include "http/cookie.hpp"
#include "http/reply.hpp"
#include "http/request_dump.hpp"
#include "workbench/handlers.hpp"
#include "workbench/logger.hpp"

namespace kestrove::workbench {

namespace {

// A write to a client that has gone away: nothing to answer and nothing worth a stack.
bool clientGone(const std::error_code& ec) {
  return ec == std::errc::broken_pipe || ec == std::errc::connection_reset;
}
bool clientGone(const boost::system::error_code& ec) {
  return ec == boost::system::errc::broken_pipe || ec == boost::system::errc::connection_reset;
}

struct Failure {
  std::string text;
  bool disconnect = false;
};

Failure describe(const std::exception_ptr& ep) {
  Failure f;
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    f.text = e.what();
    f.disconnect = clientGone(e.code());
  } catch (const std::system_error& e) {
    f.text = e.what();
    f.disconnect = clientGone(e.code());
  } catch (const std::exception& e) {
    f.text = e.what();
  } catch (const std::string& s) {
    f.text = s;
  } catch (const char* s) {
    f.text = s ? s : "";
  } catch (...) {
    f.text = "unknown failure";
  }
  return f;
}

std::string localTimeNoFraction() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return std::string(buf, n);
}

bool isAuthorityConnect(const http::Request& r) { return r.method == "CONNECT" && r.path.empty() && r.rawPath.empty(); }

asio::awaitable<void> serveRecovered(std::shared_ptr<const http::Handler> next, http::ResponseWriter& w,
                                     http::Request& r) {
  std::exception_ptr ep;
  std::vector<void*> frames;
  try {
    if (isAuthorityConnect(r)) {
      logger().info("HTTP CONNECT PROXY");
      co_await handleConnect(w, r);
    } else {
      co_await (*next)(w, r);
    }
  } catch (...) {
    ep = std::current_exception();
    frames = currentExceptionStack();
  }
  if (!ep) co_return;

  Failure f = describe(ep);
  std::string dump = http::dumpRequest(r, {.framingAsRead = true});
  if (f.disconnect) {
    logger().error("disconnect_panic", {{"err", f.text}, {"headers", dump}});
    co_return;
  }
  std::string stack;
  // Reads debug information and source files: off the loop. (The lambda only refers to the
  // frame's vector; a capture by copy inside the co_await expression is destroyed twice by
  // g++ 12.)
  if (!frames.empty()) {
    const std::vector<void*>& fr = frames;
    stack = co_await offload([&fr] { return formatStack(fr); });
  }
  logger().error("panic_recover",
                 {{"time", localTimeNoFraction()}, {"headers", dump}, {"err", f.text}, {"stack", stack}});
  if (w.hijacked() || w.headersSent()) co_return;
  if (!w.header().get("Content-Length").empty()) co_return;
  co_await http::error(w, "Internal Server Error", 500);
}

}  // namespace

http::Handler recoverMiddleware(http::Handler next) {
  auto shared = std::make_shared<const http::Handler>(std::move(next));
  // Each call hands the coroutine its own copy of the shared pointer, so next stays alive until
  // that request has ended.
  return [shared](http::ResponseWriter& w, http::Request& r) { return serveRecovered(shared, w, r); };
}

}  // namespace kestrove::workbench
