#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrove {

// One file compiled into the executable; tables end with a null path. Beside the bytes the
// build stores the file's gzip and brotli forms (empty when compressing it would not pay)
// and its content tag: hex text that changes whenever the bytes do, the base of its ETags.
struct EmbeddedFile {
  const char* path;
  std::string_view data;
  std::string_view gzip = {};
  std::string_view brotli = {};
  std::string_view tag = {};
};

// Generated tables, one per embedded tree (web/agent and web/workbench).
const EmbeddedFile* kembed_agent_files();
const EmbeddedFile* kembed_workbench_files();

// Looks a path up in a table; paths are relative to the embedded root, e.g. "public/index.html".
inline const EmbeddedFile* findEmbeddedFile(const EmbeddedFile* table, std::string_view path) {
  for (auto* f = table; f->path; ++f)
    if (path == f->path) return f;
  return nullptr;
}

inline std::optional<std::string_view> findEmbedded(const EmbeddedFile* table, std::string_view path) {
  if (auto* f = findEmbeddedFile(table, path)) return f->data;
  return std::nullopt;
}

}  // namespace kestrove
