#include "http/testing.hpp"

#include "http/path.hpp"
#include "http/sniff.hpp"

namespace kestrove::http {

void ResponseRecorder::writeHeader(int status) {
  if (wrote_) return;
  wrote_ = true;
  code = status;
  headers = pending_;
}

asio::awaitable<error_code> ResponseRecorder::write(std::string_view data) {
  if (!wrote_) {
    if (!pending_.has("Content-Type") && !pending_.has("Content-Encoding") && !data.empty())
      pending_.set("Content-Type", detectContentType(data));
    writeHeader(200);
  }
  body.append(data);
  co_return error_code{};
}

asio::awaitable<error_code> ResponseRecorder::flush() {
  if (!wrote_) writeHeader(200);
  flushed = true;
  co_return error_code{};
}

asio::awaitable<Hijacked> ResponseRecorder::hijack(error_code& ec) {
  ec = asio::error::operation_not_supported;
  co_return Hijacked{};
}

asio::awaitable<std::size_t> StringBody::readSome(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

std::unique_ptr<TestRequest> newTestRequest(std::string method, std::string target, std::string body) {
  auto t = std::make_unique<TestRequest>();
  auto& r = t->req;
  r.method = std::move(method);
  r.host = "example.com";
  std::string_view tv = target;
  if (tv.starts_with("http://") || tv.starts_with("https://")) {
    r.tls = tv.starts_with("https://");
    auto rest = tv.substr(tv.find("//") + 2);
    auto slash = rest.find_first_of("/?");
    r.host = std::string(rest.substr(0, slash));
    tv = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  r.target = std::string(tv);
  auto q = tv.find('?');
  r.rawPath = std::string(tv.substr(0, q));
  if (r.rawPath.empty()) r.rawPath = "/";
  if (q != std::string_view::npos) r.rawQuery = std::string(tv.substr(q + 1));
  r.path = unescapePath(r.rawPath).value_or(r.rawPath);
  r.header.set("Host", r.host);
  r.remoteAddr = "192.0.2.1:1234";
  r.contentLength = static_cast<int64_t>(body.size());
  t->bodyHolder = std::make_unique<StringBody>(std::move(body));
  r.body = t->bodyHolder.get();
  return t;
}

}  // namespace kestrove::http
