// Small file-system helpers shared by the modules (blocking: callers on the event loop run
// them through offload).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kestrove {

// Creates dir and its missing parents with mode (before the creation mask). An existing
// directory is fine; an existing file in the way is an error (ENOTDIR). Errors name the
// directory that could not be made: "mkdir a/b: Permission denied".
Result<void> makeDirectories(const std::string& dir, mode_t mode = 0755);

// Writes all of data to fd, going on after interrupted and short writes. Returns 0, or the
// errno value of the write that failed; written (when given) tells how much got out.
int writeFully(int fd, std::string_view data, std::size_t* written = nullptr);

}  // namespace kestrove
