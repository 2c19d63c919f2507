// Small file-system helpers shared by the modules (blocking: callers on the event loop run
// them through offload).
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.hpp"

namespace kestrove {

// Creates dir and its missing parents with mode (before the creation mask). An existing
// directory is fine; an existing file in the way is an error (ENOTDIR). Errors name the
// directory that could not be made: "mkdir a/b: Permission denied".
Result<void> makeDirectories(const std::string& dir, mode_t mode = 0755);

}  // namespace kestrove
