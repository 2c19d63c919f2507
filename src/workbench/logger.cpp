/*
 * Turns log records, a message plus typed attributes, into text lines and holds the one logger the
 * process shares. A record passes the level check, has its attributes mapped onto log fields and
 * goes to the core logger, which has one output per sink, each using the same text encoder.
 * setupLogger opens the file, builds the sinks and puts the new logger into a slot guarded by
 * gLoggerMu, the slot logger() reads. Until that happens, records go to a default logger on
 * standard output.
 */
#include "workbench/logger.hpp"

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/log/encoder.hpp"
#include "core/log/logger.hpp"
#include "core/log/sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "http/headers.hpp"
#include "http/request.hpp"

namespace kestrove::workbench {

// The whole text must match after lower-casing: "WARN" gives Warn, but "warning" or "" falls
// through to Error, the quietest choice here.
LogLevel parseLevel(std::string_view text) {
  std::string t = ascii::toLower(text);
  if (t == "debug") return LogLevel::Debug;
  if (t == "info") return LogLevel::Info;
  if (t == "warn") return LogLevel::Warn;
  return LogLevel::Error;
}

void LogValue::appendText(std::string& out) const {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) out += "<nil>";
        else if constexpr (std::is_same_v<T, std::string>) out += x;
        else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) out += std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) log::appendShortestFloat(out, x);
        else if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
        else if constexpr (std::is_same_v<T, List>) {
          out.push_back('[');
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(' ');
            x[i].appendText(out);
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, Map>) {
          // Sorts pointers, since the map is const here and copying whole values would be
          // wasteful. The sort is stable, so entries with equal keys keep their arrival order:
          // b:1, a:2, a:3 is written as map[a:2 a:3 b:1].
          std::vector<const std::pair<std::string, LogValue>*> items;
          items.reserve(x.size());
          for (auto& e : x) items.push_back(&e);
          std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
          out += "map[";
          for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out.push_back(' ');
            out += items[i]->first;
            out.push_back(':');
            items[i]->second.appendText(out);
          }
          out.push_back(']');
        }
      },
      v);
}

LogValue LogValue::fromHeaders(const http::Headers& h) {
  Map m;
  for (auto& [name, value] : h) {
    // Map is a plain vector, so nothing but this search keeps names unique. A repeated header adds
    // to the list of its first occurrence: two Accept fields x and y become Accept:[x y].
    auto it = std::find_if(m.begin(), m.end(), [&](auto& e) { return e.first == name; });
    if (it == m.end()) m.emplace_back(name, LogValue(List{LogValue(value)}));
    else std::get<List>(it->second.v).emplace_back(value);
  }
  return LogValue(std::move(m));
}

LogValue LogValue::fromValues(const http::Values& vals) {
  Map m;
  for (auto& [k, vs] : vals.toMap()) {
    List l;
    for (auto& s : vs) l.emplace_back(s);
    m.emplace_back(k, LogValue(std::move(l)));
  }
  return LogValue(std::move(m));
}

namespace {

// The attributes as log fields. Texts, numbers and switches map onto fields of their kind;
// lists, maps and empty values are rendered to their bracketed text first, kept in texts
// (which must outlive the fields).
void toFields(const LogAttr* attrs, std::size_t n, std::vector<log::Field>& fields, std::vector<std::string>& texts) {
  fields.reserve(n);
  // Room for every rendered text up front: the fields view these strings, so texts must not
  // reallocate. Most records render none and allocate nothing here.
  std::size_t rendered = 0;
  // The kinds counted here must be exactly those that reach the last branch of the visit below. If
  // one were missed, emplace_back could move the strings and leave earlier fields viewing freed
  // memory.
  for (std::size_t i = 0; i < n; ++i) {
    const auto& v = attrs[i].value.v;
    if (std::holds_alternative<std::monostate>(v) || std::holds_alternative<LogValue::List>(v) ||
        std::holds_alternative<LogValue::Map>(v))
      ++rendered;
  }
  texts.reserve(rendered);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& key = attrs[i].key;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) fields.push_back(log::String(key, x));
          else if constexpr (std::is_same_v<T, int64_t>) fields.push_back(log::Int(key, x));
          else if constexpr (std::is_same_v<T, uint64_t>) fields.push_back(log::Uint(key, x));
          else if constexpr (std::is_same_v<T, double>) fields.push_back(log::Float(key, x));
          else if constexpr (std::is_same_v<T, bool>) fields.push_back(log::Bool(key, x));
          else {
            attrs[i].value.appendText(texts.emplace_back());
            fields.push_back(log::String(key, texts.back()));
          }
        },
        attrs[i].value.v);
  }
}

// Allocated once and deliberately not deleted, so the encoder still exists when loggers held in
// statics are destroyed at process exit.
const std::shared_ptr<const log::Encoder>& textEncoder() {
  static const auto* e = new std::shared_ptr<const log::Encoder>(std::make_shared<log::TextEncoder>());
  return *e;
}

}  // namespace

