// permessage-deflate: round trips, the dropped flush marker, levels and limits on what a
// compressed message expands to.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "http/stream.hpp"
#include "http/testing.hpp"
#include "ws/conn.hpp"
#include "ws/mask.hpp"
#include "ws/testing.hpp"

using namespace kestrove;
using namespace kestrove::ws;
using http::runSync;
using wstest::frame;

namespace {

// Compresses in a single deflate call, so the output buffer has to hold everything at once; the
// 1024 spare bytes cover input that doesn't shrink. The result still ends with the flush marker 00
// 00 FF FF, which callers cut off to get the wire form.
std::string rawDeflate(std::string_view in, int level = 6) {
  z_stream zs{};
  // Negative window bits select raw deflate with a 32 KiB window, without the zlib header and
  // checksum, as permessage-deflate requires.
  deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(in.size() + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // A sync flush ends on a byte boundary with an empty stored block, whose last four bytes are the
  // marker. Z_FINISH would write a final block instead, and there would be no marker to cut.
  deflate(&zs, Z_SYNC_FLUSH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// The same seed gives the same text on each run. The final cut to n bytes may fall inside a
// multi-byte character, so the result needn't be valid UTF-8.
std::string randomText(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "{\"k\":1} ", "\xe4\xbd\xa0\xe5\xa5\xbd "};
  std::string s;
  while (s.size() < n) s += words[rng() % 6];
  s.resize(n);
  return s;
}

}  // namespace

TEST(WsCompress, RoundTripsBetweenClientAndServer) {
  runSync([]() -> asio::awaitable<void> {
    auto [a, b] = co_await wstest::tcpPair();
    auto server = newConn(http::makeTcpStream(std::move(a)), true, 0, 0, nullptr);
    auto client = newConn(http::makeTcpStream(std::move(b)), false, 0, 0, nullptr);
    // Compression is switched on directly, with no handshake. Both ends need it, since a
    // connection without it rejects a frame that has RSV1 set.
    server->enableCompression();
    client->enableCompression();
    std::mt19937 rng(3);
    std::string random(300000, '\0');
    for (auto& c : random) c = static_cast<char>(rng());
    // The sizes run from nothing to 3 MiB of repetitive text, and the last message is random bytes
    // that deflate can't shrink.
    std::vector<std::string> msgs = {"", "x", randomText(5000, 1), randomText(3 << 20, 2), random};
    // The levels tried are -2, -1, 0, 1 and 9. Both ends of the accepted range are covered; 10 and
    // -3, just outside it, are refused below.
    for (int level = -2; level <= 9; level += 1) {
      if (level > 1 && level < 9) continue;
      EXPECT_TRUE(client->SetCompressionLevel(level));
      EXPECT_TRUE(server->SetCompressionLevel(level));
      for (const auto& m : msgs) {
        EXPECT_TRUE(co_await client->WriteMessage(BinaryMessage, m));
        auto got = co_await server->ReadMessage();
        EXPECT_TRUE(got);
        EXPECT_EQ(got->data.size(), m.size());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data.
        EXPECT_TRUE(got->data == m);
        EXPECT_TRUE(co_await server->WriteMessage(TextMessage, m));
        auto back = co_await client->ReadMessage();
        EXPECT_TRUE(back && back->data == m);
      }
    }
    auto bad = client->SetCompressionLevel(10);
    EXPECT_EQ(bad.error().message(), "websocket: invalid compression level");
    EXPECT_FALSE(client->SetCompressionLevel(-3));
    // Switched off for writing: messages go out plain, and still read.
    client->EnableWriteCompression(false);
    EXPECT_TRUE(co_await client->WriteMessage(TextMessage, "plain"));
    auto plain = co_await server->ReadMessage();
    EXPECT_EQ(plain->data, "plain");
  }());
}

TEST(WsCompress, FlushMarkerIsDroppedOnTheWireAndRsv1OnlyOnTheFirstFrame) {
  runSync([]() -> asio::awaitable<void> {
    auto [a, b] = co_await wstest::tcpPair();
    auto server = newConn(http::makeTcpStream(std::move(a)), true, 0, 0, nullptr);
    server->enableCompression();
    std::string msg = "Hello Hello Hello Hello";
    EXPECT_TRUE(co_await server->WriteMessage(TextMessage, msg));
    // Two bytes are the whole header here: a server doesn't mask, and a payload under 126 bytes
    // has its length in the low seven bits of the second byte.
    std::uint8_t h[2];
    co_await asio::async_read(b, asio::buffer(h), asio::use_awaitable);
    EXPECT_EQ(h[0], 0xC1);  // FIN + RSV1 + text
    std::string payload(h[1] & 0x7f, '\0');
    co_await asio::async_read(b, asio::buffer(payload), asio::use_awaitable);
    // Level 1 reproduces the connection's output byte for byte when no level has been set on it.
    std::string full = rawDeflate(msg, 1);
    EXPECT_GE(full.size(), 4u);
    // The EXPECT above doesn't stop the test, and size() - 4 would wrap around on a shorter
    // string.
    if (full.size() < 4) co_return;
    EXPECT_EQ(full.substr(full.size() - 4), std::string("\0\0\xff\xff", 4));
    EXPECT_EQ(payload, full.substr(0, full.size() - 4));

    // Fragmented compressed message from a client: RSV1 on the first frame only.
    std::string big = randomText(20000, 5);
    std::string comp = rawDeflate(big);
    comp.resize(comp.size() - 4);
    // 0xC1 & ~0x80 is 0x41: text with RSV1 and no FIN. The cuts after 10 and 110 compressed bytes
    // ignore deflate's own structure, so the fragments have to be joined into one stream for
    // inflating.
    std::string bytes = frame(0xC1 & ~0x80, comp.substr(0, 10), true) + frame(0x00, comp.substr(10, 100), true) +
                        frame(0x80, comp.substr(110), true);
    co_await asio::async_write(b, asio::buffer(bytes), asio::use_awaitable);
    auto got = co_await server->ReadMessage();
    EXPECT_TRUE(got);
    EXPECT_EQ(got->data, big);
  }());
}

TEST(WsCompress, ReadLimitAlsoBoundsTheExpandedSize) {
  runSync([]() -> asio::awaitable<void> {
    auto [a, b] = co_await wstest::tcpPair();
    auto server = newConn(http::makeTcpStream(std::move(a)), true, 0, 0, nullptr);
    server->enableCompression();
    server->SetReadLimit(64 * 1024);
    // 16 MiB of zeros compress to a few KiB: small on the wire, huge when expanded.
    std::string bomb = rawDeflate(std::string(16 << 20, '\0'), 9);
    bomb.resize(bomb.size() - 4);
    // The frame itself is within the limit, so only the expanded size can trigger the error below.
    EXPECT_LT(bomb.size(), 64u * 1024);
    co_await asio::async_write(b, asio::buffer(frame(0xC2, bomb, true)), asio::use_awaitable);
    auto r = co_await server->ReadMessage();
    EXPECT_EQ(r.error(), ErrReadLimit);
    // Four bytes cover the close header and its code: 0x88, a length, then 0x03F1, which is 1009.
    std::uint8_t h[4];
    co_await asio::async_read(b, asio::buffer(h), asio::use_awaitable);
    EXPECT_EQ(h[0], 0x88);
    EXPECT_EQ(h[2], 0x03);
    EXPECT_EQ(h[3], 0xf1);  // 1009
  }());
}

TEST(WsCompress, CorruptDataFailsTheMessage) {
  runSync([]() -> asio::awaitable<void> {
    auto [a, b] = co_await wstest::tcpPair();
    auto server = newConn(http::makeTcpStream(std::move(a)), true, 0, 0, nullptr);
    server->enableCompression();
    // The low three bits of the first 0xFF mark a final block of the reserved type 3, so inflating
    // fails at the start.
    co_await asio::async_write(b, asio::buffer(frame(0xC1, "\xff\xff\xff\xff\xff", true) + frame(0x81, "next", true)),
                               asio::use_awaitable);
    auto r = co_await server->ReadMessage();
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("flate: ", 0), 0u) << r.error().message();
    // The bad message was framed correctly, so the reader still knows where the next frame begins.
    // Unlike a protocol error, corrupt data costs one message and not the connection.
    auto next = co_await server->ReadMessage();
    EXPECT_TRUE(next);
    EXPECT_EQ(next->data, "next");
  }());
}
