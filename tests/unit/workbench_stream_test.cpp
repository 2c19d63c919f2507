// The WebSocket relay between a browser-side and a target-side connection, driven by raw
// peers on both ends, and the event-stream line re-framing.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "http/stream.hpp"
#include "http/testing.hpp"
#include "workbench/state.hpp"
#include "workbench/stream_relay.hpp"
#include "ws/conn.hpp"
#include "ws/mask.hpp"
#include "ws/testing.hpp"

using namespace kestrove;
using namespace kestrove::workbench;
using http::runSync;
using ws::wstest::frame;

namespace {

// Writes bytes; a peer that has closed just ends the write.
// Reads one data message, joining its fragments; its first frame's header byte is kept with
// the FIN bit set. Control frames in between are returned as they are.
asio::awaitable<std::optional<ws::wstest::RawFrame>> readMessage(http::tcp::socket& s) {
  // An ended stream, a finished frame and a control frame (opcode 8 and up) are handed back at
  // once, so the loop below starts only for a data frame whose FIN bit is clear.
  auto first = co_await ws::wstest::readRawFrame(s);
  if (!first || (first->b0 & 0x80) || first->opcode() >= 8) co_return first;
  while (true) {
    auto more = co_await ws::wstest::readRawFrame(s);
    // The stream ended inside a message. The part read so far is dropped, so a caller can't take
    // it for a whole message.
    if (!more) co_return std::nullopt;
    first->payload += more->payload;
    if (more->b0 & 0x80) break;
  }
  // Restoring FIN lets a test compare one header byte however the sender split the message: 0x01
  // "par" and 0x80 "ts" come back as 0x81 "parts".
  first->b0 |= 0x80;
  co_return first;
}

// The string is taken by reference and must live until the write completes. Awaiting the call in
// the same expression keeps a temporary from frame() alive that long.
asio::awaitable<void> send(http::tcp::socket& s, const std::string& bytes) {
  // Redirecting the error here keeps a broken connection from throwing in the test. Failures show
  // up in what the peers read afterwards.
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
}

// A relay whose browser side is a server connection and whose target side is a client
// connection, each with a raw peer socket.
struct Rig {
  // Each peer is the far end of the socket its connection owns, so closing a peer looks to the
  // relay like that side going away.
  ws::ConnPtr browser, target;
  http::tcp::socket browserPeer, targetPeer;
};

// The third argument of newConn picks the role. The browser connection is a server and expects
// masked frames, so tests pass true to frame() for browserPeer. The target connection is a client
// and expects unmasked ones, so they pass false for targetPeer.
asio::awaitable<Rig> makeRig() {
  auto [a, b] = co_await ws::wstest::tcpPair();
  auto [c, d] = co_await ws::wstest::tcpPair();
  auto browser = ws::newConn(http::makeTcpStream(std::move(a)), true, 0, 0, nullptr);
  auto target = ws::newConn(http::makeTcpStream(std::move(c)), false, 0, 0, nullptr);
  co_return Rig{browser, target, std::move(b), std::move(d)};
}

// Without text this is just the two code bytes in network order, for example 0x03 0xF1 for 1009.
// The tests compare it with the first two bytes of an answer and leave any reason text open.
std::string closeBody(int code, std::string_view text = "") { return ws::FormatCloseMessage(code, text); }

}  // namespace

