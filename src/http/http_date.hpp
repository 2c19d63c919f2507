#pragma once
// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT").
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kestrove::http {

// HTTP date "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view s);

}  // namespace kestrove::http
