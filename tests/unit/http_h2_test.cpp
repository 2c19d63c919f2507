// HTTP/2 on TLS listeners, driven by an nghttp2 client session over a real TLS socket.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "http/server.hpp"

using namespace kestrove::http;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A self-signed certificate for localhost in a temporary directory.
struct TestCert {
  std::string dir, cert, key;
  TestCert() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kestrove-h2-XXXXXX";
    dir = ::mkdtemp(tmpl);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    EVP_PKEY* pk = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The version field counts from zero: 2 stands for X.509 version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from an hour ago until a day ahead, so the certificate already holds at the moment it
    // is made.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, pk);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name and the key signs its own certificate, which makes it
    // self-signed. Signing comes last because the signature covers the fields set above.
    X509_set_issuer_name(x, n);
    X509_sign(x, pk, EVP_sha256());
    // listenTls takes paths, so both the certificate and the key have to exist as PEM files.
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pk, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pk);
  }
  ~TestCert() { std::filesystem::remove_all(dir); }
};

// Made on first use and shared by every LiveServer in the process; the directory is removed when
// the static is destroyed at exit.
const TestCert& testCert() {
  static TestCert c;
  return c;
}

// A server with one handler on its own loop thread, one TLS listener offering h2.
struct LiveServer {
  // Declared before the server, so it is destroyed after the server that was built on it.
  asio::io_context io;
  std::shared_ptr<Server> server;
  std::thread th;
  unsigned short port = 0;
  std::vector<std::string> errors;  // touched on the loop thread only until the thread ends
  explicit LiveServer(Handler h, ServerOptions o = {}) {
    // Whatever options a test passes, HTTP/2 is switched on here.
    o.http2 = true;
    o.onError = [this](std::string_view m) { errors.emplace_back(m); };
    server = std::make_shared<Server>(io, std::move(h), o);
    error_code ec;
    // Port 0 lets the system pick a free port, and the endpoint that comes back holds the real
    // number for the clients.
    port = server->listenTls("127.0.0.1:0", testCert().cert, testCert().key, ec).port();
    EXPECT_FALSE(ec) << ec.message();
    server->start();
    // The thread starts last, so listening and start() are done before anything runs on the loop.
    // A client may connect right away: the listening socket queues it until the loop accepts.
    th = std::thread([this] { io.run(); });
  }
  // Graceful stop on the loop; returns what shutdown returned.
  std::future<bool> shutdown(Clock::duration deadline) {
    // Shared with the coroutine, which goes on after this function has returned the future.
    auto p = std::make_shared<std::promise<bool>>();
    auto f = p->get_future();
    // Called from the test thread, co_spawn hands the coroutine to the loop, so the server's
    // shutdown runs on the same thread as its other work.
    asio::co_spawn(io, [this, deadline, p]() -> asio::awaitable<void> {
      p->set_value(co_await server->shutdown(deadline));
    }, asio::detached);
    return f;
  }
  ~LiveServer() {
    asio::post(io, [this] { server->close(); });
    io.stop();
    // The thread has to end before the members go: it uses them, and destroying a std::thread that
    // was not joined terminates the process.
    th.join();
  }
};

// What the client has gathered for one stream, filled in by the nghttp2 callbacks while pump runs.
// A status of 0 means that no response head has come.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;
  uint32_t error = 0;  // RST_STREAM code when closed by one
  // Gives the first match, or an empty string when there is none, so has() is needed to tell an
  // absent field from an empty one. The comparison is exact; HTTP/2 field names are lower case on
  // the wire.
  std::string header(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (k == name) return v;
    return {};
  }
  bool has(std::string_view name) const {
    for (auto& [k, v] : headers)
      if (k == name) return true;
    return false;
  }
};

// A small HTTP/2 client: nghttp2 client session over one TLS connection, driven from the
// test thread.
class H2Client {
 public:
  // Connects and completes the TLS handshake before it returns. The protocol offer has to be set
  // before the handshake, because it travels in the client's first message.
  explicit H2Client(unsigned short port, bool offerH2 = true) : ctx_(ssl::context::tls_client), s_(io_, ctx_) {
    ctx_.set_verify_mode(ssl::verify_none);
    // The ALPN wire form puts a length byte before each name, so "h2" takes 3 bytes and "http/1.1"
    // takes 9.
    static const unsigned char h2alpn[] = "\x02h2";
    static const unsigned char h1alpn[] = "\x08http/1.1";
    if (offerH2) SSL_set_alpn_protos(s_.native_handle(), h2alpn, 3);
    else SSL_set_alpn_protos(s_.native_handle(), h1alpn, 9);
    s_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    s_.handshake(ssl::stream_base::client);
    const unsigned char* p = nullptr;
    unsigned len = 0;
    // The pointer refers to memory inside the TLS object, so the name is copied. It is null when
    // the server selected nothing, and alpn is then empty.
    SSL_get0_alpn_selected(s_.native_handle(), &p, &len);
    alpn = p ? std::string(reinterpret_cast<const char*>(p), len) : "";
  }
  ~H2Client() {
    // There is no session when the test never called start() and sent raw bytes instead.
    if (session_) nghttp2_session_del(session_);
  }

