#include "agent/signature.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "agent/config.hpp"
#include "agent/replies.hpp"
#include "core/digest.hpp"
#include "core/offload.hpp"
#include "core/process.hpp"

namespace kestrove::agent {

namespace {

std::mutex gSigningMu;
std::string gEnvSecret;

constexpr std::size_t kMaxSmallBody = 1 << 20;
constexpr std::size_t kMaxTrailing = 1 << 20;  // bytes after the form's end that are still hashed
constexpr const char* kCheckKey = "agent.signature";

// The body as the handler sees it, fed to the HMAC on the way.
class HashingBody : public http::Body {
 public:
  HashingBody(http::Body* inner, const std::string& key) : inner_(inner), mac_(key) {}
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, http::error_code& ec) override {
    std::size_t n = co_await inner_->readSome(buf, ec);
    if (n > 0) mac_.update(buf.data(), n);
    co_return n;
  }
  std::string finish() { return mac_.finish(); }

 private:
  http::Body* inner_;
  Sha256Stream mac_;
};

// A body already read, handed on as it was.
class TextBody : public http::Body {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  asio::awaitable<std::size_t> readSome(asio::mutable_buffer buf, http::error_code&) override {
    std::size_t n = std::min(buf.size(), text_.size() - pos_);
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// Puts the request's own body back when the step's frame ends, also when a later step throws
// (the server still drains the body afterwards).
class BodySwap {
 public:
  BodySwap(http::Request& r, http::Body* replacement) : r_(r), original_(r.body) { r.body = replacement; }
  ~BodySwap() { r_.body = original_; }
  BodySwap(const BodySwap&) = delete;
  BodySwap& operator=(const BodySwap&) = delete;

 private:
  http::Request& r_;
  http::Body* original_;
};

struct PendingCheck {
  HashingBody* body = nullptr;
  std::string expected;  // the 32 bytes sent
};

asio::awaitable<void> refuse401(Context& c, const std::string& text) {
  c.Error(text);
  c.Abort();
  co_await c.JSON(401, errorBody(text));
}

// The signature sent, as bytes; "" with why set when missing or malformed.
std::string sentSignature(Context& c, std::string& why) {
  const std::string* h = c.request.header.find(kSignatureHeader);
  if (!h) {
    why = std::string("缺少签名: 请求需要 ") + kSignatureHeader + " 头 (sha256=<请求体的 HMAC-SHA256>)";
    return {};
  }
  std::string_view v = *h;
  constexpr std::string_view prefix = "sha256=";
  bool ok = false;
  std::string bytes;
  if (v.starts_with(prefix) && v.size() == prefix.size() + 64) bytes = fromHex(v.substr(prefix.size()), ok);
  if (!ok) {
    why = std::string("签名格式无效: ") + kSignatureHeader + " 应为 sha256= 加 64 位十六进制";
    return {};
  }
  return bytes;
}

const char* kSignatureMismatch = "签名校验失败: 签名与请求体不符";

}  // namespace

void InitSigning() {
  // Read once at start, before the agent's threads run.
  const char* v = std::getenv(kSigningSecretEnv);  // NOLINT(concurrency-mt-unsafe)
  {
    std::lock_guard lk(gSigningMu);
    gEnvSecret = v ? v : "";
  }
  hideFromChildren(kSigningSecretEnv);
}

std::string SigningSecret() {
  {
    std::lock_guard lk(gSigningMu);
    if (!gEnvSecret.empty()) return gEnvSecret;
  }
  auto s = CachedSettings();
  return s ? s->signingSecret : std::string();
}

HandlerFunc SignatureStep(bool streaming) {
  return [streaming](Context& c) -> asio::awaitable<void> {
    std::string secret = SigningSecret();
    if (secret.empty()) {
      // A secret file that cannot be read must not mean "no signature needed".
      if (std::string problem = SigningSecretProblem(); !problem.empty()) {
        std::string text = "签名密钥文件无法读取, 拒绝执行: " + problem;
        c.Error(text);
        c.Abort();
        co_await c.JSON(500, errorBody(text));
        co_return;
      }
      co_await c.Next();
      co_return;
    }
    std::string why;
    std::string sent = sentSignature(c, why);
    if (sent.empty()) {
      co_await refuse401(c, why);
      co_return;
    }
    HashingBody hashing(c.request.body, secret);
    if (streaming) {
      auto check = std::make_shared<PendingCheck>();
      check->body = &hashing;
      check->expected = std::move(sent);
      // Reset first on the way out, so that nothing verifies against a body that is gone.
      struct Forget {
        std::shared_ptr<PendingCheck> check;
        ~Forget() { check->body = nullptr; }
      };
      BodySwap swap(c.request, &hashing);
      Forget forget{check};
      c.Set(kCheckKey, check);
      co_await c.Next();
      co_return;
    }
    http::error_code ec;
    std::string body = co_await hashing.readAll(ec, kMaxSmallBody);
    if (ec) {
      co_await refuse401(c, std::string("签名校验失败: 无法读取请求体: ") + ec.message());
      co_return;
    }
    std::string digest = hashing.finish();
    if (body.empty() && c.request.method == "GET") {
      // A request without a body (GET /start?appName=api) signs its target instead: the
      // signature of an empty body would fit every such request, for any application.
      Sha256Stream mac(secret);
      mac.update(c.request.target);
      digest = mac.finish();
    }
    if (!constantTimeEquals(digest, sent)) {
      co_await refuse401(c, kSignatureMismatch);
      co_return;
    }
    TextBody replay(std::move(body));
    BodySwap swap(c.request, &replay);
    co_await c.Next();
  };
}

asio::awaitable<bool> verifySignature(Context& c) {
  const std::any* a = c.Get(kCheckKey);
  if (!a) co_return true;
  auto check = std::any_cast<std::shared_ptr<PendingCheck>>(*a);
  if (!check->body) co_return true;
  // Whatever follows the form (an epilogue) is part of the signed body too.
  char buf[16384];
  std::size_t trailing = 0;
  for (;;) {
    http::error_code ec;
    std::size_t n = co_await check->body->readSome(asio::buffer(buf), ec);
    if (ec || n == 0) break;
    trailing += n;
    if (trailing > kMaxTrailing) {
      co_await refuse401(c, "签名校验失败: 表单之后的内容过多");
      co_return false;
    }
  }
  bool ok = constantTimeEquals(check->body->finish(), check->expected);
  if (!ok) co_await refuse401(c, kSignatureMismatch);
  co_return ok;
}

}  // namespace kestrove::agent
