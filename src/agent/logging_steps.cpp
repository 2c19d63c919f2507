#include "agent/logging_steps.hpp"

#include <chrono>

#include "agent/log.hpp"
#include "http/request_dump.hpp"
#include "core/offload.hpp"
#include "core/stack_trace.hpp"

namespace kestrove::agent {

HandlerFunc RequestLogStep(std::shared_ptr<log::Logger> lg) {
  // The logger is chosen once, when the step is built, and the step then keeps it alive.
  if (!lg) lg = EnsureLogger();
  return [lg](Context& c) -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    // Copied before the later steps run, so the log shows the path as it arrived.
    std::string path = c.request.pathWithQuery();
    co_await c.Next();
    auto latency = std::chrono::steady_clock::now() - start;
    std::string errors = c.Errors().empty() ? std::string() : formatErrors(c.Errors());
    lg->info("HTTP请求", {log::Int("status", c.writer.status()), log::String("method", c.request.method),
                        log::String("path", path), log::String("ip", c.ClientIP()),
                        log::Duration("latency", std::chrono::duration_cast<std::chrono::nanoseconds>(latency)),
                        log::String("error", errors)});
  };
}

HandlerFunc RecoveryStep(bool stack, std::shared_ptr<log::Logger> lg) {
  if (!lg) lg = EnsureLogger();
  return [lg, stack](Context& c) -> asio::awaitable<void> {
    std::exception_ptr ep;
    std::vector<void*> frames;
    try {
      co_await c.Next();
    } catch (...) {
      ep = std::current_exception();
      if (stack) {
        frames = currentExceptionStack();
        // Thrown where the runtime hook could not see it (another thread): show where it
        // was caught instead.
        if (frames.empty()) frames = captureStack(0);
      }
    }
    if (!ep) co_return;
    std::string error = failureText(ep);
    std::string request = http::dumpRequest(c.request);
    if (isBrokenConnection(ep)) {
      lg->warn("连接关闭错误", {log::String("error", error), log::String("request", request)});
      c.Error(error);
      c.Abort();
      co_return;
    }
    if (stack) {
      std::string text = co_await offload([&frames] { return formatStack(frames); });
      lg->error("服务器内部错误",
                {log::String("error", error), log::String("request", request), log::String("stack", text)});
    } else {
      lg->error("服务器内部错误", {log::String("error", error), log::String("request", request)});
    }
    c.AbortWithStatus(500);
  };
}

}  // namespace kestrove::agent
