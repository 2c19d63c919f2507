// The read path against a raw peer: protocol checks and the close frames they send,
// close codes, read limits, control frames between fragments, deadlines, the write lock
// and misuse faults.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "http/stream.hpp"
#include "http/testing.hpp"
#include "ws/conn.hpp"
#include "ws/mask.hpp"
#include "ws/testing.hpp"
#include "core/async.hpp"

using namespace kestrove;
using namespace kestrove::ws;
using http::runSync;
using wstest::frame;

namespace {

// Reads one frame the connection sent (unmasked when from a server).
asio::awaitable<std::pair<std::uint8_t, std::string>> readFrame(http::tcp::socket& s) {
  // Throwing on an ended stream lets callers bind the result directly, without testing an optional
  // each time.
  auto f = co_await wstest::readRawFrame(s);
  if (!f) throw std::runtime_error("stream ended before a frame");
  co_return std::pair{f->b0, std::move(f->payload)};
}

std::string closePayload(int code, std::string_view text) { return FormatCloseMessage(code, text); }

// Writes bytes one at a time, so that every read boundary is exercised.
asio::awaitable<void> writeByteByByte(http::tcp::socket& s, const std::string& bytes) {
  // The buffer points at the loop variable, so each write has to finish before the next character
  // replaces it.
  for (char c : bytes) co_await asio::async_write(s, asio::buffer(&c, 1), asio::use_awaitable);
}

struct Pair {
  ConnPtr conn;
  http::tcp::socket peer;
};

// With server true the connection demands masked frames from the peer, with false it refuses them.
// The raw peer stays with the test, which can send broken frames and see exactly what comes back.
asio::awaitable<Pair> makePair(bool server) {
  auto [a, b] = co_await wstest::tcpPair();
  auto c = newConn(http::makeTcpStream(std::move(a)), server, 0, 0, nullptr);
  co_return Pair{c, std::move(b)};
}

}  // namespace

TEST(WsConn, ProtocolErrorsSendCloseAndFail) {
  struct Case {
    const char* name;
    // The role decides which masking is legal, so the same "hi" frame is an error for a server
    // when unmasked and for a client when masked.
    bool server;
    std::string bytes;
    std::string want;  // after "websocket: "
  };
  const bool S = true, C = false;
  // Where a header breaks several rules, all of them are listed in a fixed order: reserved bits,
  // opcode or FIN, then mask. 0x73 has RSV1 to RSV3 set and opcode 3, and comes unmasked, so it
  // yields five reasons. 0x70 differs in its opcode 0, a continuation with nothing to continue.
  std::vector<Case> cases = {
      {"unmasked to server", S, frame(0x81, "hi", false), "bad MASK"},
      {"masked to client", C, frame(0x81, "hi", true), "bad MASK"},
      {"rsv1 without compression", S, frame(0xC1, "hi", true), "RSV1 set"},
      {"rsv2 and rsv3", S, frame(0xB1, "hi", true), "RSV2 set, RSV3 set"},
      {"continuation first", S, frame(0x80, "hi", true), "continuation after FIN"},
      {"data inside fragmented", S, frame(0x01, "a", true) + frame(0x81, "b", true), "data before FIN"},
      {"reserved data opcode", S, frame(0x83, "", true), "bad opcode 3"},
      {"reserved control opcode", S, frame(0x8B, "", true), "bad opcode 11"},
      {"fragmented ping", S, frame(0x09, "", true), "FIN not set on control"},
      {"long ping", C, std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'x'), "len > 125 for control"},
      {"all header bits", S, frame(0x73, "", false), "RSV1 set, RSV2 set, RSV3 set, bad opcode 3, bad MASK"},
      {"all with continuation", S, frame(0x70, "", false), "RSV1 set, RSV2 set, RSV3 set, continuation after FIN, bad MASK"},
      {"close code 1005", S, frame(0x88, std::string("\x03\xed", 2), true), "bad close code 1005"},
      {"close code 1006", S, frame(0x88, closePayload(1006, ""), true), "bad close code 1006"},
      {"close code 999", S, frame(0x88, closePayload(999, ""), true), "bad close code 999"},
      {"close code 2000", C, frame(0x88, closePayload(2000, ""), false), "bad close code 2000"},
      {"close text not utf8", S, frame(0x88, closePayload(1000, "\xff\xfe"), true), "invalid utf8 payload in close frame"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    runSync([&]() -> asio::awaitable<void> {
      auto p = co_await makePair(tc.server);
      // The whole input is sent before the read starts. It is short enough to wait in the socket
      // buffers.
      co_await writeByteByByte(p.peer, tc.bytes);
      auto r = co_await p.conn->ReadMessage();
      EXPECT_FALSE(r);
      EXPECT_EQ(r.error().message(), "websocket: " + tc.want);
      // The peer was told why, in a 1002 close frame.
      auto [b0, payload] = co_await readFrame(p.peer);
      EXPECT_EQ(b0, 0x88);
      // The close reason is the text of the local error without its "websocket: " prefix.
      EXPECT_EQ(payload, closePayload(1002, tc.want));
      // Writing afterwards is refused: the close went out.
      auto w = co_await p.conn->WriteMessage(TextMessage, "x");
      EXPECT_EQ(w.error(), ErrCloseSent);
    }());
  }
}

