#pragma once
// Content types by sniffing and by file extension.
#include <string>
#include <string_view>

namespace kestrove::http {

// Standard MIME sniffing of the first 512 bytes ("text/html; charset=utf-8", "image/png", ...).
std::string detectContentType(std::string_view data);
// Type by file extension (".js" -> "text/javascript; charset=utf-8"); "" when unknown.
std::string typeByExtension(std::string_view ext);

}  // namespace kestrove::http
