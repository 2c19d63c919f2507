// /api/forward: performs a request described in a multipart form and relays the answer.
#include <charconv>
#include <map>
#include <openssl/rand.h>

#include "core/ascii.hpp"
#include "core/offload.hpp"
#include "core/parse_int.hpp"
#include "http/form.hpp"
#include "http/reply.hpp"
#include "workbench/handlers.hpp"
#include "workbench/http_client.hpp"
#include "workbench/json_text.hpp"
#include "workbench/logger.hpp"
#include "workbench/state.hpp"
#include "workbench/stream_relay.hpp"
#include "ws/handshake.hpp"

namespace kestrove::workbench {

namespace {

// Largest URL plus header list kept for a prepared WebSocket or SSE session.
constexpr std::size_t kMaxPreparedBytes = 1 << 20;

struct HeaderEntry {
  std::string name, value;
};
struct FileInfo {
  std::string field_name, file_name;
};


std::string baseName(std::string_view name) {
  auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Decodes a JSON array of objects into records; the error text explains what is wrong.
template <class T, class Fill>
Result<std::vector<T>> decodeList(const std::string& text, Fill fill) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return kestrove::fail(e.what(), std::make_error_code(std::errc::bad_message));
  }
  std::vector<T> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return kestrove::fail("json: cannot unmarshal " + std::string(j.type_name()) + " into a list");
  for (auto& e : j) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return kestrove::fail("json: cannot unmarshal " + std::string(e.type_name()) + " into a list element");
    T rec;
    if (auto r = fill(e, rec); !r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(rec));
  }
  return out;
}

Result<void> stringMember(const nlohmann::json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string())
    return kestrove::fail(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key + " of type string");
  out = it->get<std::string>();
  return {};
}

// What is wrong with the authority at the start of rest (up to the first "/", "?" or "#"),
// or "" when it is usable: an IPv6 literal needs its closing bracket, a port only digits.
std::string authorityError(std::string_view rest) {
  auto auth = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view port;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    auto after = auth.substr(close + 1);
    if (!after.empty() && after[0] != ':') return "invalid port \"" + std::string(after) + "\" after host";
    if (!after.empty()) port = after.substr(1);
  } else {
    if (auth.find_first_of("[]") != std::string_view::npos) return "invalid character in host";
    auto colon = auth.rfind(':');
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
  }
  if (port.find_first_not_of("0123456789") != std::string_view::npos)
    return "invalid port \":" + std::string(port) + "\" after host";
  return "";
}

std::string randomBoundary() {
  unsigned char raw[30];
  RAND_bytes(raw, sizeof raw);
  static const char* hex = "0123456789abcdef";
  std::string b;
  for (unsigned char c : raw) {
    b.push_back(hex[c >> 4]);
    b.push_back(hex[c & 15]);
  }
  return b;
}

std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}


asio::awaitable<void> fail(http::ResponseWriter& w, std::string msg, int status) {
  co_await http::error(w, msg, status);
}

// A request the handler turns down: the status and the text the browser gets.
struct Refusal {
  int status;
  std::string message;
};

// The control fields of the form, read and checked.
struct ForwardForm {
  std::string url, method, bodyType, headersText, verifySSL, followRedirect;
  int64_t timeout = 0, retryCount = 0, retryDelay = 0;
  std::vector<HeaderEntry> headers;
  std::vector<FileInfo> fileInfos;
  std::string bodyText;  // the "body" field, sent for the text body types
  bool stream = false;
  // The fields posted in the body (the URL's query values left out), in order.
  std::vector<http::Values::Item> posted;
};

