#include "mock/request_body.hpp"

#include <any>
#include <cstring>

#include "http/reply.hpp"

namespace kestrove::mock {

namespace {

// A body of unknown length takes the budget in steps of this size as it arrives.
constexpr std::size_t kBudgetStep = 1u << 20;

class ReplayBody : public http::Body {
 public:
  std::string data;
  std::size_t pos = 0;
  std::size_t held = 0;  // bytes taken from the budget, given back with the request
  bool refused = false;

  ~ReplayBody() override {
    if (held) bodyBudget().give(held);
  }
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, http::error_code& ec) override {
    ec = {};
    std::size_t n = std::min(buf.size(), data.size() - pos);
    std::memcpy(buf.data(), data.data() + pos, n);
    pos += n;
    co_return n;
  }
  void release(std::size_t keep) {
    if (held > keep) bodyBudget().give(held - keep);
    held = keep;
  }
};

constexpr const char* kKey = "mock.body";

ReplayBody* replayOf(const http::Request& r) {
  auto it = r.context.find(kKey);
  if (it == r.context.end()) return nullptr;
  return std::any_cast<const std::shared_ptr<ReplayBody>&>(it->second).get();
}

}  // namespace

bool BodyBudget::take(std::size_t n) {
  std::size_t cur = held_.load(std::memory_order_relaxed);
  do {
    if (n > capacity_ - cur) return false;
  } while (!held_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

BodyBudget& bodyBudget() {
  static BodyBudget budget(kBodyBudgetBytes);
  return budget;
}

asio::awaitable<std::string_view> bufferedBody(http::Request& r) {
  if (ReplayBody* b = replayOf(r)) co_return b->data;
  auto b = std::make_shared<ReplayBody>();
  // Kept by the request from now on, so the budget comes back with it whatever happens.
  r.context[kKey] = b;
  if (r.body && r.contentLength != 0) {
    BodyBudget& budget = bodyBudget();
    if (r.contentLength > 0) {
      // A declared length is taken whole before anything is read: a request let in is not
      // cut off later by others, and one refused costs nothing.
      std::size_t want = std::min(static_cast<std::size_t>(r.contentLength), kMaxBodyBytes);
      if (budget.take(want)) {
        b->held = want;
        b->data.reserve(want);
      } else {
        b->refused = true;
      }
    }
    char buf[16384];
    while (!b->refused && b->data.size() < kMaxBodyBytes) {
      http::error_code ec;
      std::size_t want = std::min(sizeof buf, kMaxBodyBytes - b->data.size());
      std::size_t n = co_await r.body->readSome(asio::buffer(buf, want), ec);
      if (n > 0 && b->data.size() + n > b->held) {
        std::size_t step = std::min(std::max(kBudgetStep, b->data.size() + n - b->held), kMaxBodyBytes - b->held);
        if (!budget.take(step)) {
          b->refused = true;
          break;
        }
        b->held += step;
      }
      if (n > 0) b->data.append(buf, n);
      if (ec || n == 0) break;  // a read failure keeps what was read
    }
    if (b->refused) {
      std::string().swap(b->data);
      b->release(0);
    } else {
      b->release(b->data.size());  // the body was shorter than declared, or ended in a step
    }
  }
  r.body = b.get();
  co_return b->data;
}

bool bodyRefused(const http::Request& r) {
  const ReplayBody* b = replayOf(r);
  return b && b->refused;
}

asio::awaitable<void> answerBodyRefused(http::ResponseWriter& w) {
  w.header().set("Connection", "close");
  co_await http::error(w, "request body too large", 413);
}

void rewindBody(http::Request& r) {
  if (ReplayBody* b = replayOf(r)) {
    b->pos = 0;
    r.body = b;
  }
}

}  // namespace kestrove::mock
