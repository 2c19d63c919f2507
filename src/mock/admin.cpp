#include "mock/admin.hpp"

#include "core/ascii.hpp"
#include "core/embedded.hpp"
#include "core/json_text.hpp"
#include "http/embedded_asset.hpp"
#include "http/reply.hpp"
#include "mock/log.hpp"
#include "ws/handshake.hpp"
#include "ws/upgrader.hpp"

namespace kestrove::mock {

namespace {

constexpr std::string_view consolePagePath = "mock/index.html";

const EmbeddedFile* consolePage() { return findEmbeddedFile(kembed_workbench_files(), consolePagePath); }

asio::awaitable<void> methodNotAllowed(http::ResponseWriter& w) {
  w.writeHeader(405);
  co_return;
}

// Browsers send Origin with every cross-site POST and WebSocket handshake. The operations
// that change the mock server, and the feed (which carries the headers of mock requests),
// are for the console page served here and for clients without an Origin (curl, scripts):
// another site's page must not reconfigure the mock server through the developer's browser
// nor read its feed.
asio::awaitable<bool> refuseForeignOrigin(http::ResponseWriter& w, const http::Request& r) {
  // False means nothing has been written and the caller goes on. True means the 403 has been sent,
  // so the caller must return without writing again.
  if (ws::checkSameOrigin(r)) co_return false;
  nlohmann::json v;
  v["error"] = "request origin not allowed";
  v["ok"] = false;
  std::string body = safejson::toJson(v);
  body.push_back('\n');
  co_await http::reply(w, 403, "application/json", body);
  co_return true;
}

// Gives operations that yield no data one reply form: {"ok":true} on success, a 400 with the error
// text otherwise.
asio::awaitable<void> answer(http::ResponseWriter& w, const Result<void>& r) {
  if (!r) {
    co_await writeJSONError(w, r.error().text);
    co_return;
  }
  nlohmann::json ok;
  ok["ok"] = true;
  co_await writeJSON(w, ok);
}

// An empty string counts as blank too, since the loop finds no character to object to.
bool isBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

asio::awaitable<void> handlePage(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") co_return co_await methodNotAllowed(w);
  auto page = consolePage();
  if (!page) {
    co_await http::error(w, "Not Implemented", 501);
    co_return;
  }
  co_await http::serveEmbedded(w, r, *page, {.contentType = "text/html; charset=utf-8"});
}

asio::awaitable<void> handleRedirect(http::ResponseWriter& w, http::Request& r) {
  co_await http::redirect(w, r, "/mock/", 301);
}

asio::awaitable<void> handleConfig(std::shared_ptr<AppManager> mgr, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") co_return co_await methodNotAllowed(w);
  // Both fields of the answer come from this one status() call, so the reply never mixes two
  // separate answers.
  auto st = co_await mgr->status();
  if (!st) co_return co_await writeJSONError(w, st.error().text);
  nlohmann::json out;
  out["config"] = st->config;
  out["running"] = st->running;
  co_await writeJSON(w, out);
}

// The manager is called only after method, origin, size, JSON and blank checks have passed, so a
// request refused by any of them leaves the mock server as it was.
asio::awaitable<void> handleReload(std::shared_ptr<AppManager> mgr, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") co_return co_await methodNotAllowed(w);
  if (co_await refuseForeignOrigin(w, r)) co_return;
  http::error_code ec;
  // The limit is 10 << 20 = 10485760 bytes. Going over it shows as message_size, which gets its
  // own text; other read errors pass on their message.
  std::string body = co_await r.body->readAll(ec, maxAdminBody);
  if (ec == asio::error::message_size) co_return co_await writeJSONError(w, "http: request body too large");
  if (ec) co_return co_await writeJSONError(w, ec.message());
  std::string config;
  // An empty body skips the decoder, which would report a parse error, and so gets the same
  // blank-config answer as {} or {"config":" "}.
  if (!body.empty()) {
    auto decoded = decodeReloadRequest(body);
    if (!decoded) co_return co_await writeJSONError(w, decoded.error().text);
    config = std::move(*decoded);
  }
  if (isBlank(config)) co_return co_await writeJSONError(w, "config 不能为空");
  auto res = co_await mgr->reload(config);
  co_await answer(w, res);
}

// Lets three routes share one handler, so their method and origin checks cannot drift apart.
enum class Op { Start, Stop, Restart };

asio::awaitable<void> handleOp(std::shared_ptr<AppManager> mgr, Op op, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") co_return co_await methodNotAllowed(w);
  if (co_await refuseForeignOrigin(w, r)) co_return;
  // Each enumerator assigns res below; a new one needs its own case, or the reply would be made
  // from this initial value.
  Result<void> res;
  switch (op) {
    case Op::Start: res = co_await mgr->start(); break;
    case Op::Stop: res = co_await mgr->stop(); break;
    case Op::Restart: res = co_await mgr->restart(); break;
  }
  co_await answer(w, res);
}

// The journal: GET lists the entries a filter selects (oldest first), DELETE clears it; the
// count row answers how many entries a filter selects. Entries carry request headers and
// bodies, so the same origin rule as the feed applies to all of them.
asio::awaitable<void> handleJournal(std::shared_ptr<AppManager> mgr, bool countOnly, http::ResponseWriter& w,
                                    http::Request& r) {
  bool clear = !countOnly && r.method == "DELETE";
  if (r.method != "GET" && !clear) co_return co_await methodNotAllowed(w);
  if (co_await refuseForeignOrigin(w, r)) co_return;
  Journal& j = *mgr->journal();
  if (clear) {
    j.clear();
    nlohmann::json ok;
    ok["ok"] = true;
    co_return co_await writeJSON(w, ok);
  }
  auto filter = journalFilterFromQuery(r.rawQuery);
  if (!filter) co_return co_await writeJSONError(w, filter.error().text);
  std::string body;
  if (countOnly) {
    body = "{\"count\":" + std::to_string(j.count(*filter)) + ",\"ok\":true}\n";
  } else {
    auto entries = j.list(*filter);
    body = "{\"count\":" + std::to_string(entries.size()) + ",\"dropped\":" + std::to_string(j.dropped()) +
           ",\"enabled\":" + (j.enabled() ? "true" : "false") + ",\"entries\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) body.push_back(',');
      appendJournalEntryJson(body, *entries[i]);
    }
    body += "],\"last_id\":" + std::to_string(j.lastId()) + ",\"ok\":true}\n";
  }
  co_await http::reply(w, 200, "application/json", body);
}

// Reads and discards the console's messages (keeping ping and close handling going) until
// the connection ends; the hub sends the records.
asio::awaitable<void> handleFeed(std::shared_ptr<WSHub> hub, http::ResponseWriter& w, http::Request& r) {
  ws::Upgrader up;  // same-origin consoles and clients without an Origin only
  auto upgraded = co_await up.Upgrade(w, r);
  if (!upgraded) {
    mockLog(LogLevel::Error, "WebSocket upgrade failed", {{"error", upgraded.error().message()}});
    co_return;
  }
  ws::ConnPtr conn = std::move(*upgraded);
  // Joined before the first read and left after the loop, so the hub knows the connection for as
  // long as it is being read here.
  hub->join(conn);
  // Reused for each read and never looked at. A message longer than 4096 bytes simply takes
  // several reads.
  std::vector<char> scratch(4096);
  bool open = true;
  while (open) {
    auto next = co_await conn->NextReader();
    if (!next) break;
    auto reader = next->second;
    for (;;) {
      auto n = co_await reader->Read(asio::buffer(scratch));
      // A failed read has to end both loops, and break leaves only the inner one, so open carries
      // the news to the outer one.
      if (!n) {
        open = false;
        break;
      }
      // Zero bytes mark the end of this message, not of the connection: the outer loop asks for
      // the next one.
      if (*n == 0) break;
    }
  }
  hub->leave(conn);
}

}  // namespace

