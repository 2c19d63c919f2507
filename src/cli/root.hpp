#pragma once
#include <memory>

#include "cli/command.hpp"

namespace kestrove::cli {

// The command tree: kestrove with server, sqlite and lumbra (plus help and completion).
std::unique_ptr<Command> newRootCommand();

// Runs the command tree on the process arguments; on an error the process ends with the
// command's status (1, or the status its action asked for), otherwise Execute returns.
void Execute(int argc, char** argv);

}  // namespace kestrove::cli