  // Starts the HTTP/2 session: the preface and the client's SETTINGS (and, when given, a
  // connection window other than the default).
  void start(std::vector<nghttp2_settings_entry> settings = {}, int32_t connectionWindow = 0) {
    // Only queues frames in the session; they leave with the next pump. The callbacks receive this
    // object as their user pointer, so the client must not move while the session lives.
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &onClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &onFrame);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // Large header lists are sent as they are; the server decides what it takes.
    nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
    // The session takes its own copy of the callbacks and options, so both can be deleted right
    // after.
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    // Stream 0 means the connection as a whole. SETTINGS can change only the windows of streams,
    // so the connection's window needs this separate call.
    if (connectionWindow) nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connectionWindow);
  }

  int32_t request(const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> extra = {}, const std::string* body = nullptr) {
    // The pseudo-header fields come first because HTTP/2 requires them before the regular ones.
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
    for (auto& e : extra) h.push_back(e);
    std::vector<nghttp2_nv> nva;
    // The entries point into the strings of h. Without a no-copy flag nghttp2 copies them when the
    // request is submitted, so h may go when this function returns.
    for (auto& [k, v] : h)
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider prd{};
    int32_t id;
    if (body) {
      // The body and the position reached in it. nghttp2 keeps just a raw pointer and reads
      // through it during later sends, so bodies_ holds on to the pair after this function has
      // returned.
      auto src = std::make_shared<std::pair<std::string, std::size_t>>(*body, 0);
      bodies_.push_back(src);
      prd.source.ptr = src.get();
      prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                             nghttp2_data_source* source, void*) -> ssize_t {
        auto* b = static_cast<std::pair<std::string, std::size_t>*>(source->ptr);
        // Hands out the next piece and flags the last one. If len is 16384, a body of 40000 bytes
        // goes out as 16384, 16384 and 7232, and the third call sets EOF. An empty body gives 0
        // bytes with EOF at once.
        std::size_t n = std::min(len, b->first.size() - b->second);
        std::memcpy(buf, b->first.data() + b->second, n);
        b->second += n;
        if (b->second == b->first.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      };
      id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prd, nullptr);
    } else {
      id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    }
    responses[id];
    return id;
  }

  // The reset is only queued here, so a pump must follow before the server can see it.
  void reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // Exchanges bytes until done() holds, the connection ends or the time is up.
  bool pump(const std::function<bool()>& done, Clock::duration timeout = 5s) {
    // Each round sends what the session has queued, waits for one read and feeds it to the
    // session, whose callbacks update the fields that done() looks at. Every way out reports
    // done() as it stands then, so a false result can mean a timeout, a failed write or a closed
    // connection.
    auto deadline = Clock::now() + timeout;
    while (!done()) {
      // Sending comes before reading because the last round may have queued frames, such as a
      // SETTINGS acknowledgement or a window update, that the server waits for before it sends
      // more.
      if (!sendAll()) return done();
      if (done()) break;
      if (eof) return done();
      // A read still open after an earlier call ran out of time stays open, so a second one is not
      // started beside it.
      if (!reading_) {
        reading_ = true;
        s_.async_read_some(asio::buffer(buf_), [this](error_code ec, std::size_t n) {
          reading_ = false;
          readN_ = n;
          readEc_ = ec;
          readDone_ = true;
        });
      }
      // An io_context that has run out of work stays stopped, and run_one_until would then return
      // at once without this.
      io_.restart();
      while (!readDone_ && Clock::now() < deadline) io_.run_one_until(deadline);
      if (!readDone_) return done();
      readDone_ = false;
      // Bytes are taken before the error is looked at, so data that arrives together with the end
      // of the connection still counts.
      if (readN_ > 0) {
        raw.append(buf_.data(), readN_);
        // This is where the callbacks run. A client without a session just collects the bytes in
        // raw.
        if (session_ && nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf_.data()), readN_) < 0)
          protocolError = true;
      }
      // The loop goes round once more after this, so done() gets to see both the last bytes and
      // eof itself.
      if (readEc_) eof = true;
    }
    return true;
  }
  // True after a reset as well as after a normal end, so a test that cares must look at error too.
  bool finished(int32_t id) { return responses[id].closed; }
  bool wait(int32_t id, Clock::duration timeout = 5s) {
    return pump([&] { return finished(id); }, timeout);
  }

  // Raw bytes to the server (for clients that break the protocol).
  void sendRaw(std::string_view bytes) { writeAll(bytes); }

  std::string alpn;
  std::map<int32_t, Response> responses;
  std::map<int32_t, std::vector<std::size_t>> dataChunks;
  bool goaway = false;
  uint32_t goawayCode = 0;
  // The highest stream the server says it may have acted on; -1 until a GOAWAY comes.
  int32_t goawayLastStream = -1;
  // Set by any read error, so a connection that is reset counts as ended just like one that is
  // closed in order.
  bool eof = false;
  bool protocolError = false;
  std::string raw;  // every byte received

 private:
  bool writeAll(std::string_view data) {
    bool done = false;
    error_code wec;
    asio::async_write(s_, asio::buffer(data), [&](error_code ec, std::size_t) {
      wec = ec;
      done = true;
    });
    io_.restart();
    auto deadline = Clock::now() + 5s;
    while (!done && Clock::now() < deadline) io_.run_one_until(deadline);
    return done && !wec;
  }
  bool sendAll() {
    if (!session_) return true;
    std::string out;
    // The pointer holds only until the next call, so each piece is copied before asking again.
    // Collecting them gives one write to the socket for everything queued.
    for (;;) {
      const uint8_t* d;
      auto n = nghttp2_session_mem_send(session_, &d);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(d), static_cast<std::size_t>(n));
    }
    return out.empty() || writeAll(out);
  }
  // Called once per field, with :status first. The zero return tells nghttp2 to carry on.
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nl, const uint8_t* value,
                      size_t vl, uint8_t, void* ud) {
    auto* c = static_cast<H2Client*>(ud);
    std::string n(reinterpret_cast<const char*>(name), nl), v(reinterpret_cast<const char*>(value), vl);
    auto& r = c->responses[f->hd.stream_id];
    if (n == ":status") {
      r.status = std::stoi(v);
      // An interim 1xx head is followed by the real one. With 100 and then 200, status ends at 200
      // and the clear below drops any fields of the interim head.
      if (r.status < 200) return 0;
      r.headers.clear();
    }
    r.headers.emplace_back(n, v);
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    auto* c = static_cast<H2Client*>(ud);
    c->responses[id].body.append(reinterpret_cast<const char*>(data), len);
    c->dataChunks[id].push_back(len);
    return 0;
  }
  // The code is 0 when the stream ended normally, otherwise it is the reason for the reset.
  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    auto* c = static_cast<H2Client*>(ud);
    c->responses[id].closed = true;
    c->responses[id].error = code;
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* c = static_cast<H2Client*>(ud);
    // A later GOAWAY overwrites an earlier one, so the tests see the newest code and last stream.
    if (f->hd.type == NGHTTP2_GOAWAY) {
      c->goaway = true;
      c->goawayCode = f->goaway.error_code;
      c->goawayLastStream = f->goaway.last_stream_id;
    }
    return 0;
  }

  // Order matters: the stream is built from io_ and ctx_, so both have to be declared before it
  // and are destroyed after it.
  asio::io_context io_;
  ssl::context ctx_;
  ssl::stream<tcp::socket> s_;
  nghttp2_session* session_ = nullptr;
  // A member and not a local of pump, because a read can still be open when pump returns on a
  // timeout.
  std::array<char, 65536> buf_{};
  bool reading_ = false, readDone_ = false;
  std::size_t readN_ = 0;
  error_code readEc_;
  std::vector<std::shared_ptr<std::pair<std::string, std::size_t>>> bodies_;
};

