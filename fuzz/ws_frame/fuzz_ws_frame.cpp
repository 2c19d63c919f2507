// Fuzz target for the WebSocket frame reader: arbitrary bytes arrive from the peer, in
// chunks of varying size, on a server or client connection with or without compression
// and a read limit. Nothing may crash, leak, hang or allocate far beyond what arrived.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/stream.hpp"
#include "ws/conn.hpp"
#include "ws/handshake.hpp"

namespace asio = boost::asio;
using namespace kestrove;

namespace {

// Hands out the input in chunks, then the end of the stream; swallows writes.
class MemStream final : public http::Stream {
 public:
  MemStream(asio::io_context& io, std::string data, std::size_t chunk) : sock_(io), data_(std::move(data)), chunk_(chunk) {}
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, http::error_code& ec) override {
    ec = {};
    if (closed_) {
      ec = asio::error::operation_aborted;
      co_return 0;
    }
    if (pos_ >= data_.size()) {
      ec = asio::error::eof;
      co_return 0;
    }
    std::size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<std::size_t> write(asio::const_buffer buf, http::error_code& ec) override {
    ec = closed_ ? asio::error::operation_aborted : http::error_code{};
    co_return buf.size();
  }
  asio::awaitable<std::size_t> write(const std::vector<asio::const_buffer>& bufs, http::error_code& ec) override {
    ec = closed_ ? asio::error::operation_aborted : http::error_code{};
    co_return asio::buffer_size(bufs);
  }
  asio::awaitable<void> shutdown() override { co_return; }
  void close() override { closed_ = true; }
  http::tcp::socket& socket() override { return sock_; }
  bool isTls() const override { return false; }

 private:
  http::tcp::socket sock_;
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

asio::awaitable<void> drive(ws::ConnPtr c, bool useReader) {
  // Fewer reads than the repeated-failure fault allows.
  for (int i = 0; i < 50; ++i) {
    if (useReader) {
      auto r = co_await c->NextReader();
      if (!r) break;
      char buf[7];
      for (;;) {
        auto n = co_await r->second->Read(asio::buffer(buf));
        if (!n || *n == 0) break;
      }
    } else {
      auto m = co_await c->ReadMessage();
      if (!m) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint8_t flags = data[0];
  std::size_t chunk = 1 + data[1] % 64;
  std::string input(reinterpret_cast<const char*>(data + 2), size - 2);

  // The header helpers see the same bytes as a header value.
  http::Headers h;
  h.add("Sec-WebSocket-Extensions", input);
  h.add("Connection", input);
  (void)ws::parseExtensions(h);
  (void)ws::tokenListContainsValue(h, "Connection", "upgrade");
  (void)ws::isValidChallengeKey(input);

  asio::io_context io(1);
  bool server = flags & 1;
  std::size_t readBuf = (flags & 2) ? 125 : 0;
  auto c = ws::newConn(std::make_unique<MemStream>(io, std::move(input), (flags & 4) ? chunk : 4096), server, readBuf, 0, nullptr);
  if (flags & 8) c->enableCompression();
  if (flags & 16) c->SetReadLimit(1 + (flags >> 5) * 4096);
  asio::co_spawn(io, drive(c, flags & 32), asio::detached);
  io.run();
  return 0;
}
