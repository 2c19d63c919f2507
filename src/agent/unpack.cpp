/*
 * Unpacks a zip archive into a target folder in stages, so that a bad archive is refused before
 * any file of the target is replaced. Both entry points at the end fill an options object and call
 * the same routine, which checks names, sizes and byte ranges, writes into a staging folder beside
 * the target, and then moves the result in. With version keeping on and a target already there,
 * the old tree is laid under the staged one and both are switched at once; otherwise files are
 * renamed one by one. The entry list built during the checks drives the later steps, and the
 * staging folder is removed by a destructor on every return.
 */
#include "agent/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "agent/errors.hpp"
#include "agent/deploy.hpp"
#include "agent/fs_util.hpp"
#include "core/fd.hpp"

namespace kestrove::agent {

// The pieces are matched by position and end in ": " because the detail of the failure is appended
// to them. The two sets differ only in wording, so a change of order has to be made in both.
const UnpackTexts kDeployUnpackTexts{"创建目标目录失败: ", "打开zip文件失败: ",   "创建解压目录失败: ",
                                     "创建文件目录失败: ", "创建解压文件失败: ", "打开压缩文件内容失败: ",
                                     "复制文件内容失败: "};
const UnpackTexts kResourceUnpackTexts{"创建目标目录失败: ", "打开压缩包失败: ",   "创建解压目录失败: ",
                                       "创建文件目录失败: ", "创建目标文件失败: ", "打开压缩包文件失败: ",
                                       "写入解压文件失败: "};

// True only if something lies below "dist" and nothing lies outside it. "dist/" and
// "dist/index.html" give true; one more entry "README" gives false. A lone "dist/" is trimmed to
// "dist" and skipped, so it gives false, as does an empty list.
bool shouldStripTopLevelDist(const std::vector<std::string>& names) {
  bool seen = false;
  for (const auto& raw : names) {
    std::string n = raw;
    std::replace(n.begin(), n.end(), '\\', '/');
    auto b = n.find_first_not_of('/');
    if (b == std::string::npos) continue;
    auto e = n.find_last_not_of('/');
    n = n.substr(b, e - b + 1);
    if (n == "dist") continue;
    if (!n.starts_with("dist/")) return false;
    seen = true;
  }
  return seen;
}

namespace {

constexpr uint8_t kOpsysDos = 0, kOpsysUnix = 3, kOpsysMac = 19, kOpsysNtfs = 10, kOpsysVfat = 14;

// One archive entry as checked in step 2 and used again in the later steps. The sizes are the
// archive's own claims: they feed the limits first and are held against the real byte count while
// writing. The mode is used for files only.
struct Entry {
  zip_uint64_t index = 0;
  std::string name;  // as stored
  std::string dest;  // absolute destination in the target
  bool isDir = false;
  unsigned mode = 0666;
  uint64_t size = 0;      // declared uncompressed size
  uint64_t compSize = 0;  // declared compressed size
};

// zip_open hands back a bare number when it fails, as there is no archive handle to ask. The text
// belongs to the error object, so it is copied before zip_error_fini releases it.
std::string zipErrorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string s = zip_error_strerror(&e);
  zip_error_fini(&e);
  return s;
}

// zip_discard closes without writing anything back, which fits an archive that is only read.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The file mode an entry asks for. Unix-made archives record it in the high half of the
// external attributes; DOS-style ones only a read-only and a directory flag.
void entryMode(zip_t* z, Entry& e) {
  // If the attributes cannot be read, these defaults stay: the entry gets mode 0666 and counts as
  // a folder only when its name ends in a slash.
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  unsigned perm = 0;
  bool dir = false;
  if (zip_file_get_external_attributes(z, e.index, 0, &opsys, &attr) == 0) {
    if (opsys == kOpsysUnix || opsys == kOpsysMac) {
      unsigned m = attr >> 16;
      // The mask drops setuid, setgid and sticky bits. Attributes of 0x81ED0000 give m = 0x81ED,
      // octal 100755, so perm is 0755 and the entry is no folder.
      perm = m & 0777;
      dir = S_ISDIR(m);
    } else if (opsys == kOpsysDos || opsys == kOpsysNtfs || opsys == kOpsysVfat) {
      dir = attr & 0x10;
      perm = (attr & 0x01) ? 0444 : 0666;
    }
  }
  // No bits recorded at all: write the file like any other file of the agent.
  e.mode = perm == 0 ? 0666 : perm;
  // Either sign is enough, since some archives mark a folder by the trailing slash alone.
  e.isDir = dir || (!e.name.empty() && e.name.back() == '/');
}

// Reads n bytes as a little-endian number, starting from the highest byte. The bytes 50 4b 05 06
// give 0x06054b50. n may be at most 8, the width of the result.
uint64_t le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Fills the whole buffer or returns false; pread may deliver less than asked, hence the loop. End
// of file and a read error look the same to the caller.
bool readAt(int fd, uint64_t off, unsigned char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return true;
}

// The byte ranges that the entries' local headers and data occupy, in central-directory
// order, read straight from the file (the archive library does not tell offsets).
Result<std::vector<std::pair<uint64_t, uint64_t>>> entryRanges(const std::string& path, std::size_t expected) {
  auto bad = [](const char* why) { return refuse(AgentErrc::BadArchive, std::string(why)); };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError("stat", path, errno));
  uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  // The end record is 22 bytes followed by a comment of at most 65535 bytes, so it has to start
  // within this tail. A file shorter than 22 bytes cannot be an archive.
  std::size_t tail = static_cast<std::size_t>(std::min<uint64_t>(fileSize, 22 + 65535));
  std::vector<unsigned char> buf(tail);
  if (tail < 22 || !readAt(fd.get(), fileSize - tail, buf.data(), tail)) return bad("zip: end of central directory not found");
  std::size_t eocd = std::string::npos;
  // Searches backwards, so the match nearest the end of the file wins. The first index tested is
  // tail - 22, the last place where a full record fits; with tail = 22 that is index 0 alone.
  for (std::size_t i = tail - 22 + 1; i-- > 0;)
    if (le(&buf[i], 4) == 0x06054b50) {
      eocd = i;
      break;
    }
  if (eocd == std::string::npos) return bad("zip: end of central directory not found");
  uint64_t eocdPos = fileSize - tail + eocd;
  uint64_t count = le(&buf[eocd + 10], 2), cdSize = le(&buf[eocd + 12], 4), cdOff = le(&buf[eocd + 16], 4);
  // A saturated field means that the real value is in the zip64 end record. Its locator is 20
  // bytes long and sits directly before the ordinary end record.
  if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOff == 0xFFFFFFFF) {
    unsigned char loc[20], z64[56];
    if (eocdPos < 20 || !readAt(fd.get(), eocdPos - 20, loc, 20) || le(loc, 4) != 0x07064b50) return bad("zip: bad zip64 locator");
    uint64_t z64Pos = le(loc + 8, 8);
    if (!readAt(fd.get(), z64Pos, z64, 56) || le(z64, 4) != 0x06064b50) return bad("zip: bad zip64 end record");
    count = le(z64 + 32, 8);
    cdSize = le(z64 + 40, 8);
    cdOff = le(z64 + 48, 8);
  }
  // The count must equal the one the library reported, otherwise the two would be judging
  // different directories. Subtracting cdOff, already known to be within the file, avoids an
  // overflowing sum and keeps the allocation below no larger than the file.
  if (count != expected || cdOff > fileSize || cdSize > fileSize - cdOff) return bad("zip: central directory does not match");
  std::vector<unsigned char> cd(static_cast<std::size_t>(cdSize));
  if (!readAt(fd.get(), cdOff, cd.data(), cd.size())) return bad("zip: central directory unreadable");
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(count);
  std::size_t p = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (p + 46 > cd.size() || le(&cd[p], 4) != 0x02014b50) return bad("zip: bad central directory entry");
    uint64_t comp = le(&cd[p + 20], 4), uncomp = le(&cd[p + 24], 4), off = le(&cd[p + 42], 4);
    std::size_t nameLen = le(&cd[p + 28], 2), extraLen = le(&cd[p + 30], 2), commentLen = le(&cd[p + 32], 2);
    // The three variable parts must fit as well, since the extra field is read next and p then
    // moves past all of them.
    if (p + 46 + nameLen + extraLen + commentLen > cd.size()) return bad("zip: bad central directory entry");
    // Zip64 sizes and offset, in this order, for the fields that are saturated.
    for (std::size_t x = p + 46 + nameLen, xe = x + extraLen; x + 4 <= xe;) {
      uint64_t id = le(&cd[x], 2), len = le(&cd[x + 2], 2);
      std::size_t q = x + 4, qe = std::min<std::size_t>(x + 4 + len, xe);
      if (id == 0x0001) {
        // The extra field holds only values whose 32-bit field is saturated, so q moves on only
        // when one is taken. If just the offset is saturated, the first 8 bytes are the offset.
        // Testing in another order would mix the values up.
        if (uncomp == 0xFFFFFFFF && q + 8 <= qe) uncomp = le(&cd[q], 8), q += 8;
        if (comp == 0xFFFFFFFF && q + 8 <= qe) comp = le(&cd[q], 8), q += 8;
        if (off == 0xFFFFFFFF && q + 8 <= qe) off = le(&cd[q], 8), q += 8;
      }
      x += 4 + len;
    }
    unsigned char lh[30];
    if (!readAt(fd.get(), off, lh, 30) || le(lh, 4) != 0x04034b50) return bad("zip: bad local file header");
    // Name and extra lengths come from the local header, because its extra field may differ in
    // length from the one in the directory. With offset 0, an 8-byte name, no extra field and 100
    // compressed bytes, the range is 0 to 138, end excluded.
    uint64_t end = off + 30 + le(lh + 26, 2) + le(lh + 28, 2) + comp;
    // The first test catches a sum that wrapped around, which would otherwise pass as a small end.
    if (end < off || end > fileSize) return bad("zip: entry data beyond the end of the archive");
    out.emplace_back(off, end);
    p += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

