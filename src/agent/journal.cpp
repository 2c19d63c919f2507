#include "agent/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "agent/config.hpp"
#include "agent/log.hpp"
#include "core/fd.hpp"
#include "core/log/rotating_file.hpp"
#include "core/offload.hpp"

namespace kestrove::agent {

namespace {

std::mutex gJournalMu;
std::shared_ptr<Journal> gJournal;

std::string utcMillis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  auto pad = [](long v, std::size_t width) {
    std::string d = std::to_string(v);
    return d.size() < width ? std::string(width - d.size(), '0') + d : d;
  };
  return pad(tm.tm_year + 1900, 4) + "-" + pad(tm.tm_mon + 1, 2) + "-" + pad(tm.tm_mday, 2) + "T" + pad(tm.tm_hour, 2) +
         ":" + pad(tm.tm_min, 2) + ":" + pad(tm.tm_sec, 2) + "." + pad(static_cast<long>(ms % 1000), 3) + "Z";
}

int64_t journalFileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace

std::string journalLine(const DeployRecord& rec, std::chrono::system_clock::time_point t) {
  nlohmann::ordered_json j;
  j["time"] = utcMillis(t);
  j["route"] = rec.route;
  if (!rec.trigger.empty()) j["trigger"] = rec.trigger;
  j["remote"] = rec.remote;
  j["user"] = rec.user;
  j["upload"] = rec.upload;
  if (rec.size >= 0) {
    j["size"] = rec.size;
    j["sha256"] = rec.sha256;
  }
  auto& targets = j["targets"] = nlohmann::ordered_json::array();
  for (const auto& tg : rec.targets) {
    nlohmann::ordered_json o;
    o["target"] = tg.target;
    o["kept"] = tg.kept;
    if (!tg.restored.empty()) o["restored"] = tg.restored;
    if (!tg.app.empty()) o["app"] = tg.app;
    targets.push_back(std::move(o));
  }
  auto& steps = j["steps"] = nlohmann::ordered_json::array();
  for (const auto& s : rec.steps) {
    nlohmann::ordered_json o;
    o["step"] = s.step;
    o["target"] = s.target;
    o["ms"] = static_cast<double>(s.duration.count() / 1000) / 1000.0;
    if (!s.error.empty()) o["error"] = s.error;
    steps.push_back(std::move(o));
  }
  j["result"] = rec.ok ? "ok" : "failed";
  j["error"] = rec.error;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Journal::Journal(std::string path) : path_(std::move(path)) {
  sink_ = std::make_shared<log::RotatingFileSink>(log::RotatingFileOptions{.path = path_,
                                                                           .maxSize = 10ull * 1024 * 1024,
                                                                           .maxBackups = 7,
                                                                           .maxAgeDays = 7,
                                                                           .compress = true,
                                                                           .now = {},
                                                                           .flushInterval = {}});
}

Journal::~Journal() = default;

void Journal::append(const std::string& line, const std::shared_ptr<log::Logger>& lg) {
  std::lock_guard lk(mu_);
  std::string text = line + "\n";
  // The sink keeps no per-write result: the file's growth tells whether the line went in
  // (after a rotation the file holds exactly this line).
  int64_t before = journalFileSize(path_);
  sink_->write(text);
  int64_t after = journalFileSize(path_);
  auto n = static_cast<int64_t>(text.size());
  bool ok = after >= 0 && (after == before + n || (after == n && before != 0));
  if (ok) {
    failing_ = false;
    return;
  }
  if (failing_) return;
  failing_ = true;
  std::string why = sink_->lastError();
  if (lg)
    lg->error("写入部署记录失败, 部署本身不受影响; 恢复前不再重复提示",
              {log::String("file", path_), log::String("error", why.empty() ? std::string("file did not grow") : why)});
}

void Journal::sync() { sink_->sync(); }

Result<std::vector<nlohmann::ordered_json>> Journal::recent(std::size_t limit) const {
  std::vector<nlohmann::ordered_json> out;
  Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return out;
    return failErrno(errno, "open " + path_);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failErrno(errno, "stat " + path_);
  // Read backwards in blocks until enough lines are found (the file is at most one
  // rotation size, so this is bounded).
  constexpr std::size_t kBlock = 64 * 1024;
  off_t end = st.st_size;
  std::string tail;  // an incomplete line carried between blocks
  std::vector<std::string> lines;
  while (end > 0 && lines.size() < limit) {
    off_t start = end > static_cast<off_t>(kBlock) ? end - static_cast<off_t>(kBlock) : 0;
    std::string block(static_cast<std::size_t>(end - start), '\0');
    std::size_t got = 0;
    while (got < block.size()) {
      ssize_t n = ::pread(fd.get(), block.data() + got, block.size() - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failErrno(n < 0 ? errno : EIO, "read " + path_);
      got += static_cast<std::size_t>(n);
    }
    block += tail;
    std::size_t pos = block.size();
    while (lines.size() < limit) {
      std::size_t nl = pos == 0 ? std::string::npos : block.rfind('\n', pos - 1);
      if (nl == std::string::npos) break;
      if (pos > nl + 1) lines.push_back(block.substr(nl + 1, pos - nl - 1));
      pos = nl;
    }
    tail = block.substr(0, pos);
    end = start;
    if (tail.size() > 16 * 1024 * 1024) break;  // one absurd line: give up on it
  }
  if (end == 0 && !tail.empty() && lines.size() < limit) lines.push_back(tail);
  for (const auto& l : lines) {
    auto j = nlohmann::ordered_json::parse(l, nullptr, false);
    if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

std::shared_ptr<Journal> DeployJournal() {
  std::lock_guard lk(gJournalMu);
  return gJournal;
}

void SetDeployJournal(std::shared_ptr<Journal> j) {
  std::lock_guard lk(gJournalMu);
  gJournal = std::move(j);
}

asio::awaitable<void> journal(DeployRecord rec) {
  auto j = DeployJournal();
  auto settings = CachedSettings();
  if (!j || !settings || !settings->deployJournal) co_return;
  std::string line = journalLine(rec, std::chrono::system_clock::now());
  auto write = [j, line = std::move(line), lg = Logger()] { j->append(line, lg); };
  co_await offload(std::move(write));
}

}  // namespace kestrove::agent
