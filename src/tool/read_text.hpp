#pragma once
// Reading the small text files of /proc and sysfs.
#include <optional>
#include <string>

namespace kestrove::tool {

// The whole file, or nothing when it cannot be opened or read. Files of /proc report a size
// of 0, so this reads until the end instead of trusting the size.
std::optional<std::string> readText(const std::string& path);
// The file's first line without its line feed and surrounding blanks.
std::optional<std::string> readLine(const std::string& path);
// The working directory, or "" when it cannot be read.
std::string currentDirectory();

}  // namespace kestrove::tool