// Reads the control fields. A field named in the URL's query wins over the body's.
std::expected<ForwardForm, Refusal> readForwardForm(http::Request& r, const http::Form& form) {
  auto& log = logger();
  ForwardForm f;
  // The parser appends the URL's query values after the body's.
  const http::Values& query = r.query();
  f.posted.assign(form.values.items().begin(),
                  form.values.items().end() -
                      static_cast<std::ptrdiff_t>(std::min(query.items().size(), form.values.items().size())));
  auto value = [&](std::string_view k) -> std::string {
    if (auto* v = query.find(k)) return *v;
    for (auto& [pk, pv] : f.posted)
      if (pk == k) return pv;
    return "";
  };

  f.url = value("url");
  if (f.url.empty()) {
    log.error("缺少目标URL参数");
    return std::unexpected(Refusal{400, "缺少目标URL"});
  }
  if (log.enabled(LogLevel::Debug)) {
    log.debug("转发目标URL", {{"url", f.url}});
    log.debug("Form参数", {{"form", LogValue::fromValues(form.values)}});
  }

  f.verifySSL = value("verify_ssl");
  if (f.verifySSL.empty()) f.verifySSL = "Y";
  f.followRedirect = value("follow_redirect");
  if (f.followRedirect.empty()) f.followRedirect = "Y";
  struct IntField {
    const char* name;
    int64_t* out;
    const char* msg;
  } ints[] = {{"time_out", &f.timeout, "无效的超时时间"},
              {"retry_count", &f.retryCount, "无效的重试次数"},
              {"retry_delay", &f.retryDelay, "无效的重试延迟"}};
  for (auto& field : ints) {
    std::string v = value(field.name);
    if (v.empty()) continue;
    auto n = parseDecimalInt(v);
    if (!n) return std::unexpected(Refusal{400, field.msg});
    *field.out = *n;
  }

  f.method = value("method");
  if (f.method.empty()) f.method = "GET";
  f.bodyType = value("body_type");
  if (f.bodyType.empty()) f.bodyType = "none";
  f.headersText = value("headers");
  if (!f.headersText.empty()) {
    auto list = decodeList<HeaderEntry>(f.headersText, [](const nlohmann::json& o, HeaderEntry& h) -> Result<void> {
      if (auto r = stringMember(o, "name", h.name); !r) return r;
      return stringMember(o, "value", h.value);
    });
    if (!list) return std::unexpected(Refusal{400, "解析请求头失败: " + list.error().text});
    f.headers = std::move(*list);
  }
  if (std::string fi = value("file_info"); !fi.empty()) {
    auto list = decodeList<FileInfo>(fi, [](const nlohmann::json& o, FileInfo& info) -> Result<void> {
      if (auto r = stringMember(o, "field_name", info.field_name); !r) return r;
      return stringMember(o, "file_name", info.file_name);
    });
    if (!list) return std::unexpected(Refusal{400, "解析文件信息失败: " + list.error().text});
    f.fileInfos = std::move(*list);
  }
  f.bodyText = value("body");
  f.stream = value("stream") == "true";
  return f;
}

// WS and SSE: the parameters wait for the session that opens them; answers the id.
asio::awaitable<void> prepareStreamSession(http::ResponseWriter& w, const ForwardForm& f) {
  // Parameters wait in memory until a session takes them: keep each one small.
  if (f.url.size() + f.headersText.size() > kMaxPreparedBytes) {
    logger().error("预备连接参数过大", {{"bytes", static_cast<int64_t>(f.url.size() + f.headersText.size())}});
    co_await fail(w, "连接参数过大", 413);
    co_return;
  }
  ForwardParams p;
  p.URL = f.url;
  p.Headers = f.headersText;
  p.VerifySSL = f.verifySSL;
  p.FollowRedirect = f.followRedirect;
  p.Timeout = f.timeout;
  p.RetryCount = f.retryCount;
  p.RetryDelay = f.retryDelay;
  std::string id = genConnectID();
  (f.method == "WS" ? wsConnParams() : sseConnParams()).store(id, std::move(p));
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  co_await w.write(R"({"connect_id":")" + id + R"(","code":0,"msg":"OK"})");
}

// The outgoing body and its Content-Type (none for body type "none").
struct OutgoingBody {
  std::shared_ptr<std::string> data;
  std::string contentType;
};

