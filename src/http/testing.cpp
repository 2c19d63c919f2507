/*
 * Lets handler tests run in memory: newTestRequest builds a parsed request whose body is read from
 * a string, and ResponseRecorder gathers what a handler writes in its public members. Header edits
 * go to a pending set that is copied out once, by the first writeHeader, write or flush, so a test
 * reads headers after one of these has run.
 */
#include "http/testing.hpp"

#include <stdexcept>

#include "core/ascii.hpp"
#include "http/request_target.hpp"
#include "http/sniff.hpp"

namespace kestrove::http {

void ResponseRecorder::writeHeader(int status) {
  // A second status is ignored: the first one and its header snapshot stand.
  if (wrote_) return;
  wrote_ = true;
  code = status;
  headers = pending_;
}

asio::awaitable<error_code> ResponseRecorder::write(std::string_view data) {
  if (!wrote_) {
    // Sniffing must come before writeHeader copies pending_, or the snapshot would miss the type.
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
  // Ten bytes read through a 4-byte buffer give 4, 4, 2 and then 0, with ec clear throughout.
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  co_return n;
}

std::unique_ptr<TestRequest> newTestRequest(std::string method, std::string target, std::string body) {
  auto t = std::make_unique<TestRequest>();
  auto& r = t->req;
  r.method = std::move(method);
  r.target = std::move(target);
  // What a client sends as Host: the target's authority when it has one.
  auto parts = splitTarget(r.method, r.target);
  bool named = parts && (parts->form == TargetForm::Absolute || parts->form == TargetForm::Authority);
  r.header.set("Host", named ? parts->authority : std::string_view("example.com"));
  r.tls = parts && parts->form == TargetForm::Absolute && ascii::istartsWith(r.target, "https:");
  if (auto fault = resolveTarget(r))
    throw std::invalid_argument("newTestRequest: the server answers " + std::to_string(fault->status) + " \"" +
                                std::string(fault->text) + "\" to " + r.method + " " + r.target);
  r.remoteAddr = "192.0.2.1:1234";
  // Measured before the move below empties body.
  r.contentLength = static_cast<int64_t>(body.size());
  t->bodyHolder = std::make_unique<StringBody>(std::move(body));
  r.body = t->bodyHolder.get();
  return t;
}

}  // namespace kestrove::http
