// Reading a TCP stream: a read that comes up short lets the next one wait for readiness
// instead of trying the socket at once. These tests check that no byte and no end of stream
// is missed whatever the timing of the writer and of the reader's pauses.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>
#include <string>
#include <thread>

#include "http/stream.hpp"
#include "http/testing.hpp"

using namespace kestrove;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using http::runSync;

namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A connected pair of loopback sockets: the accepted end first.
asio::awaitable<std::pair<http::tcp::socket, http::tcp::socket>> tcpPair() {
  auto ex = co_await asio::this_coro::executor;
  http::tcp::acceptor acc(ex, http::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  http::tcp::socket client(ex);
  co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
  auto server = co_await acc.async_accept(asio::use_awaitable);
  co_return std::pair{std::move(server), std::move(client)};
}

// Fails the test instead of hanging when a read waits for an event that never comes.
asio::awaitable<void> deadline(std::chrono::seconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  ADD_FAILURE() << "a read waited past the deadline";
}

}  // namespace

TEST(TcpStream, ReadsEveryByteWhateverTheTimingOfWriterAndReader) {
  // A writer thread sends pieces of random sizes with random pauses; the reader reads into
  // buffers of random sizes (short reads and full ones) and pauses now and then, so bytes
  // arrive while a read waits, between reads and right after a short read.
  const std::string all = pattern(std::size_t{3} << 20);
  for (unsigned seed : {1U, 2U, 3U}) {
    SCOPED_TRACE(seed);
    std::string got;
    runSync([&]() -> asio::awaitable<void> {
      auto sockets = co_await tcpPair();
      auto stream = http::makeTcpStream(std::move(sockets.first));
      auto& b = sockets.second;
      int fd = ::dup(b.native_handle());
      b.close();
      std::thread writer([fd, &all, seed] {
        std::mt19937 rng(seed);
        std::size_t at = 0;
        while (at < all.size()) {
          std::size_t n = std::min<std::size_t>(all.size() - at, 1 + rng() % 9000);
          ssize_t w = ::send(fd, all.data() + at, n, MSG_NOSIGNAL);
          if (w <= 0) break;
          at += static_cast<std::size_t>(w);
          if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
        }
        ::shutdown(fd, SHUT_WR);
      });
      auto reader = [&]() -> asio::awaitable<void> {
        std::mt19937 rng(seed * 977);
        asio::steady_timer pause(co_await asio::this_coro::executor);
        std::string buf(65536, '\0');
        for (;;) {
          http::error_code ec;
          std::size_t want = 1 + rng() % buf.size();
          auto n = co_await stream->readSome(asio::buffer(buf.data(), want), ec);
          got.append(buf.data(), n);
          if (ec) {
            EXPECT_EQ(ec, asio::error::eof);
            break;
          }
          if (rng() % 8 == 0) {
            pause.expires_after(std::chrono::microseconds(rng() % 500));
            co_await pause.async_wait(asio::use_awaitable);
          }
        }
      };
      co_await (reader() || deadline(20s));
      writer.join();
      ::close(fd);
    }());
    ASSERT_EQ(got.size(), all.size());
    EXPECT_TRUE(got == all);
  }
}

TEST(TcpStream, EndOfStreamRightBehindTheLastBytesIsSeen) {
  // The peer's last bytes and its close arrive together while a read waits, together before
  // the read starts (their readiness event already taken by the loop), or apart. Each time
  // the read after the bytes ends with eof instead of waiting for an event that has passed.
  enum class When { WhileReadWaits, BeforeRead, Apart };
  for (When when : {When::WhileReadWaits, When::BeforeRead, When::Apart}) {
    SCOPED_TRACE(static_cast<int>(when));
    runSync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto sockets = co_await tcpPair();
      auto stream = http::makeTcpStream(std::move(sockets.first));
      auto& b = sockets.second;
      auto sendAndClose = [&b, when]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        if (when == When::WhileReadWaits) co_await t.async_wait(asio::use_awaitable);
        co_await asio::async_write(b, asio::buffer(std::string_view("last words")), asio::use_awaitable);
        if (when != When::Apart) b.shutdown(http::tcp::socket::shutdown_send);
      };
      if (when == When::WhileReadWaits) {
        asio::co_spawn(ex, sendAndClose(), asio::detached);
      } else {
        co_await sendAndClose();
        asio::steady_timer settle(ex, 20ms);  // the loop takes the readiness event meanwhile
        co_await settle.async_wait(asio::use_awaitable);
      }
      auto reader = [&]() -> asio::awaitable<void> {
        std::string buf(4096, '\0');
        http::error_code ec;
        auto n = co_await stream->readSome(asio::buffer(buf), ec);
        EXPECT_EQ(std::string_view(buf.data(), n), "last words");
        EXPECT_FALSE(ec);
        if (when == When::Apart) b.shutdown(http::tcp::socket::shutdown_send);
        n = co_await stream->readSome(asio::buffer(buf), ec);
        EXPECT_EQ(n, 0U);
        EXPECT_EQ(ec, asio::error::eof);
      };
      co_await (reader() || deadline(10s));
    }());
  }
}
