#pragma once
#include <expected>

#include "core/error.hpp"
#include <ostream>
#include <string>

namespace kestrove::cli {

// Opens the SQLite file at dbPath (created when missing; its directory is not), makes sure
// the table users exists, and runs one pass of create, read, update and delete on it,
// printing a line per step to out. The first failure ends the run and is returned.
Result<void> runSQLiteCRUDDemo(const std::string& dbPath, std::ostream& out);

}  // namespace kestrove::cli
