#pragma once
// The agent's logger: JSON lines in logs/app.log (rotated at 10 MiB, 7 files, 7 days,
// gzip) and coloured lines on standard output, both from info level up.
#include <memory>

#include "core/log/logger.hpp"

namespace kestrove::agent {

// The agent's logger; null until InitLogger has run.
std::shared_ptr<log::Logger> Logger();
// Creates logs/ (0755) and the logger, stores it as Logger() and as the process default.
void InitLogger();
// Logger(), created first when still unset.
std::shared_ptr<log::Logger> EnsureLogger();
// Flushes Logger() when set.
void SyncLogger();
// Prints the start-up banner on standard output (blue on a terminal unless NO_COLOR is set).
// Whether standard output gets colour codes: a terminal, and NO_COLOR unset or empty.
bool StdoutWantsColour();
void PrintBanner();

}  // namespace kestrove::agent
