#pragma once
#include <string>
#include <vector>

namespace kestrove::workbench {

// Everything the lumbra subcommand does with the arguments that followed its word: reads the
// workbench options, optionally writes a certificate pair and exits, sets up the log, moves
// to the background when asked, serves the workbench until SIGINT or SIGTERM and shuts down.
// Ends the process itself for -h, bad options, certificate generation and the parent of a
// background re-launch; returns after a shutdown.
void StartWebServer(const std::vector<std::string>& args);

}  // namespace kestrove::workbench