TEST(WsConn, LongProtocolErrorReasonIsCutTo125Bytes) {
  runSync([]() -> asio::awaitable<void> {
    auto p = co_await makePair(true);
    // Every check fails, so the reason text is long.
    co_await writeByteByByte(p.peer, frame(0x7F, "", false));
    auto r = co_await p.conn->ReadMessage();
    EXPECT_FALSE(r);
    auto [b0, payload] = co_await readFrame(p.peer);
    // A control frame may carry at most 125 bytes. Two of them are the close code, which leaves
    // 123 for the reason.
    EXPECT_LE(payload.size(), 125u);
    // 0x03EA is 1002, the protocol error code.
    EXPECT_EQ(payload.substr(0, 2), std::string("\x03\xea", 2));
  }());
}

TEST(WsConn, AcceptedCloseCodesAreAnsweredAndReported) {
  struct Case {
    std::string payload;
    // The answer repeats the code but not the peer's text. A close without a full two-byte code is
    // answered with an empty payload and reported as 1005, a code that can't itself be sent.
    std::string wantAnswer;
    int code;
    std::string text;
  } cases[] = {
      {closePayload(1000, "bye"), closePayload(1000, ""), 1000, "bye"},
      {closePayload(3000, ""), closePayload(3000, ""), 3000, ""},
      {closePayload(4999, "x"), closePayload(4999, ""), 4999, "x"},
      {"", "", 1005, ""},
      {std::string("\x03", 1), "", 1005, ""},  // one byte: no status
  };
  for (const auto& tc : cases) {
    runSync([&]() -> asio::awaitable<void> {
      auto p = co_await makePair(true);
      co_await asio::async_write(p.peer, asio::buffer(frame(0x88, tc.payload, true)), asio::use_awaitable);
      auto r = co_await p.conn->ReadMessage();
      EXPECT_FALSE(r);
      EXPECT_NE(r.error().closeError(), nullptr);
      // EXPECT_NE records the failure but carries on, so a null pointer has to be caught here
      // before it is used.
      if (!r.error().closeError()) co_return;
      EXPECT_EQ(r.error().closeError()->code, tc.code);
      EXPECT_EQ(r.error().closeError()->text, tc.text);
      auto [b0, payload] = co_await readFrame(p.peer);
      EXPECT_EQ(b0, 0x88);
      EXPECT_EQ(payload, tc.wantAnswer);
      // The close stays the read error.
      auto again = co_await p.conn->ReadMessage();
      // A failed connection keeps its first read error. A second read returns the same one and
      // doesn't wait for more frames.
      EXPECT_EQ(again.error(), r.error());
    }());
  }
}

