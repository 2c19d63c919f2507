#pragma once
// Read access to a zip archive (libzip), entries in the order of the central directory.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

struct zip;
struct zip_file;

namespace kestrove::agent {

struct ZipEntry {
  uint64_t index = 0;
  std::string name;     // as stored in the archive
  bool isDir = false;   // name ends in "/" or the recorded mode says directory
  unsigned mode = 0;    // permission bits for the written file (rwx for user, group, other)
};

class ZipEntryReader;

class ZipReader {
 public:
  // Opens path; the error is the archive library's text ("Not a zip archive", ...).
  static std::expected<std::unique_ptr<ZipReader>, std::string> open(const std::string& path);
  ~ZipReader();
  const std::vector<ZipEntry>& entries() const { return entries_; }
  std::expected<std::unique_ptr<ZipEntryReader>, std::string> openEntry(const ZipEntry& e);
  // Closes the archive; returns its error text, if any.
  std::expected<void, std::string> close();

 private:
  explicit ZipReader(zip* z) : z_(z) {}
  zip* z_;
  std::vector<ZipEntry> entries_;
};

class ZipEntryReader {
 public:
  explicit ZipEntryReader(zip_file* f) : f_(f) {}
  ~ZipEntryReader();
  // Bytes read, 0 at the end; the error is the library's text (bad data, CRC error).
  std::expected<std::size_t, std::string> read(char* buf, std::size_t n);
  std::expected<void, std::string> close();

 private:
  zip_file* f_;
};

// Copies a whole entry into fd. On failure, the text tells which side failed.
struct CopyError {
  bool readSide;  // true: the archive; false: the destination
  std::string text;
};
std::expected<void, CopyError> CopyEntryTo(ZipEntryReader& in, int fd, const std::string& destName);

}  // namespace kestrove::agent
