#pragma once
// Runs outside programs directly (never through a shell): the program is looked up on the
// search path and every argument reaches it as one unaltered argv element.
#include <boost/asio.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kestrove {

struct ProcessOptions {
  enum class Output {
    Discard,         // standard output and error go to /dev/null
    Stdout,          // standard output captured, standard error discarded
    Combined,        // standard output and error captured together, interleaved as written
  };
  Output output = Output::Combined;
  // After this long the program (and the processes of its group) is killed and the run
  // fails with "timed out after <n>s". Zero: no limit.
  std::chrono::milliseconds timeout{0};
};

// Names a variable of the program's own environment that no child may inherit (a secret).
// Takes effect for every later run.
void hideFromChildren(std::string name);

struct ProcessResult {
  // Set when the program could not be run or did not exit with status 0: for example
  // `exec: "pm2": executable file not found in $PATH`, "exit status 1", "signal: killed".
  std::optional<std::string> error;
  int exitCode = -1;   // exit status, or -1 when it did not exit normally / never ran
  std::string output;  // captured bytes (see ProcessOptions::Output)
  bool ok() const { return !error; }
};

// Finds a program the way a shell would: a name containing "/" is used as it is, any other
// name is searched in $PATH. The path, or a not-found error (ENOENT, or the errno of the
// check of a name with "/").
Result<std::string> lookPath(const std::string& name);

// Runs program with args (argv[1..]) and waits for it to exit. Standard input is /dev/null;
// the working directory and environment are inherited (less the hidden variables); no
// descriptor besides 0-2 leaks into the child, which runs in a process group of its own. Blocking: call it on the blocking pool (see runProcessAsync).
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts = {});

// runProcess on the blocking pool.
boost::asio::awaitable<ProcessResult> runProcessAsync(std::string program, std::vector<std::string> args,
                                                      ProcessOptions opts = {});

}  // namespace kestrove