// Polls p every 5 ms for things that happen on the server's thread. Unlike pump it moves no bytes
// for the client, so it suits conditions that need nothing more from that side.
template <class Pred>
bool eventually(Pred p, Clock::duration timeout = 5s) {
  auto until = Clock::now() + timeout;
  while (!p()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Suspends the coroutine instead of blocking, so other streams on the same loop thread go on
// meanwhile. An error from the timer lands in ec and does not throw.
asio::awaitable<void> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

TEST(HttpH2, AlpnChoosesH2AndRequestIsMapped) {
  LiveServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // All the fields go into one line, so a single comparison covers the whole mapping from HTTP/2
    // fields to the request.
    std::string out = r.method + "|" + r.proto + "|" + r.path + "|" + r.rawQuery + "|" + r.host + "|" +
                      r.header.get("Host") + "|" + r.header.get("Cookie") + "|" + r.header.get("X-Test") + "|" +
                      (r.tls ? "tls" : "plain") + "|" + std::to_string(r.contentLength);
    co_await w.write(out);
  });
  H2Client c(srv.port);
  ASSERT_EQ(c.alpn, "h2");
  c.start();
  auto id = c.request("GET", "/a%20b?x=1&y=2", {{"cookie", "a=1"}, {"cookie", "b=2"}, {"x-test", "v"}});
  ASSERT_TRUE(c.wait(id));
  auto& r = c.responses[id];
  EXPECT_EQ(r.status, 200);
  // The path arrives decoded while the query stays raw, :authority fills both host and the Host
  // field, and the two cookie fields are joined by "; ". The last 0 is the content length of a
  // request without a body.
  EXPECT_EQ(r.body, "GET|HTTP/2.0|/a b|x=1&y=2|localhost|localhost|a=1; b=2|v|tls|0");
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r.has("date"));
  EXPECT_EQ(r.error, 0u);
}

TEST(HttpH2, ClientsWithoutH2KeepHttp11) {
  LiveServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> { co_await w.write(r.proto); });
  // The first round offers only http/1.1, the second sends no protocol list at all; both have to
  // end in HTTP/1.1.
  for (bool offerH1 : {true, false}) {
    asio::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    ssl::stream<tcp::socket> s(io, ctx);
    if (offerH1) SSL_set_alpn_protos(s.native_handle(), reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
    s.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port));
    s.handshake(ssl::stream_base::client);
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(s.native_handle(), &p, &len);
    // Nothing selected leaves p null, and a string may not be built from a null pointer, so an
    // empty literal takes its place.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p ? p : reinterpret_cast<const unsigned char*>("")), len),
              offerH1 ? "http/1.1" : "");
    // Connection: close makes the server end the connection after its answer, which is what ends
    // the read loop below.
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
    std::string out;
    error_code ec;
    char buf[4096];
    for (;;) {
      auto n = s.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out << ec.message();
    EXPECT_TRUE(out.ends_with("HTTP/1.1")) << out;
  }
}

