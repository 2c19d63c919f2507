#pragma once
// Route handlers of the agent, registered by RegisterRoutes (agent/service.hpp) in this
// order:
//   GET  /                 GetIndexPage
//   GET  /static/:file     GetStaticFile      public/<file> of the embedded set
//   GET  /static/js/:file  GetStaticFileJs    public/js/<file>
//   GET  /static/css/:file GetStaticFileCss   public/css/<file>
//   GET  /static/lib/:file GetLibFile         public/lib/<file>
//   POST /formatData       UploadFile         multipart field "file": save and deploy
//   POST /replaceResource  ReplaceFrontendResource  fields "file", "path", "unzip"
//   GET  /ping             Ping               200 {"message":"pong"}
//   GET  /start            Start              ?appName=: pm2 start
//   GET  /stop             Stop               ?appName=: pm2 stop
// ":file" is one path segment, read with c.Param("file"). Replies are JSON objects written
// with c.JSON(status, obj): "message" on success, "error" on failure. A handler may throw
// on an unexpected failure: the recovery step logs it and answers 500.
#include <map>
#include <string>
#include <string_view>

#include "agent/config.hpp"
#include "agent/deploy.hpp"
#include "agent/engine.hpp"
#include "agent/journal.hpp"

namespace kestrove::agent {

asio::awaitable<void> GetIndexPage(Context& c);
asio::awaitable<void> GetStaticFile(Context& c);
asio::awaitable<void> GetStaticFileJs(Context& c);
asio::awaitable<void> GetStaticFileCss(Context& c);
asio::awaitable<void> GetLibFile(Context& c);
asio::awaitable<void> UploadFile(Context& c);
asio::awaitable<void> ReplaceFrontendResource(Context& c);
asio::awaitable<void> Ping(Context& c);
asio::awaitable<void> Start(Context& c);
asio::awaitable<void> Stop(Context& c);
// POST /rollback: fields "target" (a configured upload name or an absolute path) and
// "version" (default: the newest kept), as JSON or a URL-encoded form.
asio::awaitable<void> Rollback(Context& c);
// GET /deploys?limit=N: the newest journal entries (default 50, at most 1000).
asio::awaitable<void> ListDeploys(Context& c);

// Shared by the deploying handlers.
inline constexpr int kDeployRetryAfterSeconds = 5;
// The key under which the access checks leave the user name or token subject.
inline constexpr const char* kAuthUserKey = "agent.user";
// The cached settings, loaded when there are none yet (defaults when unreadable).
asio::awaitable<ConfigSettings> currentSettings();
// A deploy slot, or a 429 reply with Retry-After (false).
asio::awaitable<bool> takeDeploySlot(Context& c, const ConfigSettings& settings, DeploySlot& slot);
// A journal record with the request's route, address and user filled in.
DeployRecord recordFor(Context& c, std::string route);

// The HTML templates loaded at start from "public/*.html" of the embedded set, by file
// name ("index.html" -> the page text). Filled by loadTemplate (agent/service.hpp).
const std::map<std::string, std::string_view>& Templates();

}  // namespace kestrove::agent
