#include "http/request_dump.hpp"

#include "core/ascii.hpp"
#include "core/header_mask.hpp"

namespace kestrove::http {

std::string dumpRequest(const Request& r, RequestDumpOptions opts) {
  std::string out = r.method + " " + r.target + " " + r.proto + "\r\n";
  if (!r.host.empty()) out += "Host: " + r.host + "\r\n";
  for (const auto& [name, value] : r.header.sorted()) {
    if (ascii::iequals(name, "Host")) continue;
    if (opts.framingAsRead && (ascii::iequals(name, "Transfer-Encoding") || ascii::iequals(name, "Trailer"))) continue;
    out += name;
    out += ": ";
    out += maskedHeaderValue(name, value);
    out += "\r\n";
  }
  if (opts.framingAsRead && r.chunked) out += "Transfer-Encoding: chunked\r\n";
  out += "\r\n";
  return out;
}

}  // namespace kestrove::http
