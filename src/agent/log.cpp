/*
 * Sets up the logger that the whole agent shares, and prints the start-up banner. InitLogger
 * builds one logger with a file output and a console output and stores it in gLogger; the other
 * functions fetch it through Logger(). Callers get their own shared_ptr, so a logger in use stays
 * alive if InitLogger replaces it. File lines may wait briefly in memory, so call SyncLogger when
 * they must be written out.
 */
#include "agent/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/log/rotating_file.hpp"

namespace kestrove::agent {

namespace {
// Guards the pointer gLogger, not the logging itself.
std::mutex gLoggerMu;
std::shared_ptr<log::Logger> gLogger;
}  // namespace

std::shared_ptr<log::Logger> Logger() {
  std::lock_guard lk(gLoggerMu);
  return gLogger;
}

void InitLogger() {
  ::mkdir("logs", 0755);  // a failure shows up later as failing file writes
  // Lines are gathered for at most 20 ms so that a busy agent writes the file in batches
  // rather than once per request; SyncLogger writes out what is waiting.
  auto file = std::make_shared<log::RotatingFileSink>(log::RotatingFileOptions{.path = "logs/app.log",
                                                                               .maxSize = 10ull * 1024 * 1024,
                                                                               .maxBackups = 7,
                                                                               .maxAgeDays = 7,
                                                                               .compress = true,
                                                                               .now = {},
                                                                               .flushInterval = std::chrono::milliseconds(20)});
  auto lg = std::make_shared<log::Logger>(std::vector<log::Output>{
      {std::make_shared<log::JsonEncoder>(), file, log::Level::Info},
      {std::make_shared<log::ConsoleEncoder>(StdoutWantsColour()), log::stdoutSink(), log::Level::Info},
  });
  {
    // The logger is complete before it is stored, so Logger() gives either the previous value or a
    // finished logger.
    std::lock_guard lk(gLoggerMu);
    gLogger = lg;
  }
  log::setDefaultLogger(lg);
}

// Logger() and InitLogger each take gLoggerMu themselves. The mutex is not recursive, so it must
// not be held here around them.
std::shared_ptr<log::Logger> EnsureLogger() {
  if (auto lg = Logger()) return lg;
  InitLogger();
  return Logger();
}

void SyncLogger() {
  if (auto lg = Logger()) lg->sync();
}

bool StdoutWantsColour() {
  const char* no = std::getenv("NO_COLOR");
  // Output sent to a file or pipe is no terminal and so gets no colour codes.
  return ::isatty(1) == 1 && !(no && *no);
}

void PrintBanner() {
  static constexpr const char* banner =
      " _  __ _____ ____ _____ ____   _____     _______\n"
      "| |/ /| ____/ ___|_   _|  _ \\ / _ \\ \\   / / ____|\n"
      "| ' / |  _| \\___ \\ | | | |_) | | | \\ \\ / /|  _|\n"
      "| . \\ | |___ ___) || | |  _ <| |_| |\\ V / | |___\n"
      "|_|\\_\\|_____|____/ |_| |_| \\_\\\\___/  \\_/  |_____|\n";
  // Collected into one string so that the colour codes and the banner go out in a single write.
  std::string out;
  bool tty = StdoutWantsColour();
  if (tty) out += "\x1b[34m";
  out += banner;
  if (tty) out += "\x1b[0m";
  auto sink = log::stdoutSink();
  sink->write(out);
  sink->sync();
}

}  // namespace kestrove::agent
