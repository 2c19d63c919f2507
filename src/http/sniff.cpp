/*
 * Guesses a content type either from the first bytes of a body or from a file extension. The
 * sniffer runs an ordered list of signature tests and returns at the first match, using small
 * helpers for tags, prefixes, masked patterns and MP4 boxes; what matches nothing is split into
 * text or binary by its control bytes. The extension lookup is independent of it and reads a fixed
 * table. Neither keeps state between calls beyond constant tables.
 */
#include <array>
#include <cstring>

#include "http/sniff.hpp"

#include "core/ascii.hpp"

namespace kestrove::http {

namespace {

bool isWs(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
// Keeps short tags from matching longer names: "<b>" fits "<B", but "<bold>" does not.
bool isTagEnd(unsigned char c) { return c == ' ' || c == '>'; }

// Case-insensitive HTML prefix after leading white space, followed by a tag-ending byte.
bool htmlSig(std::string_view d, std::string_view sig) {
  std::size_t i = 0;
  while (i < d.size() && isWs(static_cast<unsigned char>(d[i]))) ++i;
  // One byte more than the signature is needed for the tag end. i never passes d.size(), so the
  // subtraction can't wrap.
  if (d.size() - i < sig.size() + 1) return false;
  for (std::size_t k = 0; k < sig.size(); ++k) {
    unsigned char a = static_cast<unsigned char>(d[i + k]), b = static_cast<unsigned char>(sig[k]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the signature has
    // a letter, so '<' and '!' are compared exactly; signatures must be in upper case.
    if (b >= 'A' && b <= 'Z') a &= 0xDF;
    if (a != b) return false;
  }
  return isTagEnd(static_cast<unsigned char>(d[i + sig.size()]));
}

// Exact prefix after optional leading white space.
bool prefixSig(std::string_view d, std::string_view sig, bool skipWs) {
  std::size_t i = 0;
  if (skipWs)
    while (i < d.size() && isWs(static_cast<unsigned char>(d[i]))) ++i;
  // When the data is all white space, i equals the size and substr gives an empty view, which
  // doesn't match.
  return d.substr(i).starts_with(sig);
}

// Bytes compared under a mask (pattern and mask of equal length).
bool maskedSig(std::string_view d, std::string_view pat, std::string_view mask) {
  // The mask is indexed up to the pattern's length, so it must not be shorter. A zero mask byte
  // accepts any data byte, provided the pattern byte is zero too.
  if (d.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i)
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pat[i]))
      return false;
  return true;
}

// Looks for a brand starting with "mp4" in the leading "ftyp" box.
bool isMp4(std::string_view d) {
  if (d.size() < 12) return false;
  // The box length is big-endian: 00 00 00 18 gives 24.
  uint32_t boxSize = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) | (uint32_t(uint8_t(d[2])) << 8) |
                     uint32_t(uint8_t(d[3]));
  // The whole box must lie in the data, which bounds the reads below. As the caller passes at most
  // 512 bytes, a longer box is not recognised.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each. A box of 24 bytes is tested at offsets 8, 16 and 20; a size of 0
  // runs no pass and gives false.
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string detectContentType(std::string_view data) {
  // substr clips at the end, so shorter and empty input is fine.
  auto d = data.substr(0, 512);
  using namespace std::string_view_literals;
  static const std::array<std::string_view, 17> html = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                        "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE", "<TITLE",
                                                        "<B",             "<BODY", "<BR",    "<P",     "<!--"};
  // HTML is tried before XML and the rest; "<br>" fails "<B" because 'r' ends no tag, then matches
  // "<BR".
  for (auto s : html)
    if (htmlSig(d, s)) return "text/html; charset=utf-8";
  if (prefixSig(d, "<?xml", true)) return "text/xml; charset=utf-8";
  if (prefixSig(d, "%PDF-", false)) return "application/pdf";
  if (prefixSig(d, "%!PS-Adobe-", false)) return "application/postscript";
  if (d.starts_with("\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
  if (d.starts_with("\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
  if (d.starts_with("\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";
  // The sv suffix keeps the zero bytes; as plain C strings these signatures would be empty and
  // match everything.
  if (d.starts_with("\x00\x00\x01\x00"sv) || d.starts_with("\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (d.starts_with("BM"sv)) return "image/bmp";
  if (d.starts_with("GIF87a"sv) || d.starts_with("GIF89a"sv)) return "image/gif";
  // RIFF files share their first four bytes and differ from byte 8 on; the length in bytes 4 to 7
  // is masked out.
  if (maskedSig(d, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv))
    return "image/webp";
  if (d.starts_with("\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (d.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";
  // The literal is split because the 'A' would otherwise be read as another hex digit of the
  // escape before it.
  if (maskedSig(d, "FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv)) return "audio/aiff";
  if (d.starts_with("ID3"sv)) return "audio/mpeg";
  if (d.starts_with("OggS\x00"sv)) return "application/ogg";
  if (d.starts_with("MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (maskedSig(d, "RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv)) return "video/avi";
  if (maskedSig(d, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv)) return "audio/wave";
  if (isMp4(d)) return "video/mp4";
  if (d.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";
  // This mark sits at bytes 34 and 35, hence the minimum of 36.
  if (d.size() >= 36 && d.substr(34, 2) == "LP"sv) return "application/vnd.ms-fontobject";
  if (d.starts_with("\x00\x01\x00\x00"sv)) return "font/ttf";
  if (d.starts_with("OTTO"sv)) return "font/otf";
  if (d.starts_with("ttcf"sv)) return "font/collection";
  if (d.starts_with("wOFF"sv)) return "font/woff";
  if (d.starts_with("wOF2"sv)) return "font/woff2";
  if (d.starts_with("\x1F\x8B\x08"sv)) return "application/x-gzip";
  if (d.starts_with("PK\x03\x04"sv)) return "application/zip";
  if (d.starts_with("Rar!\x1A\x07\x00"sv) || d.starts_with("Rar!\x1A\x07\x01\x00"sv)) return "application/x-rar-compressed";
  if (d.starts_with("\x00\x61\x73\x6D"sv)) return "application/wasm";
  // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, as do bytes from
  // 0x80 up.
  for (unsigned char c : d)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  // Empty data also ends here, since the loop finds no binary byte.
  return "text/plain; charset=utf-8";
}

// The extension must include its dot; case doesn't matter, so ".JS" finds ".js".
std::string typeByExtension(std::string_view ext) {
  std::string e = ascii::toLower(ext);
  static const std::pair<const char*, const char*> table[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".map", "application/json"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wave"},
      {".csv", "text/csv; charset=utf-8"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".exe", "application/octet-stream"},
      {".bin", "application/octet-stream"},
      {".xsd", "text/xml; charset=utf-8"},
  };
  // Compares whole extensions in a linear search; ".htmlx" is not taken for ".html".
  for (auto& [k, v] : table)
    if (e == k) return v;
  return "";
}

}  // namespace kestrove::http
