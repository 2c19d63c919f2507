#include "agent/upload_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/fs_util.hpp"

namespace kestrove::agent {

const UploadTexts kDeployUploadTexts{"创建目录失败: ", "创建文件目录失败: ", "创建文件失败: ", "写入文件失败: "};
const UploadTexts kResourceUploadTexts{"创建 public 目录失败: ", "创建文件目录失败: ", "创建文件失败: ",
                                       "保存上传文件失败: "};


Result<std::unique_ptr<SpooledUpload>> SpooledUpload::create(const std::string& fileName, const UploadTexts& texts) {
  if (auto r = MakeDirs(kUploadDir); !r) return failLed(texts.makeUploadDir, std::move(r.error()));
  std::string name(AfterLastSlash(fileName));
  // Dot names are refused because publicPath() would then point at a directory, "uploads/." or
  // "uploads/..", instead of a file.
  if (name.empty() || name == "." || name == "..")
    return failLed(texts.create, Error(std::make_error_code(std::errc::invalid_argument), "invalid file name \"" + fileName + "\""));
  auto up = std::unique_ptr<SpooledUpload>(new SpooledUpload());
  up->texts_ = &texts;
  up->fileName_ = name;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Appended piece by piece: g++ 12 warns falsely about a chain of + on a literal here.
    std::string path(kUploadDir);
    path += "/.upload-tmp-";
    // Adding attempt makes the retry name differ even if the clock reads the same value twice.
    path += std::to_string(NowNanos() + attempt);
    path += '-';
    path += name;
    up->path_ = std::move(path);
    // Never shared with a concurrent upload: a taken name gets a new time stamp.
    up->fd_.reset(::open(up->path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (up->fd_) return up;
    // Only a taken name is worth another try; other errors would just repeat.
    if (errno != EEXIST) break;
  }
  Error e = SysError("open", up->path_, errno);
  if (e.code == std::errc::filename_too_long)
    e.text = "文件名过长 (" + std::to_string(name.size()) + " 字节), 加上临时前缀后超过文件系统的上限: " + e.text;
  // Cleared after the error text has used it, so the destructor can't unlink a file this object
  // did not create.
  up->path_.clear();
  return failLed(texts.create, std::move(e));
}

SpooledUpload::~SpooledUpload() {
  fd_.reset();
  if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
}

Result<void> SpooledUpload::write(const char* data, std::size_t n) {
  auto r = WriteAll(fd_.get(), data, n, path_);
  if (!r) return failLed(texts_->write, std::move(r.error()));
  hash_.update(data, n);
  size_ += n;
  return {};
}

std::string SpooledUpload::sha256Hex() {
  if (hex_.empty()) hex_ = hash_.finishHex();
  return hex_;
}

Result<void> SpooledUpload::close() {
  // A second close is a harmless success, since the descriptor is already gone.
  if (!fd_) return {};
  if (fd_.close() != 0) return failLed(texts_->write, SysError("close", path_, errno));
  return {};
}

std::string SpooledUpload::publicPath() const { return std::string(kUploadDir) + "/" + fileName_; }

void SpooledUpload::keepAsPublic() {
  fd_.reset();
  std::string pub = publicPath();
  // The rename replaces an existing file of that name. If it fails, path_ still names the
  // temporary file, which is kept as well.
  if (::rename(path_.c_str(), pub.c_str()) == 0) path_ = pub;
  keep_ = true;
}

OpenUploadSink spoolUploads(const UploadTexts& texts) {
  // The lambda and the sinks it makes refer to texts, so texts must outlive them; the two
  // constants above do.
  return [&texts](const std::string& name) -> Result<std::unique_ptr<UploadSink>> {
    auto s = SpooledUpload::create(name, texts);
    if (!s) return std::unexpected(std::move(s.error()));
    return std::unique_ptr<UploadSink>(std::move(*s));
  };
}

}  // namespace kestrove::agent
