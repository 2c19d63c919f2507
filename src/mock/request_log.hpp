#pragma once
// The record of one request handled by a mock route, and the hand-off point through which
// the live feed and the log files receive it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kestrove::mock {

struct RequestLog {
  std::string time;    // "15:04:05", local
  std::string method;  // as received
  std::string url;     // decoded path, "?" and the raw query when there is one
  std::map<std::string, std::string> headers;  // canonical name -> first value
  std::string body;    // for methods with a body
  int64_t status = 0;
};

// Receives every record; installed once by whoever consumes them (the live feed and the
// log files). Called on the event loop; must not block. wanted, when given, says whether
// anybody takes records right now (a console connected, log files open).
using RequestLogSink = std::function<void(const RequestLog&)>;
void setRequestLogSink(RequestLogSink sink, std::function<bool()> wanted = {});
// True when a sink is installed and wants records (they need not be built otherwise).
bool requestLogWanted();
// Hands one record to the sink, if one is installed.
void LogRequest(const RequestLog& rec);

}  // namespace kestrove::mock