TEST(WsConn, FragmentedMessageWithPingInBetween) {
  runSync([]() -> asio::awaitable<void> {
    auto p = co_await makePair(true);
    // The ping sits between fragments of the text message and must not disturb its assembly. The
    // last fragment has its own mask key with a zero byte in it, so each frame has to be unmasked
    // with its own key and from the key's start.
    std::string bytes = frame(0x01, "Hel", true) + frame(0x89, "are you there", true) + frame(0x00, "lo, ", true) +
                        frame(0x80, "world", true, {0xff, 0, 0x10, 0x7f}) + frame(0x82, "", true);
    // Sending single bytes splits headers, mask keys and payloads at each possible place.
    co_await writeByteByByte(p.peer, bytes);
    auto m = co_await p.conn->ReadMessage();
    EXPECT_TRUE(m);
    EXPECT_EQ(m->type, TextMessage);
    EXPECT_EQ(m->data, "Hello, world");
    // The pong went out while ReadMessage was still collecting the fragments, with no action by
    // the caller.
    auto [b0, payload] = co_await readFrame(p.peer);
    EXPECT_EQ(b0, 0x8A);
    EXPECT_EQ(payload, "are you there");
    // An empty message is a success with no data, and differs from a failed read or an ended
    // stream.
    auto empty = co_await p.conn->ReadMessage();
    EXPECT_TRUE(empty);
    EXPECT_EQ(empty->type, BinaryMessage);
    EXPECT_EQ(empty->data, "");
  }());
}

TEST(WsConn, NextReaderSkipsTheRestOfTheMessageAndOldReadersSeeTheEnd) {
  runSync([]() -> asio::awaitable<void> {
    auto p = co_await makePair(true);
    std::string bytes = frame(0x01, "first part ", true) + frame(0x80, "and more", true) + frame(0x82, "second", true);
    co_await asio::async_write(p.peer, asio::buffer(bytes), asio::use_awaitable);
    auto r1 = co_await p.conn->NextReader();
    EXPECT_TRUE(r1);
    if (!r1) co_return;
    // Five bytes take "first" and leave the rest of that frame, and the whole second fragment,
    // unread.
    char buf[5];
    auto n = co_await r1->second->Read(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, *n), "first");
    // Asking for the next reader discards " part " and "and more" first. Otherwise the leftover
    // bytes would be taken for a frame header.
    auto r2 = co_await p.conn->NextReader();
    EXPECT_TRUE(r2);
    if (!r2) co_return;
    EXPECT_EQ(r2->first, BinaryMessage);
    // The old reader reports the end, as 0 bytes, and can't take data from the message that is now
    // current.
    auto old = co_await r1->second->Read(asio::buffer(buf));
    EXPECT_EQ(*old, 0u);
    // The old reader's call took nothing, so "second" is still complete here.
    auto all = co_await r2->second->ReadAll();
    EXPECT_EQ(*all, "second");
  }());
}

TEST(WsConn, ReadLimit) {
  runSync([]() -> asio::awaitable<void> {
    auto p = co_await makePair(true);
    p.conn->SetReadLimit(10);
    // The first message is exactly 10 bytes and passes, the second has 11 and fails, so the limit
    // is inclusive. It also applies to each message anew, or the second would fail at its first
    // byte.
    co_await asio::async_write(p.peer, asio::buffer(frame(0x81, "0123456789", true) + frame(0x81, "0123456789A", true)),
                               asio::use_awaitable);
    auto ok = co_await p.conn->ReadMessage();
    EXPECT_EQ(ok->data, "0123456789");
    auto r = co_await p.conn->ReadMessage();
    EXPECT_EQ(r.error(), ErrReadLimit);
    auto [b0, payload] = co_await readFrame(p.peer);
    EXPECT_EQ(b0, 0x88);
    EXPECT_EQ(payload, closePayload(1009, ""));
  }());
  // The limit counts the whole message across fragments.
  runSync([]() -> asio::awaitable<void> {
    auto p = co_await makePair(true);
    p.conn->SetReadLimit(10);
    // Six and five bytes are each under the limit of 10, but together they make 11.
    co_await asio::async_write(p.peer, asio::buffer(frame(0x01, "012345", true) + frame(0x80, "6789A", true)), asio::use_awaitable);
    auto r = co_await p.conn->ReadMessage();
    EXPECT_EQ(r.error(), ErrReadLimit);
  }());
}

