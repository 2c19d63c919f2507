#pragma once
// An upload being written to disk as "uploads/.upload-tmp-<nanoseconds>-<name>": each upload
// has its own file, so concurrent uploads of one name never mix. The file is removed when
// the sink goes away unless it was kept.
#include <memory>
#include <string>

#include "agent/upload_form.hpp"
#include "core/digest.hpp"
#include "core/fd.hpp"

namespace kestrove::agent {

inline constexpr const char* kUploadDir = "uploads";

// Error prefixes: the two upload routes word their errors differently.
struct UploadTexts {
  const char* makeUploadDir;  // "uploads" cannot be made
  const char* makeParent;     // the file's folder cannot be made
  const char* create;         // the file cannot be created
  const char* write;          // writing or closing failed
};
extern const UploadTexts kDeployUploadTexts;    // POST /formatData
extern const UploadTexts kResourceUploadTexts;  // POST /replaceResource

class SpooledUpload : public UploadSink {
 public:
  static Result<std::unique_ptr<SpooledUpload>> create(const std::string& fileName, const UploadTexts& texts);
  ~SpooledUpload() override;
  Result<void> write(const char* data, std::size_t n) override;
  Result<void> close() override;
  const std::string& path() const { return path_; }
  const std::string& fileName() const { return fileName_; }
  // The path callers are told about: "uploads/<name>".
  std::string publicPath() const;
  // Moves the file to "uploads/<name>", where a failed upload is left for inspection.
  void keepAsPublic();
  // Bytes written so far and their SHA-256 (hashed as they are written).
  uint64_t size() const { return size_; }
  std::string sha256Hex();

 private:
  const UploadTexts* texts_ = nullptr;
  std::string path_, fileName_;
  Fd fd_;
  bool keep_ = false;
  uint64_t size_ = 0;
  Sha256Stream hash_;
  std::string hex_;
};

// An opener for ReadUploadForm that spools with the given texts.
OpenUploadSink spoolUploads(const UploadTexts& texts);

}  // namespace kestrove::agent
