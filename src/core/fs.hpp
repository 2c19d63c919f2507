// Small file-system helpers shared by the modules (blocking: callers on the event loop run
// them through offload).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace kestrove {

// Creates dir and its missing parents with mode (before the creation mask). An existing
// directory is fine; an existing file in the way is an error (ENOTDIR). Errors name the
// directory that could not be made: "mkdir a/b: Permission denied".
Result<void> makeDirectories(const std::string& dir, mode_t mode = 0755);

// The whole file, read to its end (files of /proc report a size of 0, so the size is not
// trusted). Errors carry the errno: "open PATH: No such file or directory", "read PATH: ...";
// a file longer than maxBytes fails with EFBIG.
Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes = SIZE_MAX);

// Writes all of data to fd, going on after interrupted and short writes. Returns 0, or the
// errno value of the write that failed; written (when given) tells how much got out.
int writeFully(int fd, std::string_view data, std::size_t* written = nullptr);

// A new version of a file, written beside it under a temporary name (".<name>.kestrove-tmp-<n>")
// and put in its place by one rename, so that readers see the old file or the whole new one,
// never a part, and a crash leaves at most the temporary file. Blocking.
class FileReplacement {
 public:
  struct Options {
    mode_t newFileMode = 0666;   // a file that did not exist gets this mode, less the creation mask
    bool followSymlink = false;  // replace the file a symbolic link points to, not the link
  };
  FileReplacement() = default;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;
  ~FileReplacement() { abandon(); }

  // Creates the temporary file beside target: 0, or the errno value of the failed open.
  int begin(const std::string& target, Options opts);
  int begin(const std::string& target) { return begin(target, Options{}); }
  int fd() const { return fd_.get(); }
  const std::string& target() const { return target_; }
  // The temporary file's name (after a failed begin: the last name tried).
  const std::string& tempPath() const { return temp_; }

  // Flushes the data to disk, gives the file the mode of the regular file it replaces (and its
  // owner and group, where this process may) and closes it: the new version is complete but
  // not yet in place. 0, or the errno value of the failed step ("sync" or "close"), after which
  // the temporary file is gone.
  int seal();
  // Seals the file (unless done) and renames it over the target. 0, or the errno value of the
  // failed step, which failedStep() names ("sync", "close" or "rename"); the temporary file is
  // gone either way.
  int commit();
  const char* failedStep() const { return failedStep_; }
  // Removes the temporary file (when there is one that was not committed).
  void abandon();

 private:
  Fd fd_;
  std::string target_, temp_;
  bool replacesFile_ = false;
  bool owned_ = false;  // temp_ was made here and is not yet renamed
  bool sealed_ = false;
  const char* failedStep_ = "";
};

}  // namespace kestrove
