#pragma once
// Kept versions of deploy targets. When a target is replaced and a count N > 0 is set, the
// version it replaces is moved aside into a store beside the target's folder (never inside
// it, and on the same file system, so every switch is a rename) and only the newest N stay:
//
//   directory /srv/www/site     -> /srv/www/.kestrove-releases/site/dir/<id>/
//   file      /srv/app/server.js -> /srv/.kestrove-releases/app/files/server.js/<id>
//
// A version id is the UTC time the version was moved aside, "20270103-154207-123456789";
// ids of one store sort by time as text.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kestrove::agent {

// What a replace keeps: count 0 keeps nothing. id is the id the replaced version gets.
struct KeepSpec {
  int count = 0;
  std::string id;
};

std::string makeVersionId(std::chrono::system_clock::time_point t);
// True for text of exactly the id form (so that an id from a request never names a path).
bool validVersionId(std::string_view id);
// Of ids in any order, those beyond the newest keep, oldest first; invalid names are left out.
std::vector<std::string> idsToPrune(std::vector<std::string> ids, int keep);

// The store of a target: "dir" below it for a directory, "files/<name>" for a file.
std::string releaseStore(const std::string& target, bool isDir);

// Versions kept for target, newest first. Entries that are not of the target's kind (a
// symbolic link put there by hand, a file for a directory target) are left out.
Result<std::vector<std::string>> listVersions(const std::string& target, bool isDir);

// Removes the oldest versions beyond keep. Blocking.
Result<void> pruneVersions(const std::string& target, bool isDir, int keep);

// Keeps the current file at dst as version spec.id (a hard link, or a copy across file
// systems) before it is replaced. Nothing happens when dst does not exist. Returns the id
// when something was kept, "" otherwise. Blocking.
Result<std::string> keepFileVersion(const std::string& dst, const KeepSpec& spec);

// Moves directory staged into place at target and the replaced directory into the store as
// version spec.id (an atomic exchange where the file system allows it). Blocking.
Result<std::string> switchDirKeeping(const std::string& staged, const std::string& target, const KeepSpec& spec);

// Puts version id back in place at target; what it replaces is kept as replaced.id (when
// target exists), or dropped when replaced.id is empty. Each step is one rename, so a crash leaves either version whole. Blocking.
// Errors: the version missing ("版本 <id> 不存在"), or not of the target's kind.
Result<std::string> restoreVersion(const std::string& target, bool isDir, const std::string& id, const KeepSpec& replaced);

}  // namespace kestrove::agent
