#pragma once
// The live request feed: one hub task owns the set of connected consoles and is the only
// task that sends data messages to them. Records reach it through a queue of 100 (records
// beyond are dropped from the feed); consoles join and leave through two more queues.
#include <boost/asio.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/async.hpp"
#include "mock/request_log.hpp"
#include "ws/conn.hpp"

namespace kestrove::mock {

namespace asio = boost::asio;

// The record as JSON: time, method, url, headers (sorted; left out when empty), body (left
// out when empty), status (left out when 0). Strings are HTML-safe (<, >, & escaped).
void appendRequestLogJson(std::string& out, const RequestLog& rec);
std::string requestLogJson(const RequestLog& rec);

// All members run on the event loop of the executor given at construction.
class WSHub : public std::enable_shared_from_this<WSHub> {
 public:
  static constexpr std::size_t broadcastCapacity = 100;

  explicit WSHub(const asio::any_io_executor& ex);

  // The hub loop; runs until stop().
  asio::awaitable<void> run();
  // Ends Run and closes every console.
  void stop();

  // Queues a console to be added (register) or removed and closed (unregister).
  void join(ws::ConnPtr conn);
  void leave(ws::ConnPtr conn);

  // Offers a record to the feed without waiting. False when it was dropped because the
  // queue is full (or nobody is listening).
  bool offer(const RequestLog& rec);
  // Offers a message that is not a request record (a JSON object with a "type" member, such
  // as the outcome of reloading the configuration file), on the same terms.
  bool offerNotice(std::string json);

  std::size_t clientCount() const { return clients_.size(); }
  // A console is connected or joining: records are worth building.
  bool hasConsoles() const { return !clients_.empty() || !register_.empty(); }
  // A record offered now would be queued: a console is there and the queue has room. While
  // the feed rests under load the queue stays full, and requests need not build records.
  bool wantsRecords() const { return !stopped_ && hasConsoles() && broadcast_.size() < broadcastCapacity; }
  std::size_t queued() const { return broadcast_.size(); }

  // How long one send to one console may take; a console that misses it is closed and
  // removed, so that a console that stops reading cannot hold up the others for longer.
  std::chrono::steady_clock::duration sendTimeout = std::chrono::seconds(5);

  // The feed shares the event loop with the mock routes: after a round of sends that took
  // T, the next round waits T x restFactor (at most maxRest), so that under load the feed
  // takes about one part in restFactor + 1 of the loop. Records arriving meanwhile wait in
  // the queue (and beyond its capacity are dropped from the feed, as always).
  int restFactor = 19;
  std::chrono::steady_clock::duration maxRest = std::chrono::seconds(1);
  // Sends one round may start (records x consoles). With many consoles a round carries only
  // the newest records that fit, at least one; the older ones are dropped from the feed, so
  // that a console under heavy load sees fresh requests rather than a growing backlog.
  std::size_t roundSends = 4096;

 private:
  using Message = std::shared_ptr<const std::string>;
  asio::awaitable<void> sendToAll(std::vector<Message> batch);
  void wake();

  asio::any_io_executor ex_;
  async::Signal wake_;
  bool sleeping_ = false;
  bool resting_ = false;  // asleep until restUntil_ with records waiting
  std::chrono::steady_clock::time_point restUntil_{};
  bool stopped_ = false;
  std::unordered_set<ws::ConnPtr> clients_;
  std::deque<Message> broadcast_;
  std::deque<ws::ConnPtr> register_, unregister_;
};

// The process's hub (null until startRequestFeed).
std::shared_ptr<WSHub>& wsHub();

// Creates the hub, starts its loop on io, and routes every record of the mock routes to
// the feed and to the request log files.
std::shared_ptr<WSHub> startRequestFeed(asio::io_context& io);

// What each record goes through: the feed (without waiting) and the log files.
void logRequestToFeedAndFiles(const RequestLog& rec);

}  // namespace kestrove::mock
