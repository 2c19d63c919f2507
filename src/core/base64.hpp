#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kestrove {

// Standard base64 (RFC 4648 alphabet, "=" padding required). Line breaks are skipped.
// The error reads "illegal base64 data at input byte N" (code std::errc::illegal_byte_sequence).
Result<std::string> base64Decode(std::string_view in);
std::string base64Encode(std::string_view in);
// Unpadded URL-safe base64 ("-" and "_"), as signed tokens carry it; unused low bits of the
// last letter are ignored unless canonical is set, which refuses them (a signature must have
// one spelling). Nothing on a letter outside the alphabet, padding or a stray length.
std::optional<std::string> base64UrlDecode(std::string_view in, bool canonical = false);

}  // namespace kestrove