// The multipart body: the posted fields (control fields left out), then the files named by
// file_info, grouped by field in order of first appearance.
asio::awaitable<std::expected<OutgoingBody, Refusal>> buildMultipartBody(const ForwardForm& f, const http::Form& form) {
  // Entries and uploads pair up in order among those of one file name, so that two different
  // files that happen to share a name (under two keys, or two under one key) each arrive;
  // an entry beyond the uploads of its name gets the first of them.
  std::vector<const http::FormFile*> source(f.fileInfos.size(), nullptr);
  std::vector<bool> taken(form.files.size(), false);
  for (std::size_t i = 0; i < f.fileInfos.size(); ++i) {
    for (std::size_t j = 0; j < form.files.size(); ++j) {
      if (baseName(form.files[j].filename) != f.fileInfos[i].file_name) continue;
      if (!source[i]) source[i] = &form.files[j];
      if (!taken[j]) {
        source[i] = &form.files[j];
        taken[j] = true;
        break;
      }
    }
  }
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < f.fileInfos.size(); ++i) {
    const auto& fi = f.fileInfos[i];
    auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == fi.field_name; });
    if (it == groups.end()) groups.push_back({fi.field_name, {i}});
    else it->second.push_back(i);
  }
  std::string boundary = randomBoundary();
  std::string out;
  for (auto& [k, v] : f.posted) {
    if (controlParams().count(k)) continue;
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + escapeQuotes(k) + "\"\r\n\r\n";
    out += v;
    out += "\r\n";
  }
  for (auto& [field, indices] : groups) {
    for (std::size_t i : indices) {
      const FileInfo& fi = f.fileInfos[i];
      const http::FormFile* found = source[i];
      if (!found) co_return std::unexpected(Refusal{400, "文件未上传: " + fi.file_name});
      auto data = co_await offload([found] { return found->read(); });
      if (!data) co_return std::unexpected(Refusal{500, "打开文件失败: " + data.error().text});
      out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + escapeQuotes(fi.field_name) +
             "\"; filename=\"" + escapeQuotes(fi.file_name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
      out += *data;
      out += "\r\n";
    }
  }
  out += "--" + boundary + "--\r\n";
  co_return OutgoingBody{std::make_shared<std::string>(std::move(out)), "multipart/form-data; boundary=" + boundary};
}

// The outgoing body for the form's body type.
asio::awaitable<std::expected<OutgoingBody, Refusal>> buildForwardBody(const ForwardForm& f, const http::Form& form) {
  std::string kind = ascii::toLower(f.bodyType);
  if (kind == "none") co_return OutgoingBody{};
  if (kind == "json" || kind == "xml" || kind == "text") {
    co_return OutgoingBody{std::make_shared<std::string>(f.bodyText),
                           kind == "json" ? "application/json" : kind == "xml" ? "application/xml" : "text/plain"};
  }
  if (kind == "binary") {
    const http::FormFile* file = form.file("files");
    if (!file) co_return OutgoingBody{};
    // A spilled file that cannot be read fails the request; it is never sent as empty.
    auto data = co_await offload([file] { return file->read(); });
    if (!data) {
      bool opening = data.error().text.starts_with("open ");
      co_return std::unexpected(Refusal{400, (opening ? "打开文件失败: " : "读取文件失败: ") + data.error().text});
    }
    co_return OutgoingBody{std::make_shared<std::string>(std::move(*data)), "application/octet-stream"};
  }
  if (kind == "form-data") co_return co_await buildMultipartBody(f, form);
  if (kind == "x-www-form-urlencoded") {
    http::Values v;
    for (auto& [k, val] : f.posted)
      if (!controlParams().count(k)) v.add(k, val);
    co_return OutgoingBody{std::make_shared<std::string>(v.encode()), "application/x-www-form-urlencoded"};
  }
  co_return std::unexpected(Refusal{400, "不支持的请求体类型: " + f.bodyType});
}

