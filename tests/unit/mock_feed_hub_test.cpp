// The live-feed hub on real loopback sockets: joining and leaving, the queue of 100, and
// consoles that stop reading while others keep receiving.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/stream.hpp"
#include "mock/feed_hub.hpp"
#include "ws/testing.hpp"

using namespace kestrove;
using namespace kestrove::mock;
using ws::wstest::readRawFrame;
using ws::wstest::tcpPair;

namespace {

RequestLog record(int i, std::size_t bodySize = 0) {
  RequestLog r;
  r.time = "10:00:00";
  r.method = "GET";
  r.url = "/r?i=" + std::to_string(i);
  r.body = std::string(bodySize, 'b');
  r.status = 200;
  return r;
}

struct Console {
  ws::ConnPtr server;        // the hub's side
  http::tcp::socket client;  // the console's side
};

asio::awaitable<Console> console(bool stalled = false) {
  auto [srv, cli] = co_await tcpPair();
  if (stalled) {
    // Small buffers on both ends so that the stalled console fills them quickly.
    cli.set_option(asio::socket_base::receive_buffer_size(4096));
    srv.set_option(asio::socket_base::send_buffer_size(4096));
  }
  auto conn = ws::newConn(http::makeTcpStream(std::move(srv)), true, 0, 0, nullptr);
  co_return Console{conn, std::move(cli)};
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

template <class F>
void runLoop(F f) {
  asio::io_context io;
  std::exception_ptr ep;
  asio::co_spawn(io, f(), [&](std::exception_ptr e) {
    ep = e;
    io.stop();
  });
  io.run();
  if (ep) std::rethrow_exception(ep);
}

TEST(FeedHub, QueueHoldsOneHundredAndNothingWithoutConsoles) {
  // The hub lives on the loop that owns its consoles' sockets and goes before that loop.
  runLoop([]() -> asio::awaitable<void> {
    auto hub = std::make_shared<WSHub>(co_await asio::this_coro::executor);
    // Nobody listening: the record is not even queued, and requests need not build one.
    EXPECT_FALSE(hub->wantsRecords());
    EXPECT_FALSE(hub->offer(record(0)));
    EXPECT_EQ(hub->queued(), 0u);
    auto c = co_await console();
    hub->join(c.server);
    // The hub loop is not running: records pile up to the queue's capacity. Records are
    // wanted exactly while an offer would be taken.
    int taken = 0;
    for (int i = 0; i < 150; ++i) {
      bool wanted = hub->wantsRecords();
      bool took = hub->offer(record(i));
      EXPECT_EQ(wanted, took) << i;
      taken += took;
    }
    EXPECT_EQ(taken, 100);
    EXPECT_EQ(hub->queued(), WSHub::broadcastCapacity);
    hub->stop();
    EXPECT_FALSE(hub->wantsRecords());
  });
}

TEST(FeedHub, EveryConsoleGetsEachRecordAsOneTextMessageInOrder) {
  runLoop([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto hub = std::make_shared<WSHub>(ex);
    asio::co_spawn(ex, hub->run(), asio::detached);
    auto a = co_await console();
    auto b = co_await console();
    hub->join(a.server);
    hub->join(b.server);
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(hub->offer(record(i)));
    for (auto* c : {&a, &b}) {
      for (int i = 0; i < 30; ++i) {
        auto f = co_await readRawFrame(c->client);
        EXPECT_TRUE(f.has_value());
        if (!f) co_return;
        EXPECT_EQ(f->b0, 0x81);  // one final text frame
        EXPECT_FALSE(f->masked);
        EXPECT_EQ(f->payload, requestLogJson(record(i)) + "\n");
      }
    }
    EXPECT_EQ(hub->clientCount(), 2u);
    // A console that leaves is closed; the other goes on.
    hub->leave(b.server);
    hub->offer(record(99));
    auto f = co_await readRawFrame(a.client);
    EXPECT_TRUE(f && f->payload == requestLogJson(record(99)) + "\n");
    EXPECT_EQ(hub->clientCount(), 1u);
    auto end = co_await readRawFrame(b.client);
    EXPECT_FALSE(end.has_value());
    hub->stop();
  });
}

TEST(FeedHub, ConsolesThatStopReadingAreDroppedTogetherWithinOneSendLimit) {
  runLoop([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto hub = std::make_shared<WSHub>(ex);
    hub->sendTimeout = std::chrono::seconds(1);
    asio::co_spawn(ex, hub->run(), asio::detached);
    auto good = co_await console();
    hub->join(good.server);
    std::vector<Console> stalled;
    for (int i = 0; i < 5; ++i) {
      stalled.push_back(co_await console(true));
      hub->join(stalled.back().server);
    }
    co_await sleepFor(std::chrono::milliseconds(20));
    EXPECT_EQ(hub->clientCount(), 6u);
    auto start = std::chrono::steady_clock::now();
    // The good console reads everything; the stalled ones read nothing.
    int got = 0, next = 0;
    bool inOrder = true;
    while (hub->clientCount() > 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
      while (hub->queued() < 5) hub->offer(record(next++, 256 << 10));
      auto f = co_await readRawFrame(good.client);
      if (!f) break;
      auto url = nlohmann::json::parse(f->payload)["url"].get<std::string>();
      inOrder = inOrder && url == "/r?i=" + std::to_string(got);
      ++got;
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(hub->clientCount(), 1u);
    EXPECT_TRUE(inOrder);
    // Five stalled consoles cost about one send limit together, not one each.
    EXPECT_LT(took, std::chrono::seconds(4));
    // The good console still receives.
    hub->offer(record(1000));
    for (;;) {
      auto f = co_await readRawFrame(good.client);
      EXPECT_TRUE(f.has_value());
      if (!f || f->payload == requestLogJson(record(1000)) + "\n") break;
    }
    hub->stop();
  });
}

}  // namespace

TEST(FeedHub, UnderLoadRoundsCarryTheNewestRecordsThatFitAndThenRest) {
  runLoop([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto hub = std::make_shared<WSHub>(ex);
    hub->roundSends = 4;  // two consoles: two records per round
    hub->maxRest = std::chrono::milliseconds(300);
    hub->restFactor = 1 << 20;  // any round (a microsecond or more) rests the whole maxRest
    auto a = co_await console();
    auto b = co_await console();
    hub->join(a.server);
    hub->join(b.server);
    // Queued before the loop runs: the first round takes only the newest two.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(hub->offer(record(i)));
    auto started = std::chrono::steady_clock::now();
    asio::co_spawn(ex, hub->run(), asio::detached);
    for (auto* c : {&a, &b})
      for (int i : {8, 9}) {
        auto f = co_await readRawFrame(c->client);
        EXPECT_TRUE(f && f->payload == requestLogJson(record(i)) + "\n") << i;
      }
    // Records offered while the hub rests wait for the end of the rest, then go out.
    EXPECT_TRUE(hub->offer(record(20)));
    auto f = co_await readRawFrame(a.client);
    EXPECT_TRUE(f && f->payload == requestLogJson(record(20)) + "\n");
    // The first round ended after the loop started; the rest after it lasted maxRest.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    hub->stop();
  });
}
