#pragma once
// The workbench's path table: exact rows, rows ending in "/" that also take everything
// below them (the longest one wins), and "/" for whatever no other row takes. Request paths
// are cleaned first: a path with "." or ".." segments or repeated slashes is redirected to
// its clean form.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "http/response_writer.hpp"

namespace kestrove::workbench {

namespace asio = boost::asio;

class PathTable {
 public:
  // Registers or replaces the handler of a path.
  void handle(const std::string& pattern, http::Handler h);
  bool has(const std::string& pattern) const { return rows_.count(pattern) > 0; }

  // The row for a clean path: exact row, else the longest "/"-ended row that prefixes it.
  // Sets *redirect to path + "/" when only that subtree row exists. Null when nothing matches.
  const http::Handler* match(std::string_view path, std::string* redirect = nullptr) const;

  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& r) const;

  // A handler that serves through this table (which must outlive it).
  http::Handler handler() const;

 private:
  std::map<std::string, http::Handler, std::less<>> rows_;
};

// Lexically cleaned path that keeps a trailing slash: "/a/../b/" -> "/b/".
std::string cleanRequestPath(std::string_view p);

}  // namespace kestrove::workbench