// Why url cannot be the target ("" when it can): it must be absolute http(s) with a host.
std::string targetUrlError(const std::string& url) {
  auto schemeEnd = url.find("://");
  std::string scheme = schemeEnd == std::string::npos ? "" : ascii::toLower(url.substr(0, schemeEnd));
  if (schemeEnd == std::string::npos) return "parse \"" + url + "\": missing protocol scheme";
  if (scheme != "http" && scheme != "https") return "unsupported protocol scheme \"" + scheme + "\"";
  if (url.size() == schemeEnd + 3 || url[schemeEnd + 3] == '/') return "parse \"" + url + "\": missing host";
  if (url.find_first_of(" \t\r\n") != std::string::npos) return "parse \"" + url + "\": invalid character in URL";
  if (auto bad = authorityError(url.substr(schemeEnd + 3)); !bad.empty()) return "parse \"" + url + "\": " + bad;
  return "";
}

// The outgoing request: Content-Type first, then the header entries in order; a later
// entry replaces an earlier one of the same name.
ClientRequest outgoingRequest(const ForwardForm& f, OutgoingBody body) {
  ClientRequest req;
  req.method = f.method;
  req.url = f.url;
  req.body = std::move(body.data);
  if (f.timeout > 0) req.timeout = std::chrono::seconds(f.timeout);
  req.verifyTls = f.verifySSL != "N";
  req.useEnvProxy = f.verifySSL != "N";
  req.followRedirects = f.followRedirect != "N";
  auto setHeader = [&](std::string name, std::string v) {
    name = http::Headers::canonical(name);
    std::erase_if(req.headers, [&](auto& h) { return h.first == name; });
    req.headers.emplace_back(std::move(name), std::move(v));
  };
  if (!body.contentType.empty()) setHeader("Content-Type", std::move(body.contentType));
  for (auto& h : f.headers)
    if (!h.name.empty()) setHeader(h.name, h.value);
  addForwardedVia(req.headers);
  return req;
}

// An answered exchange: the transfer (its body still to read) and the response head.
struct Answered {
  std::shared_ptr<ClientCall> call;
  ClientResponse head;
};

// Runs the attempts: a failure or a 5xx answer is retried while attempts remain (after
// retryDelay seconds); the last attempt's answer stands. Nothing (and no answer to write)
// when the browser goes away meanwhile.
asio::awaitable<std::optional<std::expected<Answered, Refusal>>> runAttempts(const ForwardForm& f, const ClientRequest& req,
                                                                              http::Request& r) {
  auto& log = logger();
  auto ex = co_await asio::this_coro::executor;
  for (int64_t attempt = 0; attempt <= f.retryCount; ++attempt) {
    bool last = attempt == f.retryCount;
    if (attempt > 0 && f.retryDelay > 0) {
      asio::steady_timer t(ex, std::chrono::seconds(f.retryDelay));
      http::error_code ec;
      co_await t.async_wait(asio::bind_cancellation_slot(r.cancelSlot(), asio::redirect_error(asio::use_awaitable, ec)));
      if (r.cancelled()) co_return std::nullopt;
    }
    auto call = ClientCall::start(ex, req);
    auto resp = co_await call->response(r.cancelSlot());
    if (r.cancelled()) co_return std::nullopt;  // the browser has gone: nobody to answer
    if (!resp) {
      if (!last) continue;
      log.error("转发请求失败", {{"err", resp.error().text}});
      co_return std::unexpected(Refusal{500, "转发请求失败: " + resp.error().text});
    }
    if (resp->status >= 500 && !last) continue;  // discarded: another attempt follows
    log.info("转发成功", {{"method", f.method}, {"target", f.url}, {"status", resp->status}});
    if (log.enabled(LogLevel::Debug)) log.debug("响应Header", {{"header", LogValue::fromHeaders(resp->headers)}});
    co_return Answered{std::move(call), std::move(*resp)};
  }
  log.error("转发请求失败: 没有有效的响应");
  co_return std::unexpected(Refusal{500, "转发请求失败: 没有有效的响应"});
}

