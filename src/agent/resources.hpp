#pragma once
// Replacing a web front end's static files at an absolute path: one file copied into place,
// or a zip archive unpacked over a directory (without its single top-level "dist" folder).
#include <optional>
#include <string>
#include <vector>

#include "agent/config.hpp"
#include "agent/releases.hpp"
#include "core/error.hpp"

namespace kestrove::agent {

struct TargetPath {
  std::string path;    // absolute and clean
  bool isDir = false;  // the text ended in "/" or a backslash
};
// Errors: "path 参数不能为空", "path 必须是系统绝对路径".
Result<TargetPath> normalizeSystemTargetPath(const std::string& text);

// Whether path (absolute, clean) lies in one of the roots, also after resolving symbolic
// links in the part of it that exists.
bool withinAllowedRoots(const std::string& path, const std::vector<std::string>& roots);

// Puts the saved upload (file name as the client sent it) at the target path; returns
// the resulting path (blocking). Settings bound where it may write and how much it unpacks.
Result<std::string> ReplaceFrontendResource(const std::string& savedPath, const std::string& fileName,
                                            const std::string& targetText, bool unzip,
                                            const ConfigSettings& settings = {}, const KeepSpec& keep = {},
                                            std::string* keptId = nullptr);

// The target path a replacement writes to, for the deploy lock; nullopt when invalid.
std::optional<std::string> replacementTarget(const std::string& fileName, const std::string& targetText, bool unzip);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
std::optional<bool> parseBool(const std::string& s);

}  // namespace kestrove::agent
