#pragma once
// Ready-made answers: plain-text errors, "404 page not found", redirects, whole bodies.
#include <string>
#include <string_view>

#include "http/response_writer.hpp"

namespace kestrove::http {

// Plain-text error: Content-Type text/plain; charset=utf-8, X-Content-Type-Options: nosniff,
// the status, then message and a line feed.
asio::awaitable<void> error(ResponseWriter& w, std::string_view message, int status);
// "404 page not found" as plain text.
asio::awaitable<void> notFound(ResponseWriter& w, Request& r);
// Redirect to url (made absolute against the request path when relative), with a short
// HTML body for GET/HEAD as browsers expect.
asio::awaitable<void> redirect(ResponseWriter& w, Request& r, std::string_view url, int status);

// Escapes <, >, &, ' and " for HTML text and attribute values.
std::string htmlEscape(std::string_view s);

// Writes a whole JSON/text body with a content type and status in one go.
asio::awaitable<error_code> reply(ResponseWriter& w, int status, std::string_view contentType, std::string_view body);

}  // namespace kestrove::http
