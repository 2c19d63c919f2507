#pragma once
// Path and file helpers of the deploy pipeline. Errors read like "open /srv/x: Permission denied".
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kestrove::agent {

// Lexical cleaning: repeated slashes collapse, "." goes, ".." removes the element before it
// (never above the root), no trailing slash; "" becomes ".".
std::string CleanPath(std::string_view p);
// Joins two paths and cleans the result; empty elements are skipped.
std::string JoinPath(std::string_view a, std::string_view b);
// Absolute and clean, against the working directory.
std::expected<std::string, std::string> AbsPath(std::string_view p);
// Everything before the last slash of a path ("." when there is none).
std::string DirName(std::string_view p);
// The last element: what follows the last slash.
std::string_view AfterLastSlash(std::string_view p);
// True when path is dir itself or lies below it (both absolute and clean).
bool WithinDir(std::string_view path, std::string_view dir);

// Creates dir and its parents with mode (before the umask). Ok when it already exists as a directory.
std::expected<void, std::string> MakeDirs(const std::string& dir, unsigned mode = 0755);

// Remembers directories already made during one extraction, so that many files in one
// folder do not each walk the whole path again.
class DirCache {
 public:
  std::expected<void, std::string> make(const std::string& dir);
 private:
  std::unordered_set<std::string> made_;
};

// Writes all of data to fd; the error names the file.
std::expected<void, std::string> WriteAll(int fd, const char* data, std::size_t n, const std::string& name);

std::string SysError(std::string_view op, std::string_view path, int err);

}  // namespace kestrove::agent