// Free bytes for an unprivileged writer on the file system that holds path (or the
// nearest existing folder above it).
uint64_t freeBytes(std::string path) {
  for (;;) {
    struct statvfs vs {};
    // The target may not exist yet. For /srv/new/app with only /srv present, two calls fail and
    // the third answers for /srv.
    if (::statvfs(path.c_str(), &vs) == 0) return static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
    // Not even the root could be asked: the largest value makes the caller's space check pass
    // instead of blocking the unpacking.
    if (path == "/" || path.empty()) return UINT64_MAX;
    path = DirName(path);
  }
}

// Removes the staging folder whatever happens.
struct StagingDir {
  std::string path;
  PendingNote note;
  ~StagingDir() {
    // The path stays empty until the folder has really been created, so a failed mkdir does not
    // lead to deleting something that belongs to another run.
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Lays the old tree under the staged one: what the archive does not bring is linked (or,
// across file systems, copied) from the old version; what it brings wins.
Result<void> overlayOld(const std::string& oldDir, const std::string& stagedDir, int depth) {
  // Bounds the recursion, and with it the stack, on very deep trees.
  if (depth > 256) return fail("目录层级过深: " + oldDir);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(oldDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string from = oldDir + "/" + name, to = stagedDir + "/" + name;
    struct stat os {}, ss {};
    // lstat, not stat: a symbolic link in the old version is carried over as a link and is never
    // followed into the folder it points to.
    if (::lstat(from.c_str(), &os) != 0) continue;  // gone meanwhile
    bool staged = ::lstat(to.c_str(), &ss) == 0;
    if (S_ISDIR(os.st_mode)) {
      if (!staged) {
        // mkdir applies the umask to the mode, so the chmod after it sets the old folder's exact
        // bits.
        if (::mkdir(to.c_str(), os.st_mode & 07777) != 0) return std::unexpected(SysError("mkdir", to, errno));
        ::chmod(to.c_str(), os.st_mode & 07777);
      } else if (!S_ISDIR(ss.st_mode)) {
        continue;
      }
      if (auto r = overlayOld(from, to, depth + 1); !r) return r;
      continue;
    }
    if (staged) continue;
    if (S_ISREG(os.st_mode)) {
      // A hard link costs no space or copying, but both versions then share one inode: writing to
      // such a file in place changes it in both, while replacing it by rename does not.
      if (::link(from.c_str(), to.c_str()) == 0) continue;
      int err = errno;
      // These three mean that linking is not possible here (another file system, not permitted,
      // too many links), so the file is copied. Other errors end the overlay.
      if (err != EXDEV && err != EPERM && err != EMLINK) return std::unexpected(SysError("link", to, err));
      if (auto c = cpFile(from, to); !c) return c;
      ::chmod(to.c_str(), os.st_mode & 07777);
    } else if (S_ISLNK(os.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlink(from.c_str(), buf, sizeof buf);
      if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::unexpected(SysError("readlink", from, errno));
      if (::symlink(std::string(buf, static_cast<std::size_t>(n)).c_str(), to.c_str()) != 0)
        return std::unexpected(SysError("symlink", to, errno));
    }
    // Sockets, pipes and devices are not part of a version.
  }
  // A failed open or step of the iterator also ends the loop, so without this test a half-read
  // folder would pass as complete.
  if (ec) return std::unexpected(SysError("read", oldDir, ec.value()));
  return {};
}

}  // namespace

// Up to step 5 a failure leaves the files in the target as they were, though the target folder
// itself may have been created. opts.texts must point to a set of texts, since it is dereferenced
// at once.
Result<void> unpackArchive(const std::string& archive, const std::string& targetDir, const UnpackOptions& opts) {
  const UnpackTexts& t = *opts.texts;
  auto absTarget = AbsPath(targetDir);
  if (!absTarget) return failLed(t.makeTarget, std::move(absTarget.error()));

  // 1. Open with the library's consistency checks (local headers agree with the directory).
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!z) return refuse(AgentErrc::BadArchive, t.open + zipErrorText(zerr));

  // 2. Every entry is checked before anything is written.
  zip_int64_t n = zip_get_num_entries(z.get(), 0);
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(n, 0)));
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 || !st.name)
      return refuse(AgentErrc::BadArchive, t.open + std::string(zip_strerror(z.get())));
    Entry e;
    e.index = static_cast<zip_uint64_t>(i);
    e.name = st.name;
    // A size the archive does not state counts as 0. Such an entry passes the limits but fails
    // during writing as soon as it yields a byte.
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    e.compSize = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    entryMode(z.get(), e);
    names.push_back(e.name);
    entries.push_back(std::move(e));
  }
  // Needs the complete list of names, so destinations are worked out in a second pass.
  bool strip = opts.stripTopLevelDist && shouldStripTopLevelDist(names);
  uint64_t total = 0;
  for (auto& e : entries) {
    std::string name = e.name;
    if (strip) {
      // "dist/js/a.js" becomes "js/a.js"; "dist/" and "dist" become empty and stand for the target
      // itself.
      if (name.starts_with("dist/")) name.erase(0, 5);
      if (name == "dist") name.clear();
    }
    e.dest = JoinAbs(*absTarget, name);
    // Tested on the joined path after stripping, so the path that is checked is the one used for
    // writing later.
    if (!WithinDir(e.dest, *absTarget)) return refuse(AgentErrc::BadArchive, "压缩包包含非法路径: " + e.name);
    if (!e.isDir) {
      // An unsigned sum that wraps comes out smaller than before. Without this test, huge declared
      // sizes could add up to a small total and slip under the limit.
      if (total + e.size < total) return refuse(AgentErrc::TooLarge, "压缩包声明的大小无效");
      total += e.size;
    }
  }
  // Entries that share bytes (one compressed stream counted many times) are a classic bomb.
  auto ranges = entryRanges(archive, entries.size());
  if (!ranges) return failLed(t.open, std::move(ranges.error()));
  // Entries need not be stored in directory order; once sorted by start, comparing neighbours is
  // enough to find an overlap. Ranges that merely touch, such as 0 to 138 and 138 to 200, are
  // allowed.
  std::sort(ranges->begin(), ranges->end());
  for (std::size_t i = 1; i < ranges->size(); ++i)
    if ((*ranges)[i].first < (*ranges)[i - 1].second) return refuse(AgentErrc::BadArchive, "压缩包包含相互重叠的条目");
  if (total > opts.maxUnpackedBytes)
    return refuse(AgentErrc::TooLarge, "压缩包解压后共 " + std::to_string(total) + " 字节, 超过上限 " +
                                           std::to_string(opts.maxUnpackedBytes) + " 字节");
  if (uint64_t avail = freeBytes(*absTarget); total > avail)
    return refuse(AgentErrc::TooLarge, "目标文件系统空间不足: 需要 " + std::to_string(total) + " 字节, 可用 " +
                                           std::to_string(avail) + " 字节");

  // 3. Write and verify everything in a staging folder beside the target.
  struct stat before {};
  // Must be asked before MakeDirs below, after which the target exists in any case. On a first
  // delivery there is nothing to keep, and the plain move is used.
  bool keepOld = opts.keep.count > 0 && ::lstat(absTarget->c_str(), &before) == 0;
  auto made = MakeDirs(*absTarget);
  if (!made) return failLed(t.makeTarget, std::move(made.error()));
  // A sibling of the target normally shares its file system, which rename needs.
  std::string parent = DirName(*absTarget);
  std::string base = *absTarget == "/" ? "root" : std::string(AfterLastSlash(*absTarget));
  StagingDir staging;
  std::string stagingPath = JoinAbs(parent, ".kestrove-staging-" + std::to_string(NowNanos()) + "-" + base);
  staging.note = PendingNote(stagingPath);
  if (::mkdir(stagingPath.c_str(), 0700) != 0) return failLed(t.makeTarget, SysError("mkdir", stagingPath, errno));
  staging.path = stagingPath;
  // Maps a final path to its staged twin. With the target /srv/app, /srv/app/js/a.js becomes the
  // staging path plus "/js/a.js".
  auto staged = [&](const std::string& dest) {
    return dest == *absTarget ? stagingPath : stagingPath + dest.substr(absTarget->size());
  };

  DirCache dirs;
  std::vector<const Entry*> files;
  // One 256 KiB buffer per thread, reused by later calls. That works because this function runs to
  // its end without suspending.
  static thread_local std::unique_ptr<char[]> buf(new char[1 << 18]);
  for (const auto& e : entries) {
    std::string s = staged(e.dest);
    if (e.isDir) {
      if (auto m = dirs.make(s); !m) return failLed(t.makeDir, std::move(m.error()));
      continue;
    }
    // Archives may hold files without entries for their folders, so the parent is made here too.
    if (auto m = dirs.make(DirName(s)); !m) return failLed(t.makeParent, std::move(m.error()));
    // When two entries have the same destination, O_TRUNC lets the later one replace the earlier.
    // Error texts name the final path, not the staged one.
    Fd out(::open(s.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, e.mode));
    if (!out) return failLed(t.create, SysError("open", e.dest, errno));
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z.get(), e.index, 0));
    if (!in) return failLed(t.openEntry, Error(make_error_code(AgentErrc::BadArchive), zip_strerror(z.get())));
    uint64_t written = 0;
    for (;;) {
      // The library checks the CRC when the end is reached.
      zip_int64_t r = zip_fread(in.get(), buf.get(), 1 << 18);
      if (r < 0)
        return failLed(t.copy, Error(make_error_code(AgentErrc::BadArchive), zip_file_strerror(in.get())));
      if (r == 0) break;
      written += static_cast<uint64_t>(r);
      // Checked before the write, so no more than the declared size reaches the disk and the total
      // tested above holds. With 10 bytes declared, a first block of 12 is refused unwritten.
      if (written > e.size)
        return failLed(t.copy, Error(make_error_code(AgentErrc::BadArchive), "条目 " + e.name + " 的内容超过了声明的大小"));
      if (auto w = WriteAll(out.get(), buf.get(), static_cast<std::size_t>(r), e.dest); !w)
        return failLed(t.copy, std::move(w.error()));
    }
    if (written != e.size)
      return failLed(t.copy, Error(make_error_code(AgentErrc::BadArchive), "条目 " + e.name + " 的内容短于声明的大小"));
    // Write errors may surface only at fsync or close, so both results count. The data is on disk
    // before any rename makes it visible.
    if (::fsync(out.get()) != 0 || out.close() != 0) return failLed(t.copy, SysError("write", e.dest, errno));
    // Points into entries, which must not grow or be reordered from here on.
    files.push_back(&e);
  }

  // 4. Nothing in the target may stand in the way of a move.
  for (const auto& e : entries) {
    struct stat st {};
    if (e.isDir) {
      // stat follows links, so a symbolic link to a folder is accepted as a folder. For files
      // lstat is used below, because rename replaces a link itself and only a real folder blocks
      // it.
      if (::stat(e.dest.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return failLed(t.makeDir, SysError("mkdir", e.dest, ENOTDIR));
    } else if (::lstat(e.dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return failLed(t.create, SysError("open", e.dest, EISDIR));
    }
    // Climbs from the entry's parent to just below the target. Comparing lengths is enough, as the
    // destination is known to lie inside the target.
    for (std::string d = DirName(e.dest); d.size() > absTarget->size(); d = DirName(d))
      if (::stat(d.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return failLed(t.makeParent, SysError("mkdir", d, ENOTDIR));
  }

  // 5a. Keeping the old version: the whole new tree is switched in at once.
  if (keepOld) {
    // Has to come before the switch: afterwards the target path would no longer name the old tree
    // to take files from.
    if (auto o = overlayOld(*absTarget, stagingPath, 0); !o) return failLed("保留旧版本失败: ", std::move(o.error()));
    auto s = switchDirKeeping(stagingPath, *absTarget, opts.keep);
    if (!s) return std::unexpected(std::move(s.error()));
    // The only place where the id is written; without a kept version the caller's string stays as
    // it was.
    if (opts.keptId) *opts.keptId = *s;
    return {};
  }

  // 5. Move into place: each rename replaces one file whole.
  DirCache targetDirs;
  // Folder entries are made on their own so that empty folders arrive as well.
  for (const auto& e : entries)
    if (e.isDir)
      if (auto m = targetDirs.make(e.dest); !m) return failLed(t.makeDir, std::move(m.error()));
  // Files that the archive does not bring stay in the target. If a move fails halfway, the files
  // already moved remain in place.
  for (const Entry* e : files) {
    if (auto m = targetDirs.make(DirName(e->dest)); !m) return failLed(t.makeParent, std::move(m.error()));
    std::string s = staged(e->dest);
    if (::access(s.c_str(), F_OK) != 0) continue;  // a later entry of the same name was moved already
    // Comes before the rename, while the destination path can still lead to the file being
    // replaced.
    KeepModeAndOwner(s, e->dest);
    if (::rename(s.c_str(), e->dest.c_str()) != 0) return failLed(t.copy, SysError("rename", e->dest, errno));
  }
  return {};
}

}  // namespace kestrove::agent

namespace kestrove::agent {

// Entry point with the deploy wording. keptId may be null, and is filled only if an old version
// was kept.
Result<void> decompressAndMove(const std::string& archive, const std::string& targetDir, uint64_t maxUnpackedBytes,
                               const KeepSpec& keep, std::string* keptId) {
  UnpackOptions opts;
  opts.keep = keep;
  opts.keptId = keptId;
  opts.texts = &kDeployUnpackTexts;
  opts.maxUnpackedBytes = maxUnpackedBytes;
  return unpackArchive(archive, targetDir, opts);
}

Result<void> unzipToDir(const std::string& archive, const std::string& targetDir, uint64_t maxUnpackedBytes,
                        const KeepSpec& keep, std::string* keptId) {
  UnpackOptions opts;
  opts.keep = keep;
  opts.keptId = keptId;
  opts.texts = &kResourceUnpackTexts;
  // An archive whose content all lies in "dist" lands directly in the target: dist/index.html
  // becomes index.html there.
  opts.stripTopLevelDist = true;
  opts.maxUnpackedBytes = maxUnpackedBytes;
  return unpackArchive(archive, targetDir, opts);
}

}  // namespace kestrove::agent