TEST(HttpH2, PlainListenerStaysHttp11) {
  ServerOptions o;
  // The option is on, yet it must have no effect on a listener without TLS.
  o.http2 = true;
  asio::io_context io;
  auto server = std::make_shared<Server>(io, [](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    co_await w.write(r.proto);
  }, o);
  error_code ec;
  auto port = server->listen("127.0.0.1:0", ec).port();
  server->start();
  std::thread th([&] { io.run(); });
  {
    asio::io_context cio;
    tcp::socket s(cio);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The HTTP/2 preface is not a request an HTTP/1.1 server accepts.
    asio::write(s, asio::buffer(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")));
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = s.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    // Any status will do; what counts is that the answer is an HTTP/1.1 response and not HTTP/2
    // frames.
    EXPECT_TRUE(out.starts_with("HTTP/1.1 ")) << out;
  }
  asio::post(io, [&] { server->close(); });
  io.stop();
  th.join();
}

TEST(HttpH2, ConcurrentStreamsRunTogether) {
  constexpr int kStreams = 8;
  std::atomic<int> inside{0};
  LiveServer srv([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // Counted up and never down, so once the eighth handler has entered, every waiting one sees 8
    // and goes on. Were the streams run one after another, the first would give up after 5 seconds
    // and answer "alone".
    ++inside;
    // Every handler waits until all are running at once: only concurrent streams get past.
    auto until = Clock::now() + 5s;
    while (inside < kStreams && Clock::now() < until) co_await sleepFor(2ms);
    co_await w.write("stream " + r.path + (inside >= kStreams ? " together" : " alone"));
  });
  H2Client c(srv.port);
  c.start();
  std::vector<int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(c.request("GET", "/" + std::to_string(i)));
  ASSERT_TRUE(c.pump([&] {
    for (auto id : ids)
      if (!c.finished(id)) return false;
    return true;
  }));
  for (int i = 0; i < kStreams; ++i) {
    EXPECT_EQ(c.responses[ids[i]].status, 200);
    EXPECT_EQ(c.responses[ids[i]].body, "stream /" + std::to_string(i) + " together");
  }
}

TEST(HttpH2, LargeBodiesBothWaysPastTheWindows) {
  // Far more than the 64 KiB default windows in both directions.
  std::string payload;
  // Counting numbers make text that does not repeat in a short cycle, so pieces that are lost or
  // swapped change the result.
  for (int i = 0; payload.size() < 1'500'000; ++i) payload += std::to_string(i) + ",";
  LiveServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    error_code ec;
    std::string body = co_await r.body->readAll(ec);
    if (ec) {
      w.writeHeader(400);
      co_return;
    }
    w.header().set("X-Received", std::to_string(body.size()));
    // Back in pieces of varied size, the reverse of what came.
    std::string rev(body.rbegin(), body.rend());
    // The sizes run 1, 4, 13, 40, 121 and so on up to 29524, and then wrap to 18573. The + 1 keeps
    // a step from being 0, which would stall the loop, and no step exceeds 70000.
    for (std::size_t at = 0, step = 1; at < rev.size(); at += step, step = step * 3 % 70000 + 1) {
      auto e = co_await w.write(std::string_view(rev).substr(at, step));
      if (e) co_return;
    }
  });
  H2Client c(srv.port);
  c.start();
  auto id = c.request("POST", "/up", {{"content-length", std::to_string(payload.size())}}, &payload);
  // Both directions depend on window updates: those from the server let the rest of the upload go,
  // and pump sends those the client's session queues as it receives data.
  ASSERT_TRUE(c.wait(id, 20s));
  auto& r = c.responses[id];
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("x-received"), std::to_string(payload.size()));
  EXPECT_EQ(r.error, 0u);
  ASSERT_EQ(r.body.size(), payload.size());
  EXPECT_TRUE(std::equal(r.body.begin(), r.body.end(), payload.rbegin()));
  EXPECT_FALSE(r.has("content-length"));  // streamed: the length was not known up front
}

TEST(HttpH2, ClientResetCancelsTheHandler) {
  // Declared before the server, so they outlive the handlers that write to them by reference.
  std::atomic<bool> waiterCancelled{false}, writerStopped{false};
  LiveServer srv([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.writeHeader(200);
    co_await w.flush();
    if (r.path == "/wait") {
      asio::steady_timer t(co_await asio::this_coro::executor, 30s);
      error_code ec;
      // The timer would run 30 seconds; the request's cancel slot ends it early. Checking the
      // timer's error and cancelled() together tells a real cancellation from a timer that simply
      // ran out.
      co_await t.async_wait(asio::bind_cancellation_slot(r.cancelSlot(), asio::redirect_error(asio::use_awaitable, ec)));
      waiterCancelled = ec == asio::error::operation_aborted && r.cancelled();
    } else {
      // A stream that writes until the client leaves, as an event stream does.
      for (int i = 0; i < 3000; ++i) {
        // A failed write is how this handler learns that the client has left. Without it the loop
        // would last at least 15 seconds, 3000 rounds of 5 ms, which is longer than the test
        // waits.
        if (co_await w.write("data: tick\n\n")) break;
        co_await w.flush();
        co_await sleepFor(5ms);
      }
      writerStopped = true;
    }
  });
  H2Client c(srv.port);
  c.start();
  auto a = c.request("GET", "/wait");
  auto b = c.request("GET", "/stream");
  // One event is 12 bytes, so more than 24 means that a third has begun to arrive and the stream
  // is really running.
  ASSERT_TRUE(c.pump([&] { return c.responses[a].status == 200 && c.responses[b].body.size() > 24; }));
  c.reset(a);
  c.reset(b);
  // The condition never holds on purpose: the call is there to send the two queued resets and to
  // keep reading for 200 ms.
  c.pump([] { return false; }, 200ms);
  EXPECT_TRUE(eventually([&] { return waiterCancelled.load() && writerStopped.load(); }));
  // The connection itself lives on.
  auto d = c.request("GET", "/wait2");
  c.reset(d);
  auto e = c.request("GET", "/wait");
  ASSERT_TRUE(c.pump([&] { return c.responses[e].status == 200; }));
}

