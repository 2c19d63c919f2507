/*
 * Wraps libzip handles in owning objects. Opening an archive reads the name and mode of each entry
 * into a list up front; content is then streamed through a separate reader per entry, which
 * CopyEntryTo drains into a descriptor. An entry has to be opened and read while its archive is
 * still open.
 */
#include "agent/zip_reader.hpp"

#include <sys/stat.h>
#include <zip.h>

#include "agent/fs_util.hpp"

namespace kestrove::agent {

namespace {

constexpr uint8_t kOpsysDos = 0, kOpsysUnix = 3, kOpsysMac = 19, kOpsysNtfs = 10, kOpsysVfat = 14;

std::string zipErrorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // The text belongs to the error object, so it is copied before zip_error_fini releases it.
  std::string s = zip_error_strerror(&e);
  zip_error_fini(&e);
  return s;
}

// The file mode an entry asks for. Unix-made archives record it in the high half of the
// external attributes; DOS-style ones only a read-only and a directory flag.
void entryMode(zip_t* z, zip_uint64_t i, ZipEntry& e) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  unsigned perm = 0;
  bool dir = false;
  if (zip_file_get_external_attributes(z, i, 0, &opsys, &attr) == 0) {
    if (opsys == kOpsysUnix || opsys == kOpsysMac) {
      // The high half is a Unix st_mode: 0x81A40000 gives 0100644, a regular file with permissions
      // 0644. The mask drops set-user-ID, set-group-ID and sticky bits.
      unsigned m = attr >> 16;
      perm = m & 0777;
      dir = S_ISDIR(m);
    } else if (opsys == kOpsysDos || opsys == kOpsysNtfs || opsys == kOpsysVfat) {
      dir = attr & 0x10;
      perm = (attr & 0x01) ? 0444 : 0666;
    }
  }
  // No bits recorded at all: write the file like any other file of the agent.
  if (perm == 0) perm = 0666;
  e.mode = perm;
  // The trailing slash counts on its own, so a directory is recognised even when the attributes
  // can't be read or don't say so.
  e.isDir = dir || (!e.name.empty() && e.name.back() == '/');
}

}  // namespace

std::expected<std::unique_ptr<ZipReader>, std::string> ZipReader::open(const std::string& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return std::unexpected(zipErrorText(err));
  // The reader owns z from here on, so the early return below also releases the archive.
  std::unique_ptr<ZipReader> r(new ZipReader(z));
  zip_int64_t n = zip_get_num_entries(z, 0);
  r->entries_.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
  for (zip_int64_t i = 0; i < n; ++i) {
    // Raw means the stored bytes come back without any character set conversion.
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) return std::unexpected(std::string(zip_strerror(z)));
    ZipEntry e;
    e.index = static_cast<uint64_t>(i);
    e.name = name;
    entryMode(z, static_cast<zip_uint64_t>(i), e);
    r->entries_.push_back(std::move(e));
  }
  return r;
}

ZipReader::~ZipReader() {
  if (z_) zip_discard(z_);
}

std::expected<void, std::string> ZipReader::close() {
  if (!z_) return {};
  // Read-only: nothing to write back, so discarding is closing.
  zip_discard(z_);
  // Cleared so that the destructor doesn't discard the handle again.
  z_ = nullptr;
  return {};
}

std::expected<std::unique_ptr<ZipEntryReader>, std::string> ZipReader::openEntry(const ZipEntry& e) {
  zip_file_t* f = zip_fopen_index(z_, e.index, 0);
  if (!f) return std::unexpected(std::string(zip_strerror(z_)));
  return std::make_unique<ZipEntryReader>(f);
}

ZipEntryReader::~ZipEntryReader() {
  if (f_) zip_fclose(f_);
}

std::expected<std::size_t, std::string> ZipEntryReader::read(char* buf, std::size_t n) {
  zip_int64_t r = zip_fread(f_, buf, n);
  if (r < 0) return std::unexpected(std::string(zip_file_strerror(f_)));
  return static_cast<std::size_t>(r);
}

std::expected<void, std::string> ZipEntryReader::close() {
  if (!f_) return {};
  int rc = zip_fclose(f_);
  // zip_fclose frees the handle even when it reports an error, so it is forgotten before rc is
  // looked at.
  f_ = nullptr;
  if (rc != 0) return std::unexpected(zipErrorText(rc));
  return {};
}

std::expected<void, CopyError> CopyEntryTo(ZipEntryReader& in, int fd, const std::string& destName) {
  // One 256 KiB buffer per thread, reused between entries; concurrent copies on different threads
  // don't share it.
  static thread_local std::unique_ptr<char[]> buf(new char[1 << 18]);
  for (;;) {
    auto n = in.read(buf.get(), 1 << 18);
    if (!n) return std::unexpected(CopyError{true, n.error()});
    // Zero bytes mark the end, so an empty entry succeeds without a write. Both fd and the entry
    // reader stay open for the caller to close.
    if (*n == 0) return {};
    auto w = WriteAll(fd, buf.get(), *n, destName);
    if (!w) return std::unexpected(CopyError{false, w.error()});
  }
}

}  // namespace kestrove::agent