std::string formatLogLine(std::chrono::system_clock::time_point t, LogLevel level, std::string_view msg,
                          const LogAttr* attrs, std::size_t n) {
  std::vector<log::Field> fields;
  std::vector<std::string> texts;
  toFields(attrs, n, fields, texts);
  log::Entry e;
  e.level = level;
  e.time = t;
  e.message = msg;
  e.fields = fields;
  std::string out;
  out.reserve(128);
  textEncoder()->encode(e, out);
  return out;
}

// Each output gets the same minimum as min_, so the level check in log() and the outputs agree.
// The descriptors are only kept for closing; the sinks that write to them are passed separately.
Logger::Logger(LogLevel min, std::vector<std::shared_ptr<log::Sink>> sinks, std::vector<int> ownedFds)
    : min_(min), owned_(std::move(ownedFds)) {
  std::vector<log::Output> outputs;
  outputs.reserve(sinks.size());
  for (auto& s : sinks) outputs.push_back({textEncoder(), std::move(s), min});
  log_ = std::make_unique<log::Logger>(std::move(outputs), false);
}

Logger::~Logger() {
  sync();
  log_.reset();  // buffered sinks stop their writer and write the rest before the fds close
  for (int fd : owned_) ::close(fd);
}

// The level is tested before any field is built, so a suppressed record costs no rendering. fields
// and texts are locals and live until the core logger's call returns.
void Logger::log(LogLevel l, std::string_view msg, const LogAttr* attrs, std::size_t n) {
  if (!enabled(l)) return;
  std::vector<log::Field> fields;
  std::vector<std::string> texts;
  toFields(attrs, n, fields, texts);
  log_->log(l, msg, fields);
}

void Logger::sync() { log_->sync(); }

namespace {
std::mutex gLoggerMu;
// Built on first use, so logging works before setupLogger has run. Callers hold gLoggerMu while
// they use the returned reference, because setLogger assigns through it.
std::shared_ptr<Logger>& loggerSlot() {
  static std::shared_ptr<Logger> l =
      std::make_shared<Logger>(LogLevel::Info, std::vector<std::shared_ptr<log::Sink>>{log::stdoutSink()});
  return l;
}
}  // namespace

Logger& logger() {
  // The logger is replaced once at start-up, before any other task runs; the old one is
  // kept alive so that a reference taken earlier stays valid.
  std::lock_guard lk(gLoggerMu);
  return *loggerSlot();
}

// l must not be null, since logger() dereferences the slot unchecked. Retired loggers are never
// released while the process runs, so their descriptors stay open too. The old logger is flushed
// with the mutex held, which makes concurrent logger() calls wait for that write.
void setLogger(std::shared_ptr<Logger> l) {
  static std::vector<std::shared_ptr<Logger>> retired;
  std::lock_guard lk(gLoggerMu);
  if (auto& old = loggerSlot()) {
    old->sync();
    retired.push_back(old);
  }
  loggerSlot() = std::move(l);
}

std::string executableDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return "";
  return p.parent_path().string();
}

std::string defaultLogPath() {
  auto dir = executableDir();
  if (dir.empty()) return "Lumbra.log";
  return (std::filesystem::path(dir) / "Lumbra.log").string();
}

LoggerSetup setupLogger(const std::string& levelText, const std::string& file, int64_t sizeLimit, bool toStdout) {
  LoggerSetup s;
  s.level = parseLevel(levelText);
  s.path = file.empty() ? defaultLogPath() : file;

  struct stat st {};
  // Checked only here, at set-up; the file may grow past the limit afterwards. A file exactly at
  // the limit is kept: with 104857600, one of 104857601 bytes is emptied. A negative limit empties
  // whatever file exists.
  if (::stat(s.path.c_str(), &st) == 0 && static_cast<int64_t>(st.st_size) > sizeLimit) {
    // There is no O_CREAT, as the file was just seen and the open below creates it if it has gone
    // since. A failure is ignored, and logging then appends to the large file.
    int tfd = ::open(s.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (tfd >= 0) ::close(tfd);
  }
  // O_APPEND puts each write at the current end of the file, even when another process writes to
  // it as well.
  int fd = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::shared_ptr<Logger> l;
  if (fd < 0) {
    s.openError = errnoError(errno, "open " + s.path).text;
    // Written straight to the sink because the new logger is not installed yet.
    log::stdoutSink()->write("无法打开日志文件: " + s.openError + ",日志输出到控制台\n");
    s.toStdout = true;
    l = std::make_shared<Logger>(s.level, std::vector<std::shared_ptr<log::Sink>>{log::stdoutSink()});
  } else {
    s.toFile = true;
    s.toStdout = toStdout;
    // The sink writes to fd but the Logger closes it, which is why fd is also passed as an owned
    // descriptor below. Its destructor drops the sinks first, so buffered lines still reach an
    // open file.
    std::vector<std::shared_ptr<log::Sink>> sinks{std::make_shared<log::BufferedFdSink>(fd)};
    if (toStdout) sinks.push_back(log::stdoutSink());
    l = std::make_shared<Logger>(s.level, std::move(sinks), std::vector<int>{fd});
  }
  setLogger(l);
  // Logged at info, so this record does not appear when the chosen level is warn or error.
  l->info("日志初始化", {{"level", std::string(log::levelName(s.level))}, {"file", s.path}, {"stdout", toStdout}});
  return s;
}

}  // namespace kestrove::workbench