TEST(HttpH2, ConnectionLossCancelsEveryStream) {
  std::atomic<int> cancelled{0};
  LiveServer srv([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    w.writeHeader(200);
    co_await w.flush();
    asio::steady_timer t(co_await asio::this_coro::executor, 30s);
    error_code ec;
    co_await t.async_wait(asio::bind_cancellation_slot(r.cancelSlot(), asio::redirect_error(asio::use_awaitable, ec)));
    if (ec == asio::error::operation_aborted) ++cancelled;
  });
  {
    // Leaving this block destroys the client and closes the socket without a reset for either
    // stream, so the server has to notice the loss of the connection itself.
    H2Client c(srv.port);
    c.start();
    auto a = c.request("GET", "/1");
    auto b = c.request("GET", "/2");
    // Both handlers must have started before the client goes, or the count could not reach 2.
    ASSERT_TRUE(c.pump([&] { return c.responses[a].status == 200 && c.responses[b].status == 200; }));
  }
  EXPECT_TRUE(eventually([&] { return cancelled == 2; }));
  EXPECT_TRUE(eventually([&] { return srv.server->activeConnections() == 0; }));
}

TEST(HttpH2, RequestBodyReadInPiecesAndContinueHonoured) {
  LiveServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    std::string got;
    char buf[1000];
    for (;;) {
      error_code ec;
      auto n = co_await r.body->readSome(asio::buffer(buf), ec);
      // Zero bytes without an error marks the end of the body.
      if (ec || n == 0) break;
      got.append(buf, n);
    }
    co_await w.write(std::to_string(r.contentLength) + ":" + got);
  });
  H2Client c(srv.port);
  c.start();
  // 11 bytes and 5000 more make 5011, so the handler's 1000-byte buffer needs at least six reads.
  std::string body = "name=bob&x=" + std::string(5000, 'y');
  // This client sends its body without waiting for the interim response. If a 100 comes, onHeader
  // lets the final status replace it.
  auto id = c.request("POST", "/form", {{"expect", "100-continue"}}, &body);
  ASSERT_TRUE(c.wait(id));
  EXPECT_EQ(c.responses[id].status, 200);
  // The request carried no content-length, and the handler sees that as -1.
  EXPECT_EQ(c.responses[id].body, "-1:" + body);
}

TEST(HttpH2, ResponseHeadRules) {
  LiveServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    auto& h = w.header();
    if (r.path == "/hop") {
      // These four fields describe a single HTTP/1.1 connection and are not allowed in HTTP/2, so
      // the response must leave them out and still succeed.
      h.set("Connection", "keep-alive");
      h.set("Keep-Alive", "timeout=5");
      h.set("Transfer-Encoding", "chunked");
      h.set("Upgrade", "websocket");
      h.set("X-Multi", "a\r\nInjected: 1");
      co_await w.write("{\"a\":1}");
    } else if (r.path == "/nocontent") {
      w.writeHeader(204);
      co_await w.write("ignored");
    } else if (r.path == "/declared") {
      h.set("Content-Length", "5");
      // Eleven bytes are written against a declared length of 5: the client gets "hello" and a
      // normal end of stream.
      co_await w.write("hello world");
    } else if (r.path == "/short") {
      h.set("Content-Length", "50");
      w.writeHeader(200);
      // The flush sends the head with its promise of 50 bytes, and only 9 follow. The status can
      // no longer change, so the shortfall shows as a reset with INTERNAL_ERROR.
      co_await w.flush();
      co_await w.write("only this");
    } else if (r.path == "/gzip") {
      h.set("Content-Encoding", "gzip");
      // The length is given because the last byte is zero, where a plain literal would be cut
      // short.
      co_await w.write(std::string("\x1f\x8b\x08\x00", 4));
    } else if (r.path == "/boom") {
      throw std::runtime_error("boom");
    } else if (r.path == "/hijack") {
      error_code ec;
      // One stream cannot take over a connection that other streams share, so the call must report
      // an error, after which the handler can still answer as usual.
      auto hj = co_await w.hijack(ec);
      co_await w.write(ec ? "refused" : "taken");
    } else {
      co_await w.write("<html><body>x</body></html>");
    }
  });
  H2Client c(srv.port);
  c.start();
  // An empty contentLength or contentType means that the field is expected to be absent or empty.
  struct Case {
    std::string method, path;
    int status;
    std::string body, contentLength, contentType;
    uint32_t error = 0;
  };
  std::vector<Case> cases = {
      {"GET", "/", 200, "<html><body>x</body></html>", "27", "text/html; charset=utf-8"},
      {"HEAD", "/", 200, "", "27", "text/html; charset=utf-8"},
      // A handler that asks for chunked framing gets no sniffed type, as on HTTP/1.1.
      {"GET", "/hop", 200, "{\"a\":1}", "7", ""},
      {"GET", "/nocontent", 204, "", "", ""},
      {"GET", "/declared", 200, "hello", "5", "text/plain; charset=utf-8"},
      {"GET", "/short", 200, "only this", "50", "", NGHTTP2_INTERNAL_ERROR},
      {"GET", "/gzip", 200, std::string("\x1f\x8b\x08\x00", 4), "4", ""},
      {"GET", "/boom", 500, "", "0", ""},
      {"GET", "/hijack", 200, "refused", "7", "text/plain; charset=utf-8"},
  };
  // The cases run one after another on a single connection, so a stream that fails must leave the
  // later ones unharmed; the GOAWAY check after the loop confirms it.
  for (auto& k : cases) {
    auto id = c.request(k.method, k.path);
    ASSERT_TRUE(c.wait(id)) << k.path;
    auto& r = c.responses[id];
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(r.body, k.body) << k.method << " " << k.path;
    EXPECT_EQ(r.header("content-length"), k.contentLength) << k.method << " " << k.path;
    EXPECT_EQ(r.header("content-type"), k.contentType) << k.method << " " << k.path;
    EXPECT_EQ(r.error, k.error) << k.method << " " << k.path;
    for (auto name : {"connection", "keep-alive", "transfer-encoding", "upgrade"})
      EXPECT_FALSE(r.has(name)) << k.path << " " << name;
    if (k.path == "/hop") {
      // CR and LF turn into a space each, which leaves one harmless value instead of a second
      // header line.
      EXPECT_EQ(r.header("x-multi"), "a  Injected: 1");
    }
  }
  EXPECT_FALSE(c.goaway);
}

