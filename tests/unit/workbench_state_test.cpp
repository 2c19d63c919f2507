/*
 * Checks the state that sessions share: connection ids, the tables that hold parameters until a
 * connection picks them up, and the counter a shutdown waits on. The two tables reached through
 * wsConnParams() and sseConnParams() belong to the whole process, so the test that uses them
 * empties its own entries, while the limits are tested on local tables. Timed checks use generous
 * upper bounds so that a slow machine does not fail them.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "http/testing.hpp"
#include "workbench/state.hpp"

using namespace kestrove;
using namespace kestrove::workbench;

TEST(WorkbenchState, ConnectIds) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 2000; ++i) {
    auto id = genConnectID();
    ASSERT_TRUE(std::regex_match(id, std::regex("[a-zA-Z0-9]{32}"))) << id;
    seen.insert(id);
    chars.insert(id.begin(), id.end());
  }
  EXPECT_EQ(seen.size(), 2000u);
  // 2000 ids of 32 characters give 64000 draws, about 1000 for each of the 62 characters, so with
  // an even choice a missing one is practically impossible.
  EXPECT_EQ(chars.size(), 62u) << "every character of the alphabet turns up";
}

TEST(WorkbenchState, PendingTablesAreSeparateAndClear) {
  ForwardParams p;
  p.URL = "ws://x";
  wsConnParams().store("a", p);
  wsConnParams().store("b", p);
  EXPECT_FALSE(sseConnParams().load("a"));
  EXPECT_EQ(wsConnParams().load("a")->URL, "ws://x");
  EXPECT_EQ(wsConnParams().load("a")->VerifySSL, "Y");
  // clear() hands back the ids it removed, so the caller can still tell which entries were
  // dropped.
  auto ids = wsConnParams().clear();
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(wsConnParams().size(), 0u);
}

TEST(WorkbenchState, WaitGroupGivesUpAfterItsLimit) {
  WaitGroup wg;
  {
    WaitGroup::Guard g(wg);
    EXPECT_EQ(wg.count(), 1);
    // The guard holds the count at 1 for the whole wait, so the limit runs out and the result is
    // false. With a count of 0 the wait returns true.
    bool drained = http::runSync(wg.wait(std::chrono::milliseconds(100)));
    EXPECT_FALSE(drained);
  }
  EXPECT_EQ(wg.count(), 0);
  EXPECT_TRUE(http::runSync(wg.wait(std::chrono::seconds(5))));

  // A session ending while the shutdown waits lets the wait finish early.
  asio::io_context io;
  auto g = std::make_unique<WaitGroup::Guard>(wg);
  asio::steady_timer t(io, std::chrono::milliseconds(50));
  // Destroying the guard on the same loop brings the count to zero after 50 ms. Finishing below 25
  // seconds shows that the wait was woken and did not run to its 30 second limit.
  t.async_wait([&](auto) { g.reset(); });
  bool result = false;
  asio::co_spawn(io, wg.wait(std::chrono::seconds(30)), [&](std::exception_ptr, bool r) { result = r; });
  auto start = std::chrono::steady_clock::now();
  io.run();
  EXPECT_TRUE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
}

TEST(WorkbenchState, PendingTableIsBoundedBySizeAndAge) {
  ForwardParams p;
  // Room for three entries: storing "d" pushes out "a". load leaves an entry in place, while take
  // removes it.
  ConnParamsTable full(3);
  for (auto id : {"a", "b", "c", "d"}) {
    p.URL = id;
    full.store(id, p);
  }
  EXPECT_EQ(full.size(), 3u);
  EXPECT_FALSE(full.load("a")) << "the oldest entry makes room";
  EXPECT_EQ(full.take("d")->URL, "d");
  EXPECT_FALSE(full.load("d")) << "taken means gone";

  ConnParamsTable shortLived(10, std::chrono::milliseconds(150));
  shortLived.store("x", p);
  EXPECT_TRUE(shortLived.load("x"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls up to a deadline, because a single sleep near 150 ms could end just before the entry
  // expires.
  while (shortLived.load("x") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(shortLived.load("x")) << "an entry nobody took expires";
  EXPECT_EQ(shortLived.size(), 0u);
}
