#pragma once
// Upload and deploy: save an uploaded artefact under "uploads", then carry out the items
// configured for its file name (unpack a zip into a directory, or copy a file into place
// around a pm2 stop and start), then delete the upload.
#include <boost/asio.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "agent/upload_form.hpp"
#include "core/offload.hpp"

namespace kestrove::agent {

inline constexpr const char* kUploadDir = "uploads";

// An upload being written to disk. Each upload gets its own temporary name in "uploads"
// (".upload-tmp-<nanoseconds>-<name>"), so concurrent uploads of one name never mix.
class SavedUpload : public UploadSink {
 public:
  // Creates "uploads" and the temporary file. Errors: "创建目录失败: %v",
  // "创建文件目录失败: %v", "创建文件失败: %v".
  static std::expected<std::unique_ptr<SavedUpload>, std::string> create(const std::string& fileName);
  ~SavedUpload() override;  // removes the file unless it was kept
  // Error: "写入文件失败: %v".
  std::expected<void, std::string> write(const char* data, std::size_t n) override;
  std::expected<void, std::string> close() override;
  const std::string& path() const { return path_; }
  const std::string& fileName() const { return fileName_; }
  // Leaves the file where it is (the destructor no longer removes it).
  void keep() { keep_ = true; }
  // The path callers are told about: "uploads/<name>".
  std::string publicPath() const;
  // Moves the file to "uploads/<name>", where a failed upload is left for inspection.
  void keepAsPublic();

 private:
  std::string path_, fileName_;
  int fd_ = -1;
  bool keep_ = false;
};

// Blocking steps (call them on the blocking pool).
std::expected<void, std::string> decompressAndMove(const std::string& archive, const std::string& targetDir);
// Replaces dst with a copy of src: the copy goes to a temporary file beside dst and is then
// renamed over it, so dst is always either the old file or the whole new one.
std::expected<void, std::string> cpFile(const std::string& src, const std::string& dst);

// Carries out the configured items for fileName with the saved upload at savedPath, then
// deletes it ("删除源文件失败: %v"). The upload stays when an item fails.
asio::awaitable<std::expected<void, std::string>> ProcessFile(std::string savedPath, std::string fileName);

// How long to wait between stopping a pm2 application and replacing its file.
void SetStopWait(std::chrono::milliseconds d);

}  // namespace kestrove::agent
