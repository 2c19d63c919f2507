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
std::optional<std::vector<T>> decodeList(const std::string& text, std::string& err, Fill fill) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    err = e.what();
    return std::nullopt;
  }
  std::vector<T> out;
  if (j.is_null()) return out;
  if (!j.is_array()) {
    err = "json: cannot unmarshal " + std::string(j.type_name()) + " into a list";
    return std::nullopt;
  }
  for (auto& e : j) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) {
      err = "json: cannot unmarshal " + std::string(e.type_name()) + " into a list element";
      return std::nullopt;
    }
    T rec;
    if (!fill(e, rec, err)) return std::nullopt;
    out.push_back(std::move(rec));
  }
  return out;
}

bool stringMember(const nlohmann::json& o, const char* key, std::string& out, std::string& err) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) {
    err = std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key + " of type string";
    return false;
  }
  out = it->get<std::string>();
  return true;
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

}  // namespace

asio::awaitable<void> handleForward(http::ResponseWriter& w, http::Request& r) {
  auto& log = logger();
  if (r.method != "POST") {
    log.error("拒绝非POST请求", {{"method", r.method}, {"url", r.target}});
    co_await fail(w, "只支持POST方法", 405);
    co_return;
  }
  log.info("收到请求", {{"method", r.method}, {"url", r.target}});
  if (log.enabled(LogLevel::Debug)) log.debug("请求Header", {{"header", LogValue::fromHeaders(r.header)}});

  std::string perr;
  http::FormLimits lim;  // 32 MiB of parts in memory, the rest spills to temporary files
  auto form = co_await http::parseMultipartForm(r, lim, perr);
  if (!form) {
    log.error("解析请求失败", {{"err", perr}});
    co_await fail(w, "解析请求失败: " + perr, 400);
    co_return;
  }
  // The parser appends the URL's query values after the body's; a field named in the query
  // wins, as the query is read first.
  const http::Values& query = r.query();
  std::vector<http::Values::Item> posted(form->values.items().begin(),
                                         form->values.items().end() - static_cast<std::ptrdiff_t>(
                                             std::min(query.items().size(), form->values.items().size())));
  auto value = [&](std::string_view k) -> std::string {
    if (auto* v = query.find(k)) return *v;
    for (auto& [pk, pv] : posted)
      if (pk == k) return pv;
    return "";
  };

  std::string url = value("url");
  if (url.empty()) {
    log.error("缺少目标URL参数");
    co_await fail(w, "缺少目标URL", 400);
    co_return;
  }
  if (log.enabled(LogLevel::Debug)) {
    log.debug("转发目标URL", {{"url", url}});
    log.debug("Form参数", {{"form", LogValue::fromValues(form->values)}});
  }

  std::string verifySSL = value("verify_ssl");
  if (verifySSL.empty()) verifySSL = "Y";
  std::string followRedirect = value("follow_redirect");
  if (followRedirect.empty()) followRedirect = "Y";
  int64_t timeout = 0, retryCount = 0, retryDelay = 0;
  struct IntField {
    const char* name;
    int64_t* out;
    const char* msg;
  } ints[] = {{"time_out", &timeout, "无效的超时时间"},
              {"retry_count", &retryCount, "无效的重试次数"},
              {"retry_delay", &retryDelay, "无效的重试延迟"}};
  for (auto& f : ints) {
    std::string v = value(f.name);
    if (v.empty()) continue;
    auto n = parseDecimalInt(v);
    if (!n) {
      co_await fail(w, f.msg, 400);
      co_return;
    }
    *f.out = *n;
  }

  std::string method = value("method");
  if (method.empty()) method = "GET";
  std::string bodyType = value("body_type");
  if (bodyType.empty()) bodyType = "none";
  std::string headersText = value("headers");
  std::vector<HeaderEntry> headers;
  if (!headersText.empty()) {
    std::string err;
    auto list = decodeList<HeaderEntry>(headersText, err, [](const nlohmann::json& o, HeaderEntry& h, std::string& e) {
      return stringMember(o, "name", h.name, e) && stringMember(o, "value", h.value, e);
    });
    if (!list) {
      co_await fail(w, "解析请求头失败: " + err, 400);
      co_return;
    }
    headers = std::move(*list);
  }
  std::vector<FileInfo> fileInfos;
  if (std::string fi = value("file_info"); !fi.empty()) {
    std::string err;
    auto list = decodeList<FileInfo>(fi, err, [](const nlohmann::json& o, FileInfo& f, std::string& e) {
      return stringMember(o, "field_name", f.field_name, e) && stringMember(o, "file_name", f.file_name, e);
    });
    if (!list) {
      co_await fail(w, "解析文件信息失败: " + err, 400);
      co_return;
    }
    fileInfos = std::move(*list);
  }

  if (method == "WS" || method == "SSE") {
    // Parameters wait in memory until a session takes them: keep each one small.
    if (url.size() + headersText.size() > kMaxPreparedBytes) {
      log.error("预备连接参数过大", {{"bytes", static_cast<int64_t>(url.size() + headersText.size())}});
      co_await fail(w, "连接参数过大", 413);
      co_return;
    }
    ForwardParams p;
    p.URL = url;
    p.Headers = headersText;
    p.VerifySSL = verifySSL;
    p.FollowRedirect = followRedirect;
    p.Timeout = timeout;
    p.RetryCount = retryCount;
    p.RetryDelay = retryDelay;
    std::string id = genConnectID();
    (method == "WS" ? wsConnParams() : sseConnParams()).store(id, std::move(p));
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    co_await w.write(R"({"connect_id":")" + id + R"(","code":0,"msg":"OK"})");
    co_return;
  }

  // File infos grouped by field name, in order of first appearance, order kept within a field.
  std::vector<std::pair<std::string, std::vector<FileInfo>>> groups;
  for (auto& fi : fileInfos) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first == fi.field_name; });
    if (it == groups.end()) groups.push_back({fi.field_name, {fi}});
    else it->second.push_back(fi);
  }

  std::shared_ptr<std::string> body;
  std::string contentType;
  std::string kind = ascii::toLower(bodyType);
  if (kind == "none") {
  } else if (kind == "json" || kind == "xml" || kind == "text") {
    body = std::make_shared<std::string>(value("body"));
    contentType = kind == "json" ? "application/json" : kind == "xml" ? "application/xml" : "text/plain";
  } else if (kind == "binary") {
    const http::FormFile* f = form->file("files");
    if (f) {
      // A spilled file that cannot be read fails the request; it is never sent as empty.
      auto data = co_await offload([f] { return f->read(); });
      if (!data) {
        bool opening = data.error().text.starts_with("open ");
        co_await fail(w, (opening ? "打开文件失败: " : "读取文件失败: ") + data.error().text, 400);
        co_return;
      }
      body = std::make_shared<std::string>(std::move(*data));
      contentType = "application/octet-stream";
    }
  } else if (kind == "form-data") {
    std::string boundary = randomBoundary();
    std::string out;
    for (auto& [k, v] : posted) {
      if (controlParams().count(k)) continue;
      out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + escapeQuotes(k) + "\"\r\n\r\n";
      out += v;
      out += "\r\n";
    }
    for (auto& [field, infos] : groups) {
      for (auto& fi : infos) {
        const http::FormFile* found = nullptr;
        for (auto& f : form->files)
          if (baseName(f.filename) == fi.file_name) {
            found = &f;
            break;
          }
        if (!found) {
          co_await fail(w, "文件未上传: " + fi.file_name, 400);
          co_return;
        }
        auto data = co_await offload([found] { return found->read(); });
        if (!data) {
          co_await fail(w, "打开文件失败: " + data.error().text, 500);
          co_return;
        }
        out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + escapeQuotes(fi.field_name) +
               "\"; filename=\"" + escapeQuotes(fi.file_name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
        out += *data;
        out += "\r\n";
      }
    }
    out += "--" + boundary + "--\r\n";
    body = std::make_shared<std::string>(std::move(out));
    contentType = "multipart/form-data; boundary=" + boundary;
  } else if (kind == "x-www-form-urlencoded") {
    http::Values v;
    for (auto& [k, val] : posted)
      if (!controlParams().count(k)) v.add(k, val);
    body = std::make_shared<std::string>(v.encode());
    contentType = "application/x-www-form-urlencoded";
  } else {
    co_await fail(w, "不支持的请求体类型: " + bodyType, 400);
    co_return;
  }

  // The target URL must be absolute http(s) with a host.
  {
    auto schemeEnd = url.find("://");
    std::string scheme = schemeEnd == std::string::npos ? "" : ascii::toLower(url.substr(0, schemeEnd));
    std::string err;
    if (schemeEnd == std::string::npos) err = "parse \"" + url + "\": missing protocol scheme";
    else if (scheme != "http" && scheme != "https") err = "unsupported protocol scheme \"" + scheme + "\"";
    else if (url.size() == schemeEnd + 3 || url[schemeEnd + 3] == '/') err = "parse \"" + url + "\": missing host";
    else if (url.find_first_of(" \t\r\n") != std::string::npos) err = "parse \"" + url + "\": invalid character in URL";
    else if (auto bad = authorityError(url.substr(schemeEnd + 3)); !bad.empty()) err = "parse \"" + url + "\": " + bad;
    if (!err.empty()) {
      co_await fail(w, "无效的目标URL: " + err, 400);
      co_return;
    }
  }

  ClientRequest base;
  base.method = method;
  base.url = url;
  base.body = body;
  if (timeout > 0) base.timeout = std::chrono::seconds(timeout);
  base.verifyTls = verifySSL != "N";
  base.useEnvProxy = verifySSL != "N";
  base.followRedirects = followRedirect != "N";
  // Content-Type first, then the entries in order; a later entry replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> hdrs;
  auto setHeader = [&](std::string name, std::string v) {
    name = http::Headers::canonical(name);
    std::erase_if(hdrs, [&](auto& h) { return h.first == name; });
    hdrs.emplace_back(std::move(name), std::move(v));
  };
  if (!contentType.empty()) setHeader("Content-Type", contentType);
  for (auto& h : headers) {
    if (h.name.empty()) continue;
    setHeader(h.name, h.value);
  }
  base.headers = std::move(hdrs);

  if (retryCount < 0) {
    log.error("转发请求失败: 没有有效的响应");
    co_await fail(w, "转发请求失败: 没有有效的响应", 500);
    co_return;
  }

  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<ClientCall> call;
  ClientResponse head;
  for (int64_t attempt = 0; attempt <= retryCount; ++attempt) {
    bool last = attempt == retryCount;
    if (attempt > 0 && retryDelay > 0) {
      asio::steady_timer t(ex, std::chrono::seconds(retryDelay));
      http::error_code ec;
      co_await t.async_wait(asio::bind_cancellation_slot(r.cancelSlot(), asio::redirect_error(asio::use_awaitable, ec)));
      if (r.cancelled()) co_return;
    }
    call = ClientCall::start(ex, base);
    auto resp = co_await call->response(r.cancelSlot());
    if (r.cancelled()) co_return;  // the browser has gone: nobody to answer
    if (!resp) {
      if (last) {
        log.error("转发请求失败", {{"err", resp.error()}});
        co_await fail(w, "转发请求失败: " + resp.error(), 500);
        co_return;
      }
      call.reset();
      continue;
    }
    if (resp->status >= 500 && !last) {
      call.reset();  // discarded: another attempt follows
      continue;
    }
    head = std::move(*resp);
    log.info("转发成功", {{"method", method}, {"target", url}, {"status", head.status}});
    if (log.enabled(LogLevel::Debug)) log.debug("响应Header", {{"header", LogValue::fromHeaders(head.headers)}});
    break;
  }

  auto& out = w.header();
  for (auto& [k, v] : head.headers) {
    if (k == "Transfer-Encoding") continue;
    std::string val = v;
    for (auto& c : val)
      if (c == '\r' || c == '\n') c = ' ';
    out.add(k, val);
  }
  // A HEAD exchange announces a length it never sends; passing it on would leave the
  // browser waiting for bytes that cannot come.
  if (method == "HEAD") out.del("Content-Length");
  out.set("X-Response-Headers", headerMapJson(head.headers));

  bool stream = value("stream") == "true";
  w.writeHeader(head.status);
  std::string chunk, err;
  if (stream) {
    if (auto ec = co_await w.flush(); ec) co_return;
    while (true) {
      chunk.clear();
      if (!co_await call->read(chunk, err, 32768, r.cancelSlot())) break;
      if (auto ec = co_await w.write(chunk); ec) break;
      if (auto ec = co_await w.flush(); ec) break;
    }
  } else {
    while (true) {
      chunk.clear();
      if (!co_await call->read(chunk, err, 256 * 1024, r.cancelSlot())) break;
      if (auto ec = co_await w.write(chunk); ec) break;
    }
    if (!err.empty() && err != "canceled" && !out.has("Content-Length")) co_await w.write("复制响应体失败: " + err);
  }
  call->abort();
}

}  // namespace kestrove::workbench