TEST(WsConn, HugeLengthsFailWithoutAllocating) {
  runSync([]() -> asio::awaitable<void> {
    // Top bit set in the 64-bit length.
    auto p = co_await makePair(false);
    // 0x7F is an unmasked length of 127, which says that eight length bytes follow. With the top
    // bit set the value would be negative as a signed number, so it is refused although this test
    // sets no read limit.
    std::string h("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10);
    co_await asio::async_write(p.peer, asio::buffer(h), asio::use_awaitable);
    auto r = co_await p.conn->ReadMessage();
    EXPECT_EQ(r.error(), ErrReadLimit);
  }());
  runSync([]() -> asio::awaitable<void> {
    // A frame announcing 2^62 bytes that never come: the reader waits for data and fails
    // at the end of the stream, without reserving the announced size.
    auto p = co_await makePair(false);
    // The literal is split before "abc" because a, b and c are hex digits and would be read as
    // part of the last \x00 escape. The count of 13 is ten header bytes and three of payload.
    std::string h("\x82\x7f\x40\x00\x00\x00\x00\x00\x00\x00" "abc", 13);
    co_await asio::async_write(p.peer, asio::buffer(h), asio::use_awaitable);
    p.peer.close();
    auto r = co_await p.conn->ReadMessage();
    EXPECT_EQ(r.error(), errUnexpectedEOF);
  }());
}

TEST(WsConn, EndOfStreamGivesAbnormalClosure) {
  // The stream ends before any byte, six bytes into a 15-byte payload, and after half of a
  // two-byte header. All three give the same error.
  for (std::string bytes : {std::string(), frame(0x81, "partial message", false).substr(0, 8), std::string("\x81", 1)}) {
    runSync([&]() -> asio::awaitable<void> {
      auto p = co_await makePair(false);
      co_await asio::async_write(p.peer, asio::buffer(bytes), asio::use_awaitable);
      // Shutting down only the sending half delivers the bytes already written and then an end of
      // stream, while the socket stays open for the connection's own writes.
      p.peer.shutdown(http::tcp::socket::shutdown_send);
      auto r = co_await p.conn->ReadMessage();
      EXPECT_FALSE(r);
      EXPECT_EQ(r.error().message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
    }());
  }
}

TEST(WsConn, RepeatedReadsOnAFailedConnectionBecomeAFault) {
  runSync([]() -> asio::awaitable<void> {
    auto p = co_await makePair(false);
    p.peer.close();
    // The first 999 failed reads return the same error each time.
    for (int i = 1; i < 1000; ++i) {
      auto r = co_await p.conn->ReadMessage();
      EXPECT_EQ(r.error(), errUnexpectedEOF);
    }
    // Read number 1000 throws instead. A loop that ignores read errors would otherwise spin for
    // ever without being noticed.
    bool threw = false;
    try {
      (void)co_await p.conn->ReadMessage();
    } catch (const std::logic_error& e) {
      threw = true;
      EXPECT_STREQ(e.what(), "repeated read on failed websocket connection");
    }
    EXPECT_TRUE(threw);
  }());
}

TEST(WsConn, ReadDeadlineTimesOutAndWritesStillWork) {
  runSync([]() -> asio::awaitable<void> {
    auto p = co_await makePair(true);
    p.conn->SetReadDeadline(Clock::now() + std::chrono::milliseconds(100));
    auto t0 = Clock::now();
    auto r = co_await p.conn->ReadMessage();
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.error().timeout());
    EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos);
    // The bound is far above the 100 ms deadline, so a slow machine doesn't fail the test but a
    // read that hangs past it does.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    // A read timeout ends reading only. The write side keeps its own state and still delivers.
    EXPECT_TRUE(co_await p.conn->WriteMessage(TextMessage, "after timeout"));
    auto [b0, payload] = co_await readFrame(p.peer);
    EXPECT_EQ(payload, "after timeout");
  }());
}