bool consolePageAvailable() { return consolePage() != nullptr; }

asio::awaitable<void> writeJSON(http::ResponseWriter& w, const nlohmann::json& value) {
  std::string body = safejson::toJson(value);
  body.push_back('\n');
  // body belongs to this coroutine's frame, so it stays valid until the awaited reply is done.
  co_await http::reply(w, 200, "application/json", body);
}

// The coroutine reads text only once it is awaited, so the string behind the view must live until
// then. The callers here await it in the same expression.
asio::awaitable<void> writeJSONError(http::ResponseWriter& w, std::string_view text) {
  nlohmann::json v;
  v["error"] = std::string(text);
  v["ok"] = false;
  std::string body = safejson::toJson(v);
  body.push_back('\n');
  co_await http::reply(w, 400, "application/json", body);
}

// A null document or one without a config member gives an empty string, not an error; whether
// empty is acceptable is left to the caller.
Result<std::string> decodeReloadRequest(std::string_view body) {
  // Member order matters for the loop below: {"config":"a","Config":"b"} must end on "b". The
  // plain json type sorts its keys, would visit "Config" first and end on "a".
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    std::string text = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto p = text.find("] "); text.starts_with("[json.exception") && p != std::string::npos) text.erase(0, p + 2);
    return fail(text);
  }
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) return fail(std::string("json: cannot unmarshal ") + doc.type_name() + " into the reload request");
  std::string config;
  // Member names match ignoring case; unknown members are ignored; the last "config" wins.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!ascii::iequals(it.key(), "config")) continue;
    const auto& v = it.value();
    // A null does not undo an earlier value: {"config":"a","CONFIG":null} still gives "a".
    if (v.is_null()) continue;
    if (!v.is_string())
      return fail(std::string("json: cannot unmarshal ") + v.type_name() + " into field config of type string");
    config = v.get<std::string>();
  }
  return config;
}

std::vector<AdminRoute> mockAdminRoutes(const std::shared_ptr<AppManager>& mgr, const std::shared_ptr<WSHub>& hub) {
  std::vector<AdminRoute> rows;
  rows.push_back({"/mock/", handlePage});
  rows.push_back({"/mock", handleRedirect});
  rows.push_back({"/mock/api/config", [mgr](http::ResponseWriter& w, http::Request& r) { return handleConfig(mgr, w, r); }});
  rows.push_back({"/mock/api/reload", [mgr](http::ResponseWriter& w, http::Request& r) { return handleReload(mgr, w, r); }});
  rows.push_back({"/mock/api/start", [mgr](http::ResponseWriter& w, http::Request& r) { return handleOp(mgr, Op::Start, w, r); }});
  rows.push_back({"/mock/api/stop", [mgr](http::ResponseWriter& w, http::Request& r) { return handleOp(mgr, Op::Stop, w, r); }});
  rows.push_back({"/mock/api/restart", [mgr](http::ResponseWriter& w, http::Request& r) { return handleOp(mgr, Op::Restart, w, r); }});
  rows.push_back({"/mock/api/journal", [mgr](http::ResponseWriter& w, http::Request& r) { return handleJournal(mgr, false, w, r); }});
  rows.push_back({"/mock/api/journal/count", [mgr](http::ResponseWriter& w, http::Request& r) { return handleJournal(mgr, true, w, r); }});
  rows.push_back({"/mock/ws", [hub](http::ResponseWriter& w, http::Request& r) { return handleFeed(hub, w, r); }});
  return rows;
}

}  // namespace kestrove::mock