TEST(HttpH2, ChunksLeaveAsTheyAreFlushed) {
  LiveServer srv([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      co_await w.write("chunk" + std::to_string(i));
      co_await w.flush();
      // The wait of 300 ms is longer than the 250 ms the client allows for the first piece, so
      // that piece can arrive in time only if the flush sent it.
      co_await sleepFor(300ms);
    }
  });
  H2Client c(srv.port);
  c.start();
  auto id = c.request("GET", "/");
  // The first piece is there long before the handler ends.
  ASSERT_TRUE(c.pump([&] { return c.responses[id].body == "chunk0"; }, 250ms));
  EXPECT_FALSE(c.finished(id));
  ASSERT_TRUE(c.wait(id));
  EXPECT_EQ(c.responses[id].body, "chunk0chunk1chunk2");
  // The first flush sent the head before the total was known, so no length can be in it.
  EXPECT_FALSE(c.responses[id].has("content-length"));
}

TEST(HttpH2, GracefulStopSendsGoawayAndFinishesStreams) {
  LiveServer srv([](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    co_await sleepFor(300ms);
    co_await w.write("finished");
  });
  H2Client c(srv.port);
  c.start();
  auto id = c.request("GET", "/slow");
  // Sends the request and gives the server 50 ms to start the stream; the result does not matter.
  // A shutdown before that could turn the request away.
  ASSERT_TRUE(c.pump([&] { return false; }, 50ms) || true);
  auto stopped = srv.shutdown(5s);
  ASSERT_TRUE(c.pump([&] { return c.goaway; }));
  EXPECT_EQ(c.goawayCode, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  // Naming this stream as the last one tells the client that its request was taken and will still
  // be answered.
  EXPECT_EQ(c.goawayLastStream, id);
  ASSERT_TRUE(c.wait(id));
  EXPECT_EQ(c.responses[id].body, "finished");
  // With its only stream finished, the server is expected to close the connection itself.
  c.pump([&] { return c.eof; });
  EXPECT_TRUE(c.eof);
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  // The handler needs about 300 ms of the 5 seconds allowed, so the stop should end within its
  // deadline.
  EXPECT_TRUE(stopped.get());
}

TEST(HttpH2, IdleConnectionGetsGoaway) {
  ServerOptions o;
  o.idleTimeout = 200ms;
  LiveServer srv([](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.write("x"); }, o);
  H2Client c(srv.port);
  c.start();
  auto id = c.request("GET", "/");
  ASSERT_TRUE(c.wait(id));
  // The client stays silent after its one request, so the 200 ms idle limit is what ends the
  // connection.
  ASSERT_TRUE(c.pump([&] { return c.eof; }, 3s));
  EXPECT_TRUE(c.goaway);
  EXPECT_EQ(c.goawayCode, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(eventually([&] { return srv.server->activeConnections() == 0; }));
}

TEST(HttpH2, BadClientsGetGoawayAndTheServerCarriesOn) {
  ServerOptions o;
  o.maxHeaderBytes = 4096;
  LiveServer srv([](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.write("ok"); }, o);
  {
    // Garbage where the first frames should be.
    H2Client c(srv.port);
    c.sendRaw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    // Read as a frame header, the first three bytes give a length of 0x7f7f7f, or 8355711 bytes,
    // far above the default limit of 16384 for a frame.
    c.sendRaw(std::string(200, '\x7f'));
    c.pump([&] { return c.eof; });
    EXPECT_TRUE(c.eof);
    // A GOAWAY frame: type 7 on stream 0 somewhere after the server's SETTINGS.
    bool sawGoaway = false;
    // Walks the received bytes frame by frame: nine bytes of header, whose first three are the
    // payload length, high byte first. Adding 9 + len lands on the next header.
    for (std::size_t at = 0; at + 9 <= c.raw.size();) {
      std::size_t len = (std::size_t(uint8_t(c.raw[at])) << 16) | (std::size_t(uint8_t(c.raw[at + 1])) << 8) |
                        uint8_t(c.raw[at + 2]);
      if (c.raw[at + 3] == 7) sawGoaway = true;
      at += 9 + len;
    }
    EXPECT_TRUE(sawGoaway);
  }
  {
    // Not HTTP/2 at all after choosing it.
    H2Client c(srv.port);
    // The TLS handshake settled on h2, so the server expects the HTTP/2 preface and gets a request
    // line instead.
    c.sendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    c.pump([&] { return c.eof; });
    EXPECT_TRUE(c.eof);
  }
  {
    // A header list beyond the limit: answered 431, then no further streams.
    H2Client c(srv.port);
    c.start();
    // A single value of 8000 bytes is already beyond the 4096 set above.
    auto id = c.request("GET", "/", {{"x-big", std::string(8000, 'a')}});
    ASSERT_TRUE(c.pump([&] { return c.goaway && c.finished(id); }));
    EXPECT_EQ(c.responses[id].status, 431);
    EXPECT_EQ(c.goawayLastStream, id);
  }
  // A new connection after the three bad ones shows that the server itself is unaffected.
  H2Client c(srv.port);
  c.start();
  auto id = c.request("GET", "/");
  ASSERT_TRUE(c.wait(id));
  EXPECT_EQ(c.responses[id].body, "ok");
}

namespace {

// One frame as it goes on the wire.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  // The length takes 24 bits, high byte first: a payload of 14 bytes gives 00 00 0e.
  for (int shift : {16, 8, 0}) f.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  // The stream number has 31 bits; the mask 0x7f clears the reserved top bit in the first byte.
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((stream >> shift) & (shift == 24 ? 0x7f : 0xff)));
  f.append(payload);
  return f;
}

// The payload is left out, since the tests ask only which frames came and for which stream.
struct RawFrame {
  uint8_t type, flags;
  uint32_t stream;
};

// The frames in what a server sent (after nothing else: the server sends no preface bytes).
std::vector<RawFrame> framesIn(std::string_view raw) {
  std::vector<RawFrame> out;
  // A tail shorter than a header is ignored. A frame whose header is there but whose payload is
  // cut off is still listed, because the length only decides where to go next.
  for (std::size_t at = 0; at + 9 <= raw.size();) {
    std::size_t len = (std::size_t(uint8_t(raw[at])) << 16) | (std::size_t(uint8_t(raw[at + 1])) << 8) | uint8_t(raw[at + 2]);
    uint32_t stream = (uint32_t(uint8_t(raw[at + 5]) & 0x7f) << 24) | (uint32_t(uint8_t(raw[at + 6])) << 16) |
                      (uint32_t(uint8_t(raw[at + 7])) << 8) | uint8_t(raw[at + 8]);
    out.push_back({uint8_t(raw[at + 3]), uint8_t(raw[at + 4]), stream});
    at += 9 + len;
  }
  return out;
}

bool sent(std::string_view raw, uint8_t type, uint32_t stream) {
  for (auto& f : framesIn(raw))
    if (f.type == type && f.stream == stream) return true;
  return false;
}

// n header fields of about 4 KiB each.
std::vector<std::pair<std::string, std::string>> bulkyFields(int n) {
  std::vector<std::pair<std::string, std::string>> out;
  // Name and value come to 6 + 4000 = 4006 bytes. Starting the numbers at 100 keeps the names
  // distinct and of equal length.
  for (int i = 0; i < n; ++i) out.emplace_back("x-f" + std::to_string(100 + i), std::string(4000, 'v'));
  return out;
}

}  // namespace

