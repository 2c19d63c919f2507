#include "agent/health_check.hpp"

#include <algorithm>
#include <memory>

namespace kestrove::agent {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

asio::awaitable<Result<int>> probeOnce(const HttpUrl& url, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Shared with the watchdog, whose handler may run after this frame is gone.
  struct Io {
    explicit Io(const asio::any_io_executor& e) : resolver(e), sock(e) {}
    tcp::resolver resolver;
    tcp::socket sock;
    bool expired = false;
  };
  auto io = std::make_shared<Io>(ex);
  auto& resolver = io->resolver;
  auto& sock = io->sock;
  asio::steady_timer watchdog(ex, deadline);
  watchdog.async_wait([io](const boost::system::error_code& ec) {
    if (ec) return;
    io->expired = true;
    io->resolver.cancel();
    boost::system::error_code ignored;
    io->sock.close(ignored);
  });
  bool* expired = &io->expired;
  auto timedOut = [&]() -> Result<int> { return fail("no answer in time"); };
  boost::system::error_code ec;
  auto endpoints = co_await resolver.async_resolve(url.host, url.port, asio::redirect_error(asio::use_awaitable, ec));
  if (*expired) co_return timedOut();
  if (ec) co_return fail("resolve " + url.host + ": " + ec.message());
  co_await asio::async_connect(sock, endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (*expired) co_return timedOut();
  if (ec) co_return fail("connect " + url.host + ":" + url.port + ": " + ec.message());
  std::string hostHeader = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != "80") hostHeader += ":" + url.port;
  std::string req = "GET " + url.target + " HTTP/1.1\r\nHost: " + hostHeader +
                    "\r\nUser-Agent: kestrove-health-check\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(sock, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
  if (*expired) co_return timedOut();
  if (ec) co_return fail("write: " + ec.message());
  std::string head;
  auto buf = asio::dynamic_buffer(head, 8192);
  co_await asio::async_read_until(sock, buf, "\r\n", asio::redirect_error(asio::use_awaitable, ec));
  if (*expired) co_return timedOut();
  if (ec && head.find("\r\n") == std::string::npos) co_return fail("read: " + ec.message());
  // "HTTP/1.1 200 OK"
  if (head.size() < 12 || !head.starts_with("HTTP/1.") || head[8] != ' ') co_return fail("not an HTTP answer");
  int status = 0;
  for (int i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') co_return fail("not an HTTP answer");
    status = status * 10 + (head[i] - '0');
  }
  co_return status;
}

asio::awaitable<Result<void>> runHealthCheck(const HealthCheck& check, const std::vector<std::string>& allowedHosts) {
  auto url = parseHttpUrl(check.url);
  if (!url) co_return fail("健康检查失败: " + url.error().text);
  if (!healthHostAllowed(url->host, allowedHosts))
    co_return fail("健康检查失败: 主机 " + url->host + " 既不是本机也不在 healthCheckHosts 中");
  auto ex = co_await asio::this_coro::executor;
  auto deadline = Clock::now() + std::chrono::seconds(check.timeoutSeconds);
  std::string last;
  int attempts = 0;
  for (;;) {
    ++attempts;
    // One attempt may take what is left, but at most 10 s, so that a hung peer leaves room to retry.
    auto attemptEnd = std::min(deadline, Clock::now() + std::chrono::seconds(10));
    auto st = co_await probeOnce(*url, attemptEnd);
    if (st && *st == check.expectStatus) co_return Result<void>{};
    last = st ? "状态 " + std::to_string(*st) : st.error().text;
    auto next = Clock::now() + std::chrono::milliseconds(check.intervalMs);
    if (next >= deadline) break;
    asio::steady_timer t(ex, next);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return fail("健康检查失败: " + check.url + " 在 " + std::to_string(check.timeoutSeconds) + " 秒内没有返回 " +
                 std::to_string(check.expectStatus) + " (共 " + std::to_string(attempts) + " 次, 最后一次: " + last + ")");
}

}  // namespace kestrove::agent