TEST(WorkbenchStreamRelay, MessagesKeepTheirTypeInBothDirections) {
  runSync([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto rig = co_await makeRig();
    auto ex = co_await asio::this_coro::executor;
    bool ended = false;
    // The relay runs beside the test on the same executor and makes progress while the test is
    // suspended. It holds references to rig and ended, so the test must not return before ended is
    // set.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await websocketForward(rig.browser, rig.target);
      ended = true;
    }, asio::detached);

    co_await send(rig.browserPeer, frame(0x81, "hello", true));
    // The explicit length of 3 is needed because the payload starts with a zero byte, which would
    // end a plain C string at once.
    co_await send(rig.browserPeer, frame(0x82, std::string("\x00\xff\x01", 3), true));
    auto t1 = co_await readMessage(rig.targetPeer);
    auto t2 = co_await readMessage(rig.targetPeer);
    EXPECT_EQ(t1->b0, 0x81);
    EXPECT_TRUE(t1->masked);  // the target side is a client
    EXPECT_EQ(t1->payload, "hello");
    EXPECT_EQ(t2->b0, 0x82);
    EXPECT_EQ(t2->payload, std::string("\x00\xff\x01", 3));

    // 70000 bytes is more than a 16-bit length can hold (65535), so this frame uses the 64-bit
    // length form.
    std::string big(70000, 'x');
    co_await send(rig.targetPeer, frame(0x82, big, false));
    co_await send(rig.targetPeer, frame(0x01, "par", false) + frame(0x80, "ts", false));
    auto b1 = co_await readMessage(rig.browserPeer);
    auto b2 = co_await readMessage(rig.browserPeer);
    EXPECT_EQ(b1->b0, 0x82);
    EXPECT_FALSE(b1->masked);
    EXPECT_EQ(b1->payload.size(), big.size());
    EXPECT_EQ(b2->b0, 0x81);
    EXPECT_EQ(b2->payload, "parts");
    // The relay counts itself in shutdownWg while it runs: 1 here, and 0 once it has ended.
    EXPECT_EQ(shutdownWg().count(), 1);

    rig.targetPeer.close();
    auto after = co_await ws::wstest::readRawFrame(rig.browserPeer);
    EXPECT_FALSE(after.has_value()) << "browser side should be dropped when the target goes";
    while (!ended) co_await asio::post(ex, asio::use_awaitable);
    // The loop above posts to the executor to give the relay turns. Checking the count before
    // ended is set could still see the running relay.
    EXPECT_EQ(shutdownWg().count(), 0);
  }());
}

TEST(WorkbenchStreamRelay, PingIsAnsweredToTheSenderAndNotPassedOn) {
  runSync([]() -> asio::awaitable<void> {
    auto rig = co_await makeRig();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, websocketForward(rig.browser, rig.target), asio::detached);

    // From each side, in turn: a ping comes back to its sender as a pong, the other side
    // sees only the data message that follows it.
    co_await send(rig.browserPeer, frame(0x89, "b-ping", true) + frame(0x81, "after-b", true));
    auto pong = co_await ws::wstest::readRawFrame(rig.browserPeer);
    EXPECT_EQ(pong->opcode(), ws::PongMessage);
    EXPECT_EQ(pong->payload, "b-ping");
    // Frames keep their order on a connection, so finding "after-b" as the first frame here shows
    // that the ping before it wasn't forwarded.
    auto next = co_await ws::wstest::readRawFrame(rig.targetPeer);
    EXPECT_EQ(next->opcode(), ws::TextMessage);
    EXPECT_EQ(next->payload, "after-b");

    // The pong answers no ping of the relay's. It must be swallowed: the browser's next frame is
    // "after-t", and the target gets no reply to it.
    co_await send(rig.targetPeer, frame(0x89, "t-ping", false) + frame(0x8A, "stray-pong", false) + frame(0x81, "after-t", false));
    auto tpong = co_await ws::wstest::readRawFrame(rig.targetPeer);
    EXPECT_EQ(tpong->opcode(), ws::PongMessage);
    EXPECT_TRUE(tpong->masked);
    EXPECT_EQ(tpong->payload, "t-ping");
    auto bnext = co_await ws::wstest::readRawFrame(rig.browserPeer);
    EXPECT_EQ(bnext->opcode(), ws::TextMessage);
    EXPECT_EQ(bnext->payload, "after-t");

    // A flood of pings is answered one for one.
    std::string flood;
    // The number in each payload checks order as well as count, from "p0" to "p499". A lost,
    // doubled or swapped pong shifts every comparison after it.
    for (int i = 0; i < 500; ++i) flood += frame(0x89, "p" + std::to_string(i), true);
    co_await send(rig.browserPeer, flood);
    for (int i = 0; i < 500; ++i) {
      auto p = co_await ws::wstest::readRawFrame(rig.browserPeer);
      if (!p) {
        ADD_FAILURE() << "connection ended after " << i << " pongs";
        // Leaving here avoids dereferencing an empty optional. The ASSERT macros can't do this
        // job, because they use a plain return, which a coroutine doesn't allow.
        co_return;
      }
      EXPECT_EQ(p->payload, "p" + std::to_string(i));
    }
    rig.browserPeer.close();
    auto end = co_await ws::wstest::readRawFrame(rig.targetPeer);
    EXPECT_FALSE(end.has_value());
  }());
  EXPECT_EQ(shutdownWg().count(), 0);
}

