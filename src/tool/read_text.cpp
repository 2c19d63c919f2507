#include "tool/read_text.hpp"

#include "core/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace kestrove::tool {

std::optional<std::string> readText(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> readLine(const std::string& path) {
  auto text = readText(path);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (auto nl = s.find('\n'); nl != std::string_view::npos) s = s.substr(0, nl);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

std::string currentDirectory() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace kestrove::tool
