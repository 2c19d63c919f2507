/*
 * Holds one process-wide sink and its optional wanted check in function-local statics, which
 * setRequestLogSink replaces together, and passes records straight through to that sink.
 */
#include "mock/request_log.hpp"

namespace kestrove::mock {

namespace {
RequestLogSink& sink() {
  static RequestLogSink s;
  return s;
}
std::function<bool()>& wantedNow() {
  static std::function<bool()> w;
  return w;
}
}  // namespace

void setRequestLogSink(RequestLogSink s, std::function<bool()> wanted) {
  sink() = std::move(s);
  wantedNow() = std::move(wanted);
}

bool requestLogWanted() { return sink() && (!wantedNow() || wantedNow()()); }

void LogRequest(const RequestLog& rec) {
  if (auto& s = sink()) s(rec);
}

}  // namespace kestrove::mock