TEST(WorkbenchStreamRelay, CloseFrameIsAnsweredToItsSenderAndTheOtherSideDropped) {
  struct Case {
    const char* name;
    // Picks the side that sends the close, and with it the masking: a frame from the browser peer
    // is masked, one from the target peer isn't.
    bool fromBrowser;
    int code;
  };
  for (auto c : std::vector<Case>{{"browser 1000", true, 1000}, {"browser 4001", true, 4001}, {"target 1001", false, 1001}}) {
    SCOPED_TRACE(c.name);
    runSync([c]() -> asio::awaitable<void> {
      auto rig = co_await makeRig();
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, websocketForward(rig.browser, rig.target), asio::detached);
      auto& closer = c.fromBrowser ? rig.browserPeer : rig.targetPeer;
      auto& other = c.fromBrowser ? rig.targetPeer : rig.browserPeer;
      co_await send(closer, frame(0x88, closeBody(c.code, "bye"), c.fromBrowser));
      auto answer = co_await ws::wstest::readRawFrame(closer);
      EXPECT_TRUE(answer.has_value());
      if (answer) {
        EXPECT_EQ(answer->opcode(), ws::CloseMessage);
        // Only the code is compared: 1000 must come back as 0x03 0xE8 whether or not "bye" is
        // repeated.
        EXPECT_EQ(answer->payload.substr(0, 2), closeBody(c.code));
      }
      // readRawFrame gives an empty optional only if the stream ends with no frame before it, so
      // this also rules out a forwarded close.
      auto dropped = co_await ws::wstest::readRawFrame(other);
      EXPECT_FALSE(dropped.has_value()) << "the other side gets no close frame";
    }());
    EXPECT_EQ(shutdownWg().count(), 0);
  }
}

TEST(WorkbenchStreamRelay, MessagesOverTheLimitAreRefusedWith1009) {
  runSync([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto rig = co_await makeRig();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, websocketForward(rig.browser, rig.target), asio::detached);
    std::string atLimit(static_cast<std::size_t>(relayMessageLimit), 'a');
    std::string limitFrame = frame(0x82, atLimit, true);
    // Writing and reading have to run together. A message this large may not fit in the socket
    // buffers, and then the send would wait for the relay while the relay waits for the target
    // peer to read.
    auto got = co_await (send(rig.browserPeer, limitFrame) && readMessage(rig.targetPeer));
    if (!got) {
      ADD_FAILURE() << "message at the limit did not arrive";
      co_return;
    }
    EXPECT_EQ(got->payload.size(), atLimit.size());

    // One byte more than the message that just passed, so the pair pins the limit as inclusive.
    std::string over(static_cast<std::size_t>(relayMessageLimit) + 1, 'b');
    co_await send(rig.browserPeer, frame(0x82, over, true));
    auto refused = co_await ws::wstest::readRawFrame(rig.browserPeer);
    if (!refused) {
      ADD_FAILURE() << "no close frame";
      co_return;
    }
    EXPECT_EQ(refused->opcode(), ws::CloseMessage);
    EXPECT_EQ(refused->payload.substr(0, 2), closeBody(1009));
    // No frame at all arrives, so no part of the refused message was passed on before the size
    // check stopped it.
    auto dropped = co_await ws::wstest::readRawFrame(rig.targetPeer);
    EXPECT_FALSE(dropped.has_value());
  }());
  EXPECT_EQ(shutdownWg().count(), 0);
}

