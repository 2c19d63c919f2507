#pragma once
// Path and file helpers of the deploy steps. Error texts read like
// "open /srv/x: Permission denied" and carry the errno as their code.
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/error.hpp"

namespace kestrove::agent {

// Absolute and clean (see http::cleanPath), against the working directory.
Result<std::string> AbsPath(std::string_view p);
// An absolute directory joined with a relative name, cleaned: "/srv/a" + "b/../c" -> "/srv/a/c".
std::string JoinAbs(std::string_view absDir, std::string_view rel);
// Everything before the last slash of an absolute clean path ("/" for "/x").
std::string DirName(std::string_view p);
// The last element: what follows the last slash.
std::string_view AfterLastSlash(std::string_view p);
// True when path is dir itself or lies below it (both absolute and clean).
bool WithinDir(std::string_view path, std::string_view dir);

// Creates dir and its parents with mode (before the umask). Ok when it already exists as a directory.
Result<void> MakeDirs(const std::string& dir, unsigned mode = 0755);

// Remembers directories already made during one extraction, so that many files in one
// folder do not each walk the whole path again.
class DirCache {
 public:
  Result<void> make(const std::string& dir);

 private:
  std::unordered_set<std::string> made_;
};

// Writes all of data to fd; the error names the file.
Result<void> WriteAll(int fd, const char* data, std::size_t n, const std::string& name);

// "op path: <errno text>" with the errno as code.
Error SysError(std::string_view op, std::string_view path, int err);

// Nanoseconds since the Unix epoch, for unique temporary names.
int64_t NowNanos();

// Replacing an existing file keeps what the operator set on it: makes staged carry the
// permission bits and owner of dest when dest is an existing regular file.
void KeepModeAndOwner(const std::string& staged, const std::string& dest);

// Temporary files and staging folders outside "uploads" are noted in "uploads/.pending"
// while they exist, so that the next start can remove what a killed agent left behind.
class PendingNote {
 public:
  PendingNote() = default;
  explicit PendingNote(const std::string& path);  // notes path (best effort)
  PendingNote(const PendingNote&) = delete;
  PendingNote& operator=(const PendingNote&) = delete;
  PendingNote(PendingNote&& o) noexcept : note_(std::move(o.note_)) { o.note_.clear(); }
  PendingNote& operator=(PendingNote&& o) noexcept {
    std::swap(note_, o.note_);
    return *this;
  }
  ~PendingNote();  // forgets the note (the caller removes the path itself)

 private:
  std::string note_;
};

// At start: removes what the notes in "uploads/.pending" name and the temporary uploads
// "uploads/.upload-tmp-*". Returns how many leftovers were removed.
int RemoveLeftovers();

}  // namespace kestrove::agent
