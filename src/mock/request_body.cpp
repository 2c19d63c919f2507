#include "mock/request_body.hpp"

#include <any>
#include <cstring>

namespace kestrove::mock {

namespace {

class ReplayBody : public http::Body {
 public:
  std::string data;
  std::size_t pos = 0;
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, http::error_code& ec) override {
    ec = {};
    std::size_t n = std::min(buf.size(), data.size() - pos);
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    co_return n;
  }
};

constexpr const char* kKey = "mock.body";

}  // namespace

asio::awaitable<std::string_view> bufferedBody(http::Request& r) {
  if (auto it = r.context.find(kKey); it != r.context.end()) {
    auto& b = std::any_cast<std::shared_ptr<ReplayBody>&>(it->second);
    co_return b->data;
  }
  auto b = std::make_shared<ReplayBody>();
  if (r.body && r.contentLength != 0) {
    char buf[16384];
    for (;;) {
      if (b->data.size() >= kMaxBodyBytes) break;
      http::error_code ec;
      std::size_t want = std::min(sizeof buf, kMaxBodyBytes - b->data.size());
      std::size_t n = co_await r.body->readSome(asio::buffer(buf, want), ec);
      if (n > 0) b->data.append(buf, n);
      if (ec || n == 0) break;  // a read failure keeps what was read
    }
  }
  r.context[kKey] = b;
  r.body = b.get();
  co_return b->data;
}

void rewindBody(http::Request& r) {
  if (auto it = r.context.find(kKey); it != r.context.end()) {
    auto& b = std::any_cast<std::shared_ptr<ReplayBody>&>(it->second);
    b->pos = 0;
    r.body = b.get();
  }
}

}  // namespace kestrove::mock
