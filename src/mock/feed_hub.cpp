#include "mock/feed_hub.hpp"

#include <algorithm>

#include "core/async.hpp"
#include "core/json_text.hpp"
#include "mock/log.hpp"
#include "mock/log_persister.hpp"
#include "mock/manager.hpp"

namespace kestrove::mock {

// Appends without clearing out, so a caller can add a line feed or go on filling the same buffer.
// Time, method and url are written even when empty.
void appendRequestLogJson(std::string& out, const RequestLog& rec) {
  out += "{\"time\":";
  safejson::appendJsonString(out, rec.time);
  out += ",\"method\":";
  safejson::appendJsonString(out, rec.method);
  out += ",\"url\":";
  safejson::appendJsonString(out, rec.url);
  if (!rec.headers.empty()) {
    out += ",\"headers\":{";
    bool first = true;
    for (const auto& [k, v] : rec.headers) {
      if (!first) out.push_back(',');
      first = false;
      safejson::appendJsonString(out, k);
      out.push_back(':');
      safejson::appendJsonString(out, v);
    }
    out.push_back('}');
  }
  if (!rec.body.empty()) {
    out += ",\"body\":";
    safejson::appendJsonString(out, rec.body);
  }
  if (rec.status != 0) {
    out += ",\"status\":";
    out += std::to_string(rec.status);
  }
  out.push_back('}');
}

std::string requestLogJson(const RequestLog& rec) {
  std::string out;
  out.reserve(128 + rec.body.size());
  appendRequestLogJson(out, rec);
  return out;
}

WSHub::WSHub(const asio::any_io_executor& ex) : ex_(ex), wake_(ex) {}

// Notifies only a loop that is asleep; a busy one checks the queues again before it sleeps. No
// wake is lost, since run() does not suspend between that check and setting sleeping_.
void WSHub::wake() {
  if (sleeping_) wake_.notify();
}

void WSHub::join(ws::ConnPtr conn) {
  register_.push_back(std::move(conn));
  wake();
}

void WSHub::leave(ws::ConnPtr conn) {
  unregister_.push_back(std::move(conn));
  wake();
}

bool WSHub::offer(const RequestLog& rec) {
  // Nobody can receive it: no need to encode it at all.
  if (stopped_ || !hasConsoles()) return false;
  if (broadcast_.size() >= broadcastCapacity) return false;
  std::string text;
  text.reserve(128 + rec.body.size());
  appendRequestLogJson(text, rec);
  text.push_back('\n');
  broadcast_.push_back(std::make_shared<const std::string>(std::move(text)));
  // A resting hub already has its sleep set to end at restUntil_; waking it earlier would only
  // send it back to sleep.
  if (!resting_) wake();
  return true;
}

bool WSHub::offerNotice(std::string json) {
  if (stopped_ || !hasConsoles()) return false;
  if (broadcast_.size() >= broadcastCapacity) return false;
  json.push_back('\n');
  broadcast_.push_back(std::make_shared<const std::string>(std::move(json)));
  if (!resting_) wake();
  return true;
}

// Consoles still waiting in register_ are closed by run() once its loop ends. If a round is in
// flight, its senders hold their own references, and sendToAll() finds the consoles gone from
// clients_ and does not close them again.
void WSHub::stop() {
  stopped_ = true;
  for (auto& c : clients_) c->Close();
  clients_.clear();
  broadcast_.clear();
  wake();
}

asio::awaitable<void> WSHub::run() {
  // Keeps the hub alive while the coroutine is suspended, even if its other owners let go.
  auto self = shared_from_this();
  using SteadyClock = std::chrono::steady_clock;
  while (!stopped_) {
    bool recordsDue = !broadcast_.empty() && SteadyClock::now() >= restUntil_;
    // Joins and leaves are handled even during a rest; only records have to wait for restUntil_.
    // With records waiting the sleep ends at that time, otherwise only a wake ends it.
    if (register_.empty() && unregister_.empty() && !recordsDue) {
      resting_ = !broadcast_.empty();
      sleeping_ = true;
      (void)co_await wake_.wait(resting_ ? restUntil_ : async::Clock::time_point::max());
      sleeping_ = false;
      resting_ = false;
      continue;
    }
    // Joins before leaves: a console's leave always follows its own join.
    while (!register_.empty()) {
      auto c = std::move(register_.front());
      register_.pop_front();
      clients_.insert(std::move(c));
      mockLog(LogLevel::Debug, "WebSocket client connected", {{"total", static_cast<long long>(clients_.size())}});
    }
    while (!unregister_.empty()) {
      auto c = std::move(unregister_.front());
      unregister_.pop_front();
      if (clients_.erase(c) > 0) {
        c->Close();
        mockLog(LogLevel::Debug, "WebSocket client disconnected", {{"total", static_cast<long long>(clients_.size())}});
      }
    }
    if (recordsDue) {
      // With the default 4096 sends, 100 consoles get at most the newest 40 records and 5000
      // consoles get one. The inner max avoids a division by zero when no console is left.
      std::size_t fit = std::max<std::size_t>(1, roundSends / std::max<std::size_t>(1, clients_.size()));
      if (broadcast_.size() > fit) broadcast_.erase(broadcast_.begin(), broadcast_.end() - static_cast<std::ptrdiff_t>(fit));
      std::vector<Message> batch(std::make_move_iterator(broadcast_.begin()), std::make_move_iterator(broadcast_.end()));
      // Emptied before the sends suspend, so records offered meanwhile collect for the next round.
      broadcast_.clear();
      auto began = SteadyClock::now();
      co_await sendToAll(std::move(batch));
      auto now = SteadyClock::now();
      // With restFactor 19 a round of 10 ms is followed by 190 ms of rest; one of 60 ms would ask
      // for 1140 ms and gets maxRest, 1 s.
      restUntil_ = now + std::min<SteadyClock::duration>((now - began) * restFactor, maxRest);
    }
  }
  for (auto& c : register_) c->Close();
  register_.clear();
  unregister_.clear();
}

namespace {

// One round of sends: the hub waits until every console has taken the batch or failed.
struct Round {
  explicit Round(const asio::any_io_executor& ex) : done(ex) {}
  async::Latch done;
  std::size_t pending = 0;
  std::vector<ws::ConnPtr> failed;
};

asio::awaitable<void> sendBatch(ws::ConnPtr conn, std::shared_ptr<const std::vector<std::shared_ptr<const std::string>>> batch,
                                std::shared_ptr<Round> round, std::chrono::steady_clock::duration limit) {
  for (const auto& m : *batch) {
    // Renewed for each message, so the limit bounds one send and not the whole batch.
    conn->SetWriteDeadline(ws::Clock::now() + limit);
    auto r = co_await conn->WriteMessage(ws::TextMessage, *m);
    if (!r) {
      mockLog(LogLevel::Debug, "WebSocket send failed", {{"error", r.error().message()}});
      round->failed.push_back(conn);
      break;
    }
  }
  // Reached after a failed send too; otherwise the hub would wait for this console forever.
  if (--round->pending == 0) round->done.set();
}

}  // namespace

asio::awaitable<void> WSHub::sendToAll(std::vector<Message> batch) {
  if (clients_.empty()) co_return;
  // The consoles are served side by side, each by its own sender, so a console that has
  // stopped reading costs the others at most one send time limit, however many there are.
  // Each console has at most one send in progress, and only the hub starts sends.
  auto shared = std::make_shared<const std::vector<Message>>(std::move(batch));
  auto round = std::make_shared<Round>(ex_);
  // Set in full before the first sender starts, so one that finishes early cannot bring it to zero
  // while others are still to come.
  round->pending = clients_.size();
  for (const auto& c : clients_) async::spawn(ex_, sendBatch(c, shared, round, sendTimeout), "feed send");
  while (round->pending > 0) (void)co_await round->done.wait();
  for (auto& c : round->failed) {
    if (clients_.erase(c) > 0) {
      c->Close();
      mockLog(LogLevel::Debug, "WebSocket client disconnected", {{"total", static_cast<long long>(clients_.size())}});
    }
  }
}

std::shared_ptr<WSHub>& wsHub() {
  static std::shared_ptr<WSHub> hub;
  return hub;
}

// The result of offer() is ignored: a record the feed drops still goes to the files.
void logRequestToFeedAndFiles(const RequestLog& rec) {
  if (auto& hub = wsHub()) hub->offer(rec);
  if (auto& p = globalLogPersister()) p->enqueue(rec);
}

std::shared_ptr<WSHub> startRequestFeed(asio::io_context& io) {
  auto hub = std::make_shared<WSHub>(io.get_executor());
  wsHub() = hub;
  async::spawn(io, hub->run(), "feed hub");
  setRequestLogSink(logRequestToFeedAndFiles, [] {
    auto& h = wsHub();
    return (h && h->wantsRecords()) || globalLogPersister() != nullptr;
  });
  setLogPersisterInit(InitLogPersister);
  return hub;
}

}  // namespace kestrove::mock
