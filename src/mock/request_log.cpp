#include "mock/request_log.hpp"

namespace kestrove::mock {

namespace {
RequestLogSink& sink() {
  static RequestLogSink s;
  return s;
}
}  // namespace

void setRequestLogSink(RequestLogSink s) { sink() = std::move(s); }

bool requestLogWanted() { return static_cast<bool>(sink()); }

void LogRequest(const RequestLog& rec) {
  if (auto& s = sink()) s(rec);
}

}  // namespace kestrove::mock