TEST(WsConn, WriteControlTimesOutWaitingForTheWriteLock) {
  runSync([]() -> asio::awaitable<void> {
    auto p = co_await makePair(true);
    // A large message that the peer does not read keeps the write lock taken.
    std::string huge(64 << 20, 'z');
    auto ex = co_await asio::this_coro::executor;
    bool writerDone = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      (void)co_await p.conn->WriteMessage(BinaryMessage, huge);
      writerDone = true;
    }, asio::detached);
    // The pause lets the spawned writer start and take the lock. Without it WriteControl could get
    // there first and succeed.
    asio::steady_timer t(ex, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
    auto r = co_await p.conn->WriteControl(PingMessage, "x", Clock::now() + std::chrono::milliseconds(100));
    EXPECT_EQ(r.error(), errWriteTimeout);
    // A deadline already in the past gives the same error as one that runs out while waiting.
    auto past = co_await p.conn->WriteControl(PingMessage, "x", Clock::now() - std::chrono::seconds(1));
    EXPECT_EQ(past.error(), errWriteTimeout);
    // Closing makes the stuck write fail, which is the only way the writer can finish while the
    // peer isn't reading.
    p.conn->Close();
    // The writer refers to p, huge and writerDone in this coroutine, so it has to end before they
    // are destroyed.
    while (!writerDone) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
  }());
}

TEST(WsConn, ControlFramesInterleaveBetweenDataFrames) {
  runSync([]() -> asio::awaitable<void> {
    auto p = co_await makePair(false);
    auto ex = co_await asio::this_coro::executor;
    // A client message of many frames; pings from another task land between frames.
    std::string msg(40000, 'm');
    bool done = false;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto w = co_await p.conn->NextWriter(BinaryMessage);
      // Ten writes of 4000 bytes make up the 40000. The short sleep after each one hands control
      // to the task sending the pings.
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(co_await (*w)->Write(std::string_view(msg).substr(i * 4000, 4000)));
        asio::steady_timer t(ex, std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_TRUE(co_await (*w)->Close());
      done = true;
    }, asio::detached);
    // Each ping is awaited before reading begins, so all five are sent before the peer takes its
    // first frame.
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(co_await p.conn->WriteControl(PingMessage, "p" + std::to_string(i), Clock::now() + std::chrono::seconds(2)));
    }
    std::string data;
    int pings = 0;
    for (;;) {
      auto [b0, payload] = co_await readFrame(p.peer);
      // Pings are counted and left out of the data. Their FIN bit must not reach the check below,
      // which would end the loop too early.
      if ((b0 & 0x0f) == 9) {
        ++pings;
        continue;
      }
      data += payload;
      if (b0 & 0x80) break;
    }
    // The loop stops at the last data frame, so a count of five also means that no ping was held
    // back until the message was over.
    EXPECT_EQ(pings, 5);
    EXPECT_EQ(data, msg);
    EXPECT_TRUE(done);
  }());
}

TEST(WsConn, ConcurrentDataWritersAreAFault) {
  runSync([]() -> asio::awaitable<void> {
    auto p = co_await makePair(true);
    auto ex = co_await asio::this_coro::executor;
    // The size keeps the first writer suspended in the middle of its message when the second one
    // starts.
    std::string huge(32 << 20, 'z');
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> { (void)co_await p.conn->WriteMessage(BinaryMessage, huge); }, asio::detached);
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    bool threw = false;
    // A second data writer isn't queued as a control frame is. It gets an exception, since two
    // messages mixed on one connection couldn't be told apart by the reader.
    try {
      (void)co_await p.conn->WriteMessage(TextMessage, "second writer");
    } catch (const std::logic_error& e) {
      threw = true;
      EXPECT_STREQ(e.what(), "concurrent write to websocket connection");
    }
    EXPECT_TRUE(threw);
    p.conn->Close();
    // Gives the first writer time to fail after the close, because it still refers to p and huge.
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }());
}

