// Framing: masking, length forms, fragmentation through the write buffer, the server's
// large-write path, close payloads and error texts.
#include <gtest/gtest.h>

#include <random>

#include "http/stream.hpp"
#include "http/testing.hpp"
#include "ws/conn.hpp"
#include "ws/mask.hpp"
#include "ws/testing.hpp"

using namespace kestrove;
using namespace kestrove::ws;
using http::runSync;

namespace {

// Reference for maskBytes, one byte at a time. It returns the key position for the byte after the
// range, so calls can be chained: with pos 3 and n 2 it uses key[3] and key[0] and returns 1.
std::size_t maskSlow(const std::array<std::uint8_t, 4>& key, std::size_t pos, std::uint8_t* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) b[i] ^= key[(pos + i) & 3];
  return (pos + n) & 3;
}

// A parsed frame header as it went over the wire.
struct WireFrame {
  // Kept raw so that a test can check the final bit (0x80) and the opcode in one comparison; 0x82
  // is a final binary frame.
  std::uint8_t b0;
  bool masked;
  int lengthForm;  // 7, 16 or 64
  std::uint64_t length;
  // Holds the unmasked bytes, whichever side sent the frame.
  std::string payload;
};

// Consumes exactly one frame, so repeated calls walk the stream frame by frame. It doesn't check
// that the sender chose the shortest length form; it records the form for the test to judge. A
// failed read throws out of the coroutine.
asio::awaitable<WireFrame> readWireFrame(http::tcp::socket& s) {
  std::uint8_t h[2];
  co_await asio::async_read(s, asio::buffer(h), asio::use_awaitable);
  // The low seven bits are either the length itself or the markers 126 and 127, which announce a
  // 2-byte or 8-byte length next.
  WireFrame f{h[0], (h[1] & 0x80) != 0, 7, static_cast<std::uint64_t>(h[1] & 0x7f), {}};
  if (f.length == 126) {
    std::uint8_t e[2];
    co_await asio::async_read(s, asio::buffer(e), asio::use_awaitable);
    // Extended lengths are big-endian: the bytes 01 00 mean 256.
    f.length = (e[0] << 8) | e[1];
    f.lengthForm = 16;
  } else if (f.length == 127) {
    std::uint8_t e[8];
    co_await asio::async_read(s, asio::buffer(e), asio::use_awaitable);
    f.length = 0;
    for (auto c : e) f.length = (f.length << 8) | c;
    f.lengthForm = 64;
  }
  std::array<std::uint8_t, 4> key{};
  // The key sits between the length and the payload, so it must be read here, and only when the
  // mask bit says it exists.
  if (f.masked) co_await asio::async_read(s, asio::buffer(key), asio::use_awaitable);
  f.payload.resize(f.length);
  co_await asio::async_read(s, asio::buffer(f.payload), asio::use_awaitable);
  // Masking is its own inverse, and every frame starts at key position 0.
  if (f.masked) maskBytes(key, 0, f.payload.data(), f.payload.size());
  co_return f;
}

}  // namespace

TEST(WsMask, MatchesBytewiseForAllAlignmentsPositionsAndLengths) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Room for the largest offset plus the longest run: 8 + 291 = 299.
  std::vector<std::uint8_t> base(300);
  for (auto& b : base) b = static_cast<std::uint8_t>(rng());
  std::array<std::uint8_t, 4> key{0x12, 0x34, 0x56, 0x78};
  // Nine consecutive offsets cover every alignment within an 8-byte word, wherever the vector's
  // storage begins.
  for (std::size_t offset = 0; offset < 9; ++offset)
    for (std::size_t pos = 0; pos < 4; ++pos)
      for (std::size_t n : {0, 1, 3, 7, 8, 15, 16, 17, 31, 64, 65, 200, 291}) {
        auto a = base, b = base;
        auto pa = maskBytes(key, pos, a.data() + offset, n);
        auto pb = maskSlow(key, pos, b.data() + offset, n);
        ASSERT_EQ(pa, pb) << offset << " " << pos << " " << n;
        // Compares the whole buffers, so a write before or past the requested range fails too.
        ASSERT_EQ(a, b) << offset << " " << pos << " " << n;
      }
}

