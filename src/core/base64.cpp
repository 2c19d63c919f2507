/*
 * Turns bytes into base64 text and back, with a decoder for padded text and another for unpadded
 * URL-safe text. Both map letters to six-bit values through value(), where -1 marks a foreign
 * character. The padded decoder collects groups of four letters and reports failures with an input
 * offset through illegal(); the URL-safe one streams bits through an accumulator and answers just
 * nullopt. No state outlives a call.
 */
#include "core/base64.hpp"

namespace kestrove {

namespace {
const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The value of a letter of the standard alphabet, or of the URL-safe one ("-" and "_" in
// place of "+" and "/"); -1 for anything else.
int value(char c, bool urlSafe = false) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (urlSafe ? '-' : '+')) return 62;
  if (c == (urlSafe ? '_' : '/')) return 63;
  return -1;
}
std::unexpected<Error> illegal(std::size_t at) {
  return fail("illegal base64 data at input byte " + std::to_string(at), std::make_error_code(std::errc::illegal_byte_sequence));
}
}  // namespace

Result<std::string> base64Decode(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  int quad[4];
  std::size_t pos[4];
  int n = 0;
  std::size_t i = 0;
  auto next = [&](std::size_t& at) -> int {  // next non-newline character or -2 at the end
    while (i < in.size() && (in[i] == '\r' || in[i] == '\n')) ++i;
    if (i >= in.size()) return -2;
    at = i;
    // The cast keeps byte 0xFE from becoming -2 where char is signed, which would read as the end
    // of the input.
    return static_cast<unsigned char>(in[i++]);
  };
  while (true) {
    std::size_t at = in.size();
    int c = next(at);
    // Input may end only between groups. "TWFuTQ" fails at byte 4, because pos[0] still holds
    // where the open group began.
    if (c == -2) {
      if (n == 0) return out;
      return illegal(pos[0]);  // a partial group without padding
    }
    if (c == '=') {
      // Padding may only come in the third or fourth position of a group.
      if (n < 2) return illegal(at);
      if (n == 2) {
        std::size_t at2;
        int c2 = next(at2);
        if (c2 != '=') return illegal(c2 == -2 ? in.size() : at2);
      }
      // Only line breaks may follow the padding, so a second padded text appended to the first is
      // refused.
      std::size_t at3;
      if (next(at3) != -2) return illegal(at3);
      // "TWE=" gives 19, 22 and 4, so v is 0x4D6100 and the two bytes pushed are "Ma".
      uint32_t v = (quad[0] << 18) | (quad[1] << 12) | ((n == 3 ? quad[2] : 0) << 6);
      out.push_back(static_cast<char>(v >> 16));
      if (n == 3) out.push_back(static_cast<char>((v >> 8) & 0xFF));
      return out;
    }
    int v = value(static_cast<char>(c));
    if (v < 0) return illegal(at);
    quad[n] = v;
    pos[n] = at;
    if (++n == 4) {
      uint32_t x = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out.push_back(static_cast<char>(x >> 16));
      out.push_back(static_cast<char>((x >> 8) & 0xFF));
      out.push_back(static_cast<char>(x & 0xFF));
      n = 0;
    }
  }
}

std::optional<std::string> base64UrlDecode(std::string_view in, bool canonical) {
  // A lone last letter carries six bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c, true);
    if (v < 0) return std::nullopt;
    // Old bits fall off the top of acc harmlessly, since at most the low 12 are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // "TR" leaves four bits, 0001, and is refused when canonical; "TQ" leaves 0000 and passes.
  if (canonical && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Without the unsigned casts a negative char would spread its sign bits and push the alphabet
    // index out of range.
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes remain: "M" makes v 0x4D0000, hence "TQ==".
  if (i < in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace kestrove
