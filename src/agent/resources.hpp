#pragma once
// Replacing a web front end's static files at an absolute path: one file copied into place,
// or a zip archive unpacked over a directory (without its single top-level "dist" folder).
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/upload_form.hpp"

namespace kestrove::agent {

// The upload, saved as uploads/.upload-tmp-<nanoseconds>-<name> and removed when dropped.
class ResourceUpload : public UploadSink {
 public:
  // Errors: "创建 public 目录失败: %v", "创建文件目录失败: %v", "创建文件失败: %v".
  static std::expected<std::unique_ptr<ResourceUpload>, std::string> create(const std::string& fileName);
  ~ResourceUpload() override;
  // Error: "保存上传文件失败: %v".
  std::expected<void, std::string> write(const char* data, std::size_t n) override;
  std::expected<void, std::string> close() override;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

struct TargetPath {
  std::string path;   // absolute and clean
  bool isDir = false; // the text ended in "/" or a backslash
};
// Errors: "path 参数不能为空", "path 必须是系统绝对路径".
std::expected<TargetPath, std::string> normalizeSystemTargetPath(const std::string& text);

// True when every named entry lies in "dist" and at least one lies below it.
bool shouldStripTopLevelDist(const std::vector<std::string>& names);

// Unpacks archive over targetDir (blocking).
std::expected<void, std::string> unzipToDir(const std::string& archive, const std::string& targetDir);

// Puts the saved upload (file name as the client sent it) at the target path; returns
// the resulting path (blocking).
std::expected<std::string, std::string> ReplaceFrontendResource(const std::string& savedPath,
                                                                const std::string& fileName,
                                                                const std::string& targetText, bool unzip);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
std::optional<bool> parseBool(const std::string& s);

}  // namespace kestrove::agent