TEST(HttpH2, HeaderBlockLeftOpenMeetsTheHeadDeadline) {
  ServerOptions o;
  o.headTimeout = 300ms;
  LiveServer srv([](ResponseWriter& w, Request&) -> asio::awaitable<void> { co_await w.write("ok"); }, o);
  // GET https://localhost/ from the static table, and the client's empty SETTINGS.
  const std::string block("\x82\x87\x84\x41\x09localhost", 14);
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(NGHTTP2_SETTINGS, 0, 0, "");
  // END_STREAM says that no body follows, but END_HEADERS is not set, so the server must wait for
  // the other 11 bytes of the block.
  const std::string opening = frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, block.substr(0, 3));
  {
    // HEADERS without END_HEADERS, then silence: nothing else can come on this connection.
    H2Client c(srv.port);
    // The frames are built by hand and start() is not called, as the nghttp2 session would not
    // leave a header block open. pump then merely gathers what the server sends.
    c.sendRaw(preface + opening);
    auto start = Clock::now();
    ASSERT_TRUE(c.pump([&] { return c.eof; }, 5s));
    // The limit is 300 ms, and the wide margin allows for a slow machine.
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_TRUE(sent(c.raw, NGHTTP2_GOAWAY, 0));
  }
  {
    // The same block finished a little later is served, and the connection then idles on
    // past the head deadline.
    H2Client c(srv.port);
    c.sendRaw(preface + opening);
    // Half of the head deadline passes here, so the rest of the block still comes in time.
    c.pump([] { return false; }, 150ms);
    // Once a header block is open, a CONTINUATION for the same stream is the one frame HTTP/2
    // permits next.
    c.sendRaw(frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 1, block.substr(3)));
    ASSERT_TRUE(c.pump([&] { return sent(c.raw, NGHTTP2_DATA, 1); }, 3s));
    // 800 ms is well past the 300 ms deadline, so a timer still running from the finished head
    // would show up as a close or a GOAWAY.
    c.pump([&] { return c.eof; }, 800ms);
    EXPECT_FALSE(c.eof);
    EXPECT_FALSE(sent(c.raw, NGHTTP2_GOAWAY, 0));
  }
}