TEST(WorkbenchStreamRelay, SseLinesAreRegroupedIntoBlocks) {
  struct Case {
    const char* name;
    // All pieces go to one SseReframer in turn, so a line, or even a CR LF pair, may be split
    // between two feed calls.
    std::vector<std::string> pieces;
    std::string want;
    // What is still held after the last piece. "data: b" counts 7 with or without its newline, so
    // the line end isn't part of the count.
    std::size_t pendingAfter;
  };
  // Output is given block by block, with LF line ends and one blank line after each. CRs directly
  // before an LF belong to the line end, so "\r\r\n" is a blank line, while a CR inside a line is
  // kept as text.
  std::vector<Case> cases = {
      {"lf", {"data: a\n\n"}, "data: a\n\n", 0},
      {"crlf", {"id: 1\r\ndata: a\r\n\r\n"}, "id: 1\ndata: a\n\n", 0},
      {"extra blank lines", {"\n\n\ndata: a\n\n\n\n"}, "data: a\n\n", 0},
      {"split everywhere", {"da", "ta: x", "\r", "\n", "event: e\n", "\r\n"}, "data: x\nevent: e\n\n", 0},
      {"comments and any field", {": hi\nretry: 5\nfoo\n\n"}, ": hi\nretry: 5\nfoo\n\n", 0},
      {"unfinished block held back", {"data: a\n\ndata: b\n"}, "data: a\n\n", 7},
      {"unfinished line held back", {"data: a\n\ndata: b"}, "data: a\n\n", 7},
      {"many cr", {"data: a\r\r\n\r\r\n"}, "data: a\n\n", 0},
      {"bare cr is not a line end", {"data: a\rdata: b\n\n"}, "data: a\rdata: b\n\n", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseReframer f;
    std::string out;
    for (auto& p : c.pieces) out += f.feed(p);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(f.pending(), c.pendingAfter);
  }
}

TEST(WorkbenchStreamRelay, ForwardedHeadersAreCanonicalAndLaterEntriesWin) {
  // "x-a" and "X-A" are one header once the case is normalised. The later value "2" wins but keeps
  // the first entry's place, and the entry with an empty name is dropped, leaving two plus Via.
  auto list = forwardHeaderList(R"([{"name":"x-a","value":"1"},{"name":"Authorization","value":"t"},
                                    {"name":"X-A","value":"2"},{"name":"","value":"skip"}])");
  // The forwarder's Via comes last, so that the admin rows can tell relayed requests.
  using Pair = std::pair<std::string, std::string>;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (Pair{"X-A", "2"}));
  EXPECT_EQ(list[1], (Pair{"Authorization", "t"}));
  EXPECT_EQ(list[2], (Pair{"Via", "1.1 lumbra"}));
  // Empty input and text that isn't JSON both give the list with Via alone, not an error.
  EXPECT_EQ(forwardHeaderList(""), (std::vector<Pair>{{"Via", "1.1 lumbra"}}));
  EXPECT_EQ(forwardHeaderList("not json"), (std::vector<Pair>{{"Via", "1.1 lumbra"}}));
  // A Via that is already there is extended, with the new hop after the old one, and its
  // lower-case name is normalised too.
  EXPECT_EQ(forwardHeaderList(R"([{"name":"via","value":"1.0 corp"}])"), (std::vector<Pair>{{"Via", "1.0 corp, 1.1 lumbra"}}));

  http::Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("Upgrade", "websocket");
  h.add("Set-Cookie", "b=2");
  // Values of a repeated name are gathered in one array in the order they were added, even with
  // another header between them. A single value is still an array.
  EXPECT_EQ(headerMapJson(h), R"({"Set-Cookie":["a=1","b=2"],"Upgrade":["websocket"]})");
  EXPECT_EQ(headerMapJson(http::Headers{}), "{}");
}
