#pragma once
// Reading a request body so that later readers still see all of it.
#include <memory>
#include <string>

#include "http/request.hpp"

namespace kestrove::mock {

namespace asio = boost::asio;

// Bodies are held in memory; beyond this many bytes the rest is left unread, so that one
// request cannot take the process's memory.
inline constexpr std::size_t kMaxBodyBytes = 64u << 20;

// The whole body (up to the limit). Read once per request; afterwards the request reads
// from a fresh in-memory reader over the same bytes, as many times as needed.
asio::awaitable<std::string_view> bufferedBody(http::Request& r);
// Gives the request a fresh reader over its buffered body (after bufferedBody).
void rewindBody(http::Request& r);

}  // namespace kestrove::mock