TEST(WsConn, HandlersReplaceAndRestoreDefaults) {
  runSync([]() -> asio::awaitable<void> {
    auto p = co_await makePair(true);
    std::vector<std::string> seen;
    // Handlers run inside ReadMessage, in the order the frames arrive, and they replace the
    // default action. The custom ping handler sends no pong itself.
    p.conn->SetPingHandler([&](std::string d) -> asio::awaitable<ws::Result<>> {
      seen.push_back("ping:" + d);
      co_return ws::Result<>{};
    });
    p.conn->SetPongHandler([&](std::string d) -> asio::awaitable<ws::Result<>> {
      seen.push_back("pong:" + d);
      // A failure returned by a handler becomes the result of the read that called it, with its
      // message unchanged.
      if (d == "stop") co_return ws::fail(ws::Error(ws::Error::Kind::Other, "pong handler says stop"));
      co_return ws::Result<>{};
    });
    co_await asio::async_write(p.peer, asio::buffer(frame(0x89, "a", true) + frame(0x8A, "b", true) + frame(0x81, "msg", true) +
                                                    frame(0x8A, "stop", true)),
                               asio::use_awaitable);
    // Both control frames come before "msg", so this one call runs two handlers before it returns
    // the data.
    auto m = co_await p.conn->ReadMessage();
    EXPECT_EQ(m->data, "msg");
    auto r = co_await p.conn->ReadMessage();
    EXPECT_EQ(r.error().message(), "pong handler says stop");
    EXPECT_EQ(seen, (std::vector<std::string>{"ping:a", "pong:b", "pong:stop"}));
    // Restoring the default ping handler answers pings again.
    p.conn->SetPingHandler(nullptr);
    // The read side has failed by now, so the default handler is fetched and called directly and
    // not through an incoming ping.
    auto h = p.conn->PingHandler();
    EXPECT_TRUE(co_await h("again"));
    // This is the first frame the peer gets, which also confirms that ping "a" was never answered.
    auto [b0, payload] = co_await readFrame(p.peer);
    EXPECT_EQ(b0, 0x8A);
    EXPECT_EQ(payload, "again");
  }());
}

TEST(WsConn, CloseHandshakeBetweenTwoConnections) {
  runSync([]() -> asio::awaitable<void> {
    auto [a, b] = co_await wstest::tcpPair();
    auto server = newConn(http::makeTcpStream(std::move(a)), true, 0, 0, nullptr);
    auto client = newConn(http::makeTcpStream(std::move(b)), false, 0, 0, nullptr);
    nlohmann::json doc;
    doc["a"] = "<b>&";
    doc["n"] = 1;
    EXPECT_TRUE(co_await client->WriteJSON(doc));
    nlohmann::json v;
    auto m = co_await server->ReadMessage();
    EXPECT_EQ(m->data, "{\"a\":\"\\u003cb\\u003e\\u0026\",\"n\":1}\n");
    // ReadMessage has consumed the document, so the same text is sent again for ReadJSON, which
    // must turn the escapes back into the characters.
    EXPECT_TRUE(co_await client->WriteMessage(TextMessage, m->data));
    EXPECT_TRUE(co_await server->ReadJSON(v));
    EXPECT_EQ(v["a"], "<b>&");
    EXPECT_TRUE(co_await client->WriteMessage(TextMessage, ""));
    auto empty = co_await server->ReadJSON(v);
    // An empty message holds no JSON value and is reported as an unexpected end, not as null.
    EXPECT_EQ(empty.error().message(), "unexpected EOF");

    EXPECT_TRUE(co_await server->WriteControl(CloseMessage, FormatCloseMessage(4000, "done"), Clock::now() + std::chrono::seconds(1)));
    // Sending a close, even through WriteControl, ends data writing on that side. Reading goes on,
    // because the peer's answer is still due.
    auto after = co_await server->WriteMessage(TextMessage, "late");
    EXPECT_EQ(after.error(), ErrCloseSent);
    // Reading the close also makes the client answer it, which the server's next read depends on.
    auto cr = co_await client->ReadMessage();
    EXPECT_EQ(cr.error().message(), "websocket: close 4000: done");
    auto sr = co_await server->ReadMessage();
    EXPECT_TRUE(sr.error().closeError());
    if (!sr.error().closeError()) co_return;
    EXPECT_EQ(sr.error().closeError()->code, 4000);
    // Both helpers take the list of expected codes: the first is true when the code is in it, the
    // second only for a close error whose code isn't.
    EXPECT_TRUE(IsCloseError(sr.error(), {4000}));
    EXPECT_FALSE(IsUnexpectedCloseError(sr.error(), {4000, 1000}));
    server->Close();
    server->Close();  // repeating is harmless
  }());
}

