#pragma once
// The mock server's console page, admin API and live feed, mounted under /mock on the
// workbench's own listener.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http/response_writer.hpp"
#include "mock/feed_hub.hpp"
#include "mock/manager.hpp"

namespace kestrove::mock {

// Largest reload request body taken; larger ones are refused without touching anything.
inline constexpr std::size_t maxAdminBody = 10u << 20;

struct AdminRoute {
  std::string path;
  http::Handler handler;
};

// The rows: "/mock/" (the console page, and every path below /mock/ that no other row
// takes), "/mock" (redirect), "/mock/api/config", "/mock/api/reload", "/mock/api/start",
// "/mock/api/stop", "/mock/api/restart", "/mock/api/journal" (GET lists, DELETE clears),
// "/mock/api/journal/count" and "/mock/ws" (the live feed of hub).
std::vector<AdminRoute> mockAdminRoutes(const std::shared_ptr<AppManager>& mgr, const std::shared_ptr<WSHub>& hub);

// True when the console page is part of this build.
bool consolePageAvailable();

// 200 with the value as compact JSON (sorted keys, <, > and & escaped) and a line feed.
asio::awaitable<void> writeJSON(http::ResponseWriter& w, const nlohmann::json& value);
// 400 with {"error": text, "ok": false}, written the same way.
asio::awaitable<void> writeJSONError(http::ResponseWriter& w, std::string_view text);

// The "config" text of a reload request body, or the decoder's error.
Result<std::string> decodeReloadRequest(std::string_view body);

}  // namespace kestrove::mock