TEST(WsMask, UnmaskingAcrossSplitReadsContinuesTheKeyPosition) {
  std::string data = "The quick brown fox jumps over the lazy dog, twice over.";
  std::array<std::uint8_t, 4> key{9, 8, 7, 6};
  std::string whole = data, split = data;
  maskBytes(key, 0, whole.data(), whole.size());
  std::size_t pos = 0;
  // The chunks grow by two from 3 bytes, starting at 0, 3, 8, 15, 24, 35 and 48. Odd sizes move
  // the key position, which has to be carried over from call to call; the last chunk is cut from
  // 15 to the 8 bytes left.
  for (std::size_t at = 0, step = 3; at < split.size(); at += step, step += 2)
    pos = maskBytes(key, pos, split.data() + at, std::min(step, split.size() - at));
  EXPECT_EQ(whole, split);
}

TEST(WsFrame, CloseErrorTexts) {
  struct Case {
    int code;
    std::string text, want;
  } cases[] = {
      {1000, "", "websocket: close 1000 (normal)"},
      {1001, "bye", "websocket: close 1001 (going away): bye"},
      {1002, "", "websocket: close 1002 (protocol error)"},
      {1003, "", "websocket: close 1003 (unsupported data)"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1008, "", "websocket: close 1008 (policy violation)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "", "websocket: close 1011 (internal server error)"},
      {1012, "", "websocket: close 1012"},
      {1015, "", "websocket: close 1015 (TLS handshake error)"},
      {4001, "custom", "websocket: close 4001: custom"},
  };
  // A code without a known name, such as 1012 or 4001, gets no parentheses, and the text follows a
  // colon only when it isn't empty.
  for (const auto& c : cases) EXPECT_EQ(ws::Error::fromClose(c.code, c.text).message(), c.want);
  EXPECT_EQ(errUnexpectedEOF.message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST(WsFrame, ErrorValuesAndTexts) {
  EXPECT_EQ(ErrCloseSent.message(), "websocket: close sent");
  EXPECT_EQ(ErrReadLimit.message(), "websocket: read limit exceeded");
  EXPECT_EQ(errBadWriteOpCode.message(), "websocket: bad write message type");
  EXPECT_EQ(errInvalidControlFrame.message(), "websocket: invalid control frame");
  EXPECT_EQ(errWriteClosed.message(), "websocket: write closed");
  EXPECT_EQ(errWriteTimeout.message(), "websocket: write timeout");
  EXPECT_TRUE(errWriteTimeout.timeout());
  EXPECT_TRUE(errWriteTimeout.temporary());
  EXPECT_EQ(ErrBadHandshake.message(), "websocket: bad handshake");
  EXPECT_EQ(errMalformedURL.message(), "malformed ws or wss URL");
  EXPECT_EQ(errInvalidCompression.message(), "websocket: invalid compression negotiation");
  EXPECT_FALSE(ErrCloseSent == ErrReadLimit);
}

TEST(WsFrame, FormatCloseMessageAndReceivedCodes) {
  // The code goes first in big-endian order: 1000 is 0x03e8. The literal is split because the b of
  // "bye" would otherwise be read as another hex digit of the escape.
  EXPECT_EQ(FormatCloseMessage(1000, "bye"), std::string("\x03\xe8" "bye", 5));
  EXPECT_EQ(FormatCloseMessage(4999, ""), std::string("\x13\x87", 2));
  // 1005 stands for "no status received" and may not appear in a frame, so the payload is empty
  // and the text is dropped.
  EXPECT_EQ(FormatCloseMessage(1005, "ignored"), "");
  // The two lists meet at the edges of the accepted ranges: 2999 and 3000, 4999 and 5000, 1013 and
  // 1014.
  for (int ok : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 3000, 4000, 4999})
    EXPECT_TRUE(isValidReceivedCloseCode(ok)) << ok;
  for (int bad : {0, 999, 1004, 1005, 1006, 1014, 1015, 1016, 2000, 2999, 5000, 65535})
    EXPECT_FALSE(isValidReceivedCloseCode(bad)) << bad;
}

TEST(WsFrame, PayloadLengthFormsFromServerAndClient) {
  runSync([]() -> asio::awaitable<void> {
    for (bool server : {true, false}) {
      // The connection under test takes one end; the other stays a bare socket, so the test sees
      // the bytes as sent.
      auto [a, b] = co_await wstest::tcpPair();
      auto c = newConn(http::makeTcpStream(std::move(a)), server, 0, 0, nullptr);
      struct Case {
        std::size_t n;
        // The sizes sit on both sides of each change of form: 125 and 126, 65535 and 65536.
        int form;
      } cases[] = {{0, 7}, {125, 7}, {126, 16}, {65535, 16}, {65536, 64}};
      for (auto cs : cases) {
        std::string payload(cs.n, 'x');
        // Server frames go out whole; a client's large message is fragmented by the buffer.
        if (!server && cs.n > 4096) continue;
        auto r = co_await c->WriteMessage(BinaryMessage, payload);
        EXPECT_TRUE(r);
        auto f = co_await readWireFrame(b);
        EXPECT_EQ(f.b0, 0x82);
        // Clients must mask their frames and servers must not.
        EXPECT_EQ(f.masked, !server);
        EXPECT_EQ(f.lengthForm, cs.form) << cs.n;
        EXPECT_EQ(f.payload, payload);
      }
    }
  }());
}

TEST(WsFrame, ClientMessageIsSplitByTheWriteBuffer) {
  runSync([]() -> asio::awaitable<void> {
    auto [a, b] = co_await wstest::tcpPair();
    auto c = newConn(http::makeTcpStream(std::move(a)), false, 0, 0, nullptr);
    std::string msg(10000, 'a');
    // A repeating alphabet makes lost or swapped fragments visible: 4096 % 26 is 14, so the second
    // frame starts with 'o' and not 'a'.
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>('a' + i % 26);
    EXPECT_TRUE(co_await c->WriteMessage(TextMessage, msg));
    std::vector<WireFrame> frames;
    std::string joined;
    do {
      frames.push_back(co_await readWireFrame(b));
      joined += frames.back().payload;
    } while (!(frames.back().b0 & 0x80));
    EXPECT_EQ(frames.size(), 3u);
    // The ASSERT macros use a plain return, which a coroutine can't contain, so the test checks
    // again and leaves by co_return before indexing.
    if (frames.size() != 3) co_return;
    // Only the first fragment carries the text opcode; the others use opcode 0, and only the last
    // has the final bit.
    EXPECT_EQ(frames[0].b0, 0x01);
    EXPECT_EQ(frames[1].b0, 0x00);
    EXPECT_EQ(frames[2].b0, 0x80);
    EXPECT_EQ(frames[0].length, 4096u);
    EXPECT_EQ(frames[1].length, 4096u);
    // The remainder: 10000 - 2 * 4096 = 1808.
    EXPECT_EQ(frames[2].length, 1808u);
    EXPECT_EQ(joined, msg);
  }());
}

TEST(WsFrame, WriterFramesAndLargeServerWrites) {
  runSync([]() -> asio::awaitable<void> {
    auto [a, b] = co_await wstest::tcpPair();
    auto c = newConn(http::makeTcpStream(std::move(a)), true, 0, 0, nullptr);
    // Small writes collect in the buffer; a write over twice the buffer leaves as one
    // frame together with what was buffered; Close sends an empty final frame.
    auto w = co_await c->NextWriter(BinaryMessage);
    EXPECT_TRUE(w);
    EXPECT_TRUE(co_await (*w)->Write("head-"));
    std::string big(3 * 4110, 'B');
    EXPECT_TRUE(co_await (*w)->Write(big));
    EXPECT_TRUE(co_await (*w)->Close());
    auto f1 = co_await readWireFrame(b);
    // No final bit yet: the writer can't know that the message is complete until Close.
    EXPECT_EQ(f1.b0, 0x02);
    EXPECT_EQ(f1.payload, "head-" + big);
    auto f2 = co_await readWireFrame(b);
    EXPECT_EQ(f2.b0, 0x80);
    EXPECT_EQ(f2.length, 0u);
    // The closed writer refuses more data.
    auto again = co_await (*w)->Write("x");
    EXPECT_FALSE(again);
    EXPECT_EQ(again.error(), errWriteClosed);
    // An empty message is one final frame without payload.
    EXPECT_TRUE(co_await c->WriteMessage(TextMessage, ""));
    auto f3 = co_await readWireFrame(b);
    EXPECT_EQ(f3.b0, 0x81);
    EXPECT_EQ(f3.length, 0u);
    // Starting a new message finishes an open one.
    auto w2 = co_await c->NextWriter(TextMessage);
    EXPECT_TRUE(co_await (*w2)->Write("open"));
    EXPECT_TRUE(co_await c->WriteMessage(TextMessage, "next"));
    auto f4 = co_await readWireFrame(b);
    auto f5 = co_await readWireFrame(b);
    // Nothing of this message had left the buffer, so it goes out as one frame with both opcode
    // and final bit, ahead of "next".
    EXPECT_EQ(f4.b0, 0x81);
    EXPECT_EQ(f4.payload, "open");
    EXPECT_EQ(f5.payload, "next");
  }());
}

TEST(WsFrame, BadMessageTypesAndControlSizes) {
  runSync([]() -> asio::awaitable<void> {
    auto [a, b] = co_await wstest::tcpPair();
    auto c = newConn(http::makeTcpStream(std::move(a)), true, 0, 0, nullptr);
    // Far enough away that the deadline can't be what fails the calls below.
    auto far = Clock::now() + std::chrono::seconds(5);
    // Continuation and reserved opcodes. Control types are not refused here: the pong below gets
    // as far as the size check.
    for (int t : {0, 3, 7, 11, 15}) {
      auto r = co_await c->WriteMessage(t, "x");
      EXPECT_EQ(r.error(), errBadWriteOpCode) << t;
    }
    // WriteControl turns down the data types 1 and 2 as well.
    for (int t : {0, 1, 2, 3}) {
      auto r = co_await c->WriteControl(t, "x", far);
      EXPECT_EQ(r.error(), errBadWriteOpCode) << t;
    }
    EXPECT_TRUE(co_await c->WriteControl(PingMessage, std::string(125, 'p'), far));
    auto big = co_await c->WriteControl(PingMessage, std::string(126, 'p'), far);
    EXPECT_EQ(big.error(), errInvalidControlFrame);
    // The 125-byte limit on control payloads also holds on the WriteMessage path.
    auto viaWriter = co_await c->WriteMessage(PongMessage, std::string(126, 'p'));
    EXPECT_EQ(viaWriter.error(), errInvalidControlFrame);
    // The refused calls must leave the connection usable.
    EXPECT_TRUE(co_await c->WriteMessage(TextMessage, "after"));
    // Only the 125-byte ping and the text went out.
    auto f1 = co_await readWireFrame(b);
    EXPECT_EQ(f1.b0, 0x89);
    EXPECT_EQ(f1.length, 125u);
    auto f2 = co_await readWireFrame(b);
    EXPECT_EQ(f2.b0, 0x81);
    EXPECT_EQ(f2.payload, "after");
  }());
}

TEST(WsError, ConvertsToTheProgramErrorKeepingKindTextAndStreamCode) {
  struct Case {
    ws::Error err;
    std::error_code want;
  } cases[] = {
      {ErrCloseSent, {static_cast<int>(ws::Error::Kind::CloseSent) + 1, ws::errorCategory()}},
      {ErrReadLimit, {static_cast<int>(ws::Error::Kind::ReadLimit) + 1, ws::errorCategory()}},
      {ws::Error::fromClose(1001, "bye"), {static_cast<int>(ws::Error::Kind::Close) + 1, ws::errorCategory()}},
      {ws::Error(ws::Error::Kind::Io, "read: Connection reset by peer", false, false,
             boost::system::error_code(ECONNRESET, boost::system::generic_category())),
       std::make_error_code(std::errc::connection_reset)},
      {ws::Error(ws::Error::Kind::Io, "stream failed"), {static_cast<int>(ws::Error::Kind::Io) + 1, ws::errorCategory()}},
  };
  for (const auto& c : cases) {
    kestrove::Error e = c.err.toError();
    EXPECT_EQ(e.text, c.err.message());
    EXPECT_EQ(e.code, c.want) << c.err.message();
    EXPECT_TRUE(e.code) << "an error code of 0 would read as no error";
  }
  EXPECT_TRUE(ws::Error(ws::Error::Kind::Other, "x").toError().code);
  EXPECT_STREQ(ws::errorCategory().name(), "websocket");
  EXPECT_EQ(ErrReadLimit.toError().code.message(), "read limit exceeded");
}
