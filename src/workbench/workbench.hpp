#pragma once
#include <string>
#include <vector>

namespace kestrove::workbench {

// Everything the lumbra subcommand does with the arguments that followed its word: reads the
// workbench options, optionally writes a certificate pair and exits, sets up the log, moves
// to the background when asked, serves the workbench until SIGINT or SIGTERM and shuts down.
// Returns the exit status for the process: 0 after -h, certificate generation, the parent
// side of a background re-launch and a shutdown; 2 for bad options; 1 when the certificate
// cannot be written, the background copy cannot start or the listener cannot open.
int StartWebServer(const std::vector<std::string>& args);

}  // namespace kestrove::workbench
