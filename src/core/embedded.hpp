#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrove {

// One file compiled into the executable; tables end with a null path.
struct EmbeddedFile {
  const char* path;
  std::string_view data;
};

// Generated tables, one per embedded tree (web/agent and web/workbench).
const EmbeddedFile* kembed_agent_files();
const EmbeddedFile* kembed_workbench_files();

// Looks a path up in a table; paths are relative to the embedded root, e.g. "public/index.html".
inline std::optional<std::string_view> findEmbedded(const EmbeddedFile* table, std::string_view path) {
  for (auto* f = table; f->path; ++f)
    if (path == f->path) return f->data;
  return std::nullopt;
}

}  // namespace kestrove
