#pragma once
// Unpacking a zip archive over a directory, all or nothing: every entry is checked before
// anything is written, the files are written and verified in a staging folder beside the
// target, and only then moved into place one rename at a time. A failure leaves the target
// as it was; a kill leaves each file either old or new.
#include <cstdint>
#include <string>
#include <vector>

#include "agent/releases.hpp"
#include "core/error.hpp"

namespace kestrove::agent {

// Error prefixes: the two callers word their errors differently.
struct UnpackTexts {
  const char* makeTarget;  // the target directory cannot be made
  const char* open;        // the archive cannot be opened or is inconsistent
  const char* makeDir;     // a directory entry
  const char* makeParent;  // the parent of a file entry
  const char* create;      // a file entry cannot be created
  const char* openEntry;   // an entry's content cannot be opened
  const char* copy;        // an entry's content cannot be read or written
};
extern const UnpackTexts kDeployUnpackTexts;    // the upload pipeline
extern const UnpackTexts kResourceUnpackTexts;  // front-end replacement

inline constexpr uint64_t kDefaultMaxUnpackedBytes = 8ull << 30;

struct UnpackOptions {
  const UnpackTexts* texts = &kDeployUnpackTexts;
  bool stripTopLevelDist = false;  // drop a single top-level "dist" folder (see shouldStripTopLevelDist)
  uint64_t maxUnpackedBytes = kDefaultMaxUnpackedBytes;
  // With keep.count > 0 and an existing target, the new version is the old one with the
  // archive laid over it, built whole beside the target and switched in with one exchange;
  // the old directory becomes version keep.id. *keptId gets that id ("" when nothing was kept).
  KeepSpec keep;
  std::string* keptId = nullptr;
};

// True when every named entry lies in "dist" and at least one lies below it.
bool shouldStripTopLevelDist(const std::vector<std::string>& names);

// Blocking: call it on the blocking pool. Errors coded AgentErrc::BadArchive or TooLarge
// were found before anything was written.
Result<void> unpackArchive(const std::string& archive, const std::string& targetDir, const UnpackOptions& opts);

}  // namespace kestrove::agent

namespace kestrove::agent {

// The upload pipeline's unpacking: the archive over targetDir, names kept as they are.
Result<void> decompressAndMove(const std::string& archive, const std::string& targetDir,
                               uint64_t maxUnpackedBytes = kDefaultMaxUnpackedBytes, const KeepSpec& keep = {},
                               std::string* keptId = nullptr);
// Front-end replacement's unpacking: a single top-level "dist" folder is dropped.
Result<void> unzipToDir(const std::string& archive, const std::string& targetDir,
                        uint64_t maxUnpackedBytes = kDefaultMaxUnpackedBytes, const KeepSpec& keep = {},
                        std::string* keptId = nullptr);

}  // namespace kestrove::agent