TEST(WsConn, WriteDeadlineFailsTheConnectionForWriting) {
  runSync([]() -> asio::awaitable<void> {
    auto p = co_await makePair(true);
    // The peer reads nothing, so a large message can't leave before the deadline.
    p.conn->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(200));
    std::string huge(64 << 20, 'w');
    auto r = co_await p.conn->WriteMessage(BinaryMessage, huge);
    EXPECT_FALSE(r);
    if (r) co_return;
    EXPECT_TRUE(r.error().timeout());
    // The error names the operation and the network, then gives the cause.
    EXPECT_NE(r.error().message().find("write tcp "), std::string::npos) << r.error().message();
    // The first write error stays.
    p.conn->SetWriteDeadline({});
    // Removing the deadline doesn't revive the connection. Part of a frame may already have gone
    // out, so anything written after it would be read as the rest of that frame.
    auto again = co_await p.conn->WriteMessage(TextMessage, "x");
    EXPECT_EQ(again.error(), r.error());
    // Control frames share the stream, so they get the same stored error.
    auto ctl = co_await p.conn->WriteControl(PingMessage, "", {});
    EXPECT_EQ(ctl.error(), r.error());
  }());
}

TEST(WsConn, WriteBufferPoolLendsOneBufferPerMessage) {
  runSync([]() -> asio::awaitable<void> {
    auto [a, b] = co_await wstest::tcpPair();
    // Declared before the connection that keeps a pointer to it, so it is destroyed after that
    // connection.
    SimpleBufferPool pool;
    auto c = newConn(http::makeTcpStream(std::move(a)), false, 0, 100, &pool);
    auto peer = newConn(http::makeTcpStream(std::move(b)), true, 0, 0, nullptr);
    // 250 bytes don't fit in a 100-byte buffer, so the one lent buffer has to be sent and refilled
    // within a message.
    std::string msg(250, 'q');
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(co_await c->WriteMessage(TextMessage, msg));
      auto m = co_await peer->ReadMessage();
      EXPECT_TRUE(m && m->data == msg);
      // Between messages the buffer is back in the pool, sized for 100 bytes plus the header room.
      auto buf = pool.Get();
      // 114 is 100 plus 14, the largest frame header: 2 basic bytes, 8 of extended length and 4 of
      // mask key.
      EXPECT_EQ(buf.size(), 114u);
      // Returned so that the next round's message can borrow it again.
      pool.Put(std::move(buf));
    }
  }());
}

namespace {
// A stream that counts the writes it passes on.
class CountingStream final : public http::Stream {
 public:
  explicit CountingStream(std::unique_ptr<http::Stream> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, http::error_code& ec) override {
    return inner_->readSome(buf, ec);
  }
  asio::awaitable<std::size_t> write(asio::const_buffer buf, http::error_code& ec) override {
    ++writes;
    return inner_->write(buf, ec);
  }
  asio::awaitable<std::size_t> write(const std::vector<asio::const_buffer>& bufs, http::error_code& ec) override {
    ++writes;
    return inner_->write(bufs, ec);
  }
  asio::awaitable<void> shutdown() override { return inner_->shutdown(); }
  void close() override { inner_->close(); }
  http::tcp::socket& socket() override { return inner_->socket(); }
  bool isTls() const override { return false; }
  int writes = 0;