TEST(HttpH2, HeaderListsAreBoundedPerStreamAndPerConnection) {
  // Default limits: 64 KiB for one stream's list, 256 KiB for those a connection keeps.
  LiveServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // Keeps the first requests, and with them their header lists, alive while the rest arrive. If
    // they ended at once, their budget would be free again and nothing would be refused.
    if (r.path == "/hold") co_await sleepFor(1500ms);
    co_await w.write("ok");
  });
  H2Client c(srv.port);
  c.start();
  // About 60 KiB each: four fit at once, the others are refused unprocessed.
  std::vector<int32_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(c.request("GET", "/hold", bulkyFields(15)));
  ASSERT_TRUE(c.pump([&] {
    for (auto id : ids)
      if (!c.finished(id)) return false;
    return true;
  }, 10s));
  int served = 0, refused = 0;
  for (auto id : ids) {
    auto& r = c.responses[id];
    if (r.status == 200 && r.body == "ok" && r.error == 0) ++served;
    // REFUSED_STREAM without any status tells the client that the request was not processed and
    // may be sent again.
    if (r.status == 0 && r.error == NGHTTP2_REFUSED_STREAM) ++refused;
  }
  // Fifteen fields make 60090 bytes. Four such lists come to 240360, under the 262144 of the
  // connection, while a fifth would make 300450.
  EXPECT_EQ(served, 4);
  EXPECT_EQ(refused, 4);
  // Those streams are done: their budget is free again.
  auto again = c.request("GET", "/", bulkyFields(15));
  ASSERT_TRUE(c.wait(again));
  EXPECT_EQ(c.responses[again].status, 200);
  // One list beyond a stream's limit is answered 431.
  auto over = c.request("GET", "/", bulkyFields(17));
  ASSERT_TRUE(c.wait(over));
  // Seventeen fields make 68102 bytes, more than the 65536 one stream may have. This limit gives a
  // real answer, where the connection's budget gives a reset.
  EXPECT_EQ(c.responses[over].status, 431);
}

TEST(HttpH2, StreamWhoseWindowStaysShutIsReset) {
  ServerOptions o;
  o.writeTimeout = 300ms;
  std::atomic<int> failedWrites{0};
  LiveServer srv([&](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    if (r.path == "/empty") {
      // A response without a body needs no window, so it can get through even though this client
      // grants none.
      w.writeHeader(204);
      co_return;
    }
    std::string body(200 << 10, 'z');
    if (co_await w.write(body)) ++failedWrites;
  }, o);
  H2Client c(srv.port);
  // The client grants no stream any window.
  c.start({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  auto id = c.request("GET", "/big");
  ASSERT_TRUE(c.wait(id));
  // Flow control applies to DATA frames alone, so the head arrives although the body cannot move.
  EXPECT_EQ(c.responses[id].status, 200);
  EXPECT_EQ(c.responses[id].error, static_cast<uint32_t>(NGHTTP2_CANCEL));
  // The handler has to learn of the reset through an error from its write, or it would stay
  // suspended.
  EXPECT_TRUE(eventually([&] { return failedWrites == 1; }));
  // Only that stream went: the connection carries on.
  auto e = c.request("GET", "/empty");
  ASSERT_TRUE(c.wait(e));
  EXPECT_EQ(c.responses[e].status, 204);
  EXPECT_FALSE(c.goaway);
}

TEST(HttpH2, ClientThatStopsReadingLosesTheConnection) {
  ServerOptions o;
  o.writeTimeout = 300ms;
  std::atomic<int> outcome{0};  // 1: every write went through, 2: a write failed
  LiveServer srv([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    std::string piece(1 << 20, 'z');
    error_code ec;
    // Up to 512 pieces of 1 MiB, far more than socket buffers usually hold, so a client that stops
    // reading must stall a write. The client's windows are wider than this total and cannot be the
    // cause.
    for (int i = 0; i < 512 && !ec; ++i) ec = co_await w.write(piece);
    outcome = ec ? 2 : 1;
  }, o);
  H2Client c(srv.port);
  // Windows as wide as they go: only the socket can hold the server back.
  c.start({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (1u << 31) - 1}}, (1 << 30));
  auto id = c.request("GET", "/");
  // Waits for the first body bytes, so the transfer is known to be under way before the client
  // stops reading.
  ASSERT_TRUE(c.pump([&] { return c.responses[id].body.size() > 0; }));
  // From here on the client reads nothing.
  ASSERT_TRUE(eventually([&] { return outcome != 0; }, 10s));
  EXPECT_EQ(outcome, 2);
  // The stall concerns the socket and not a single stream, so the whole connection has to go.
  EXPECT_TRUE(eventually([&] { return srv.server->activeConnections() == 0; }));
}

TEST(HttpH2, ResponseHeaderValuesNeverCarryControlBytes) {
  LiveServer srv([](ResponseWriter& w, Request& r) -> asio::awaitable<void> {
    // The query value is already decoded here, so the raw control bytes themselves reach the
    // header.
    w.header().set("X-Echo", r.query().get("v"));
    co_await w.write("ok");
  });
  H2Client c(srv.port);
  c.start();
  std::pair<const char*, std::string> cases[] = {
      {"a%00b", "a b"}, {"a%0D%0AX-Injected:%201", "a  X-Injected: 1"}, {"a%0Ab%00%0Dc", "a b  c"}};
  // Each control byte becomes one space: "%0D%0A" gives two, and "%00%0D" in the last case gives
  // two as well.
  for (auto& [query, want] : cases) {
    auto id = c.request("GET", std::string("/?v=") + query);
    ASSERT_TRUE(c.wait(id)) << query;
    EXPECT_EQ(c.responses[id].header("x-echo"), want) << query;
    // The text after the line break has to stay inside the value and must not turn into a field of
    // its own.
    EXPECT_FALSE(c.responses[id].has("x-injected")) << query;
  }
}