// Relays the answer: its headers (line breaks in values blanked), the header map as
// X-Response-Headers, then the body, flushed piece by piece when streaming.
asio::awaitable<void> relayAnswer(http::ResponseWriter& w, http::Request& r, const ForwardForm& f, Answered& a) {
  auto& out = w.header();
  for (auto& [k, v] : a.head.headers) {
    if (k == "Transfer-Encoding") continue;
    std::string val = v;
    for (auto& c : val)
      if (c == '\r' || c == '\n') c = ' ';
    out.add(k, val);
  }
  // A HEAD exchange announces a length it never sends; passing it on would leave the
  // browser waiting for bytes that cannot come.
  if (f.method == "HEAD") out.del("Content-Length");
  out.set("X-Response-Headers", headerMapJson(a.head.headers));

  w.writeHeader(a.head.status);
  std::string chunk;
  if (f.stream) {
    if (auto ec = co_await w.flush(); ec) co_return;
    while (true) {
      chunk.clear();
      auto more = co_await a.call->read(chunk, 32768, r.cancelSlot());
      if (!more || !*more) break;
      if (auto ec = co_await w.write(chunk); ec) break;
      if (auto ec = co_await w.flush(); ec) break;
    }
    co_return;
  }
  while (true) {
    chunk.clear();
    auto more = co_await a.call->read(chunk, std::size_t{256} * 1024, r.cancelSlot());
    if (!more) {
      // Without a declared length the browser can still be told the body broke off.
      if (!isCanceled(more.error()) && !out.has("Content-Length"))
        co_await w.write("复制响应体失败: " + more.error().text);
      break;
    }
    if (!*more) break;
    if (auto ec = co_await w.write(chunk); ec) break;
  }
}

}  // namespace

asio::awaitable<void> handleForward(http::ResponseWriter& w, http::Request& r) {
  auto& log = logger();
  if (r.method != "POST") {
    log.error("拒绝非POST请求", {{"method", r.method}, {"url", r.target}});
    co_await fail(w, "只支持POST方法", 405);
    co_return;
  }
  // A page of another site may post a form here (browsers send such posts without asking):
  // only the workbench's own pages and clients without an Origin (curl, scripts) may forward.
  if (!ws::checkSameOrigin(r)) {
    log.warn("拒绝其他站点页面的转发请求", {{"origin", r.header.get("Origin")}, {"host", r.host}});
    co_await fail(w, "拒绝其他站点页面的转发请求", 403);
    co_return;
  }
  log.info("收到请求", {{"method", r.method}, {"url", r.target}});
  if (log.enabled(LogLevel::Debug)) log.debug("请求Header", {{"header", LogValue::fromHeaders(r.header)}});

  http::FormLimits lim;  // 32 MiB of parts in memory, the rest spills to temporary files
  auto form = co_await http::parseMultipartForm(r, lim);
  if (!form) {
    log.error("解析请求失败", {{"err", form.error().text}});
    co_await fail(w, "解析请求失败: " + form.error().text, 400);
    co_return;
  }
  auto f = readForwardForm(r, *form);
  if (!f) {
    co_await fail(w, f.error().message, f.error().status);
    co_return;
  }
  if (f->method == "WS" || f->method == "SSE") {
    co_await prepareStreamSession(w, *f);
    co_return;
  }
  auto body = co_await buildForwardBody(*f, *form);
  if (!body) {
    co_await fail(w, body.error().message, body.error().status);
    co_return;
  }
  if (auto bad = targetUrlError(f->url); !bad.empty()) {
    co_await fail(w, "无效的目标URL: " + bad, 400);
    co_return;
  }
  ClientRequest req = outgoingRequest(*f, std::move(*body));
  auto answered = co_await runAttempts(*f, req, r);
  if (!answered) co_return;
  if (!*answered) {
    co_await fail(w, (*answered).error().message, (*answered).error().status);
    co_return;
  }
  Answered& a = **answered;
  co_await relayAnswer(w, r, *f, a);
  a.call->abort();
}

}  // namespace kestrove::workbench