 private:
  std::unique_ptr<http::Stream> inner_;
};

struct CountedPair {
  ConnPtr conn;
  CountingStream* stream;
  http::tcp::socket peer;
};

asio::awaitable<CountedPair> makeCountedServer(bool coalesce) {
  auto [a, b] = co_await wstest::tcpPair();
  auto counting = std::make_unique<CountingStream>(http::makeTcpStream(std::move(a)));
  CountingStream* raw = counting.get();
  auto c = newConn(std::move(counting), true, 0, 0, nullptr);
  c->EnableWriteCoalescing(coalesce);
  co_return CountedPair{c, raw, std::move(b)};
}
}  // namespace

TEST(WsConn, RepliesToFramesThatArriveTogetherLeaveTogetherAndInOrder) {
  for (bool coalesce : {false, true}) {
    runSync([coalesce]() -> asio::awaitable<void> {
      auto p = co_await makeCountedServer(coalesce);
      // Four messages and a ping in one write: the replies are queued while more whole frames
      // are buffered, and the pong (a control frame) goes after the replies already written.
      std::string burst;
      for (int i = 1; i <= 4; ++i) burst += frame(0x81, "m" + std::to_string(i), true);
      burst += frame(0x89, "ping?", true);
      co_await asio::async_write(p.peer, asio::buffer(burst), asio::use_awaitable);
      for (int i = 1; i <= 4; ++i) {
        auto m = co_await p.conn->ReadMessage();
        EXPECT_TRUE(m);
        EXPECT_EQ(m->data, "m" + std::to_string(i));
        EXPECT_TRUE(co_await p.conn->WriteMessage(TextMessage, "echo " + m->data));
      }
      // The next read meets the ping, answers it and then waits for the peer: everything
      // written so far must be on its way before that wait.
      auto ex = co_await asio::this_coro::executor;
      std::optional<ws::Result<Message>> last;
      async::Latch readerDone(ex);
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        last.emplace(co_await p.conn->ReadMessage());
        readerDone.set();
      }, asio::detached);
      for (int i = 1; i <= 4; ++i) {
        auto [b0, payload] = co_await readFrame(p.peer);
        EXPECT_EQ(b0, 0x81);
        EXPECT_EQ(payload, "echo m" + std::to_string(i));
      }
      auto [b0, payload] = co_await readFrame(p.peer);
      EXPECT_EQ(b0, 0x8A);
      EXPECT_EQ(payload, "ping?");
      EXPECT_EQ(p.stream->writes, coalesce ? 2 : 5) << "coalesce " << coalesce;
      co_await asio::async_write(p.peer, asio::buffer(frame(0x81, "last", true)), asio::use_awaitable);
      EXPECT_TRUE(co_await readerDone.wait(Clock::now() + std::chrono::seconds(10)));
      EXPECT_TRUE(last && *last);
      if (last && *last) {
        EXPECT_EQ((*last)->data, "last");
      }
    }());
  }
}

TEST(WsConn, AFailedGatheredWriteIsTheWritersNextError) {
  runSync([]() -> asio::awaitable<void> {
    auto p = co_await makeCountedServer(true);
    std::string burst = frame(0x81, "a", true) + frame(0x81, "b", true);
    co_await asio::async_write(p.peer, asio::buffer(burst), asio::use_awaitable);
    auto a = co_await p.conn->ReadMessage();
    EXPECT_TRUE(a);
    EXPECT_TRUE(co_await p.conn->WriteMessage(TextMessage, "queued"));  // "b" is still buffered
    EXPECT_EQ(p.stream->writes, 0);
    p.stream->close();  // the stream fails under the queued reply
    auto b = co_await p.conn->ReadMessage();  // whole frame buffered: no stream read, no flush yet
    EXPECT_TRUE(b);
    auto sent = co_await p.conn->WriteMessage(TextMessage, "after");
    EXPECT_FALSE(sent);
    auto again = co_await p.conn->WriteMessage(TextMessage, "again");
    EXPECT_FALSE(again);
    if (!sent) {
      EXPECT_EQ(sent.error().kind(), ws::Error::Kind::Io);
    }
  }());
}
