#pragma once
// Pieces shared by the streaming forwarders (/api/forward-ws, /api/forward-sse) and the
// WebSocket echo: the relay between two WebSocket connections, the event-stream line
// re-framing, the forwarded handshake headers and a one-shot event for tasks on the loop.
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "http/headers.hpp"
#include "ws/conn.hpp"

namespace kestrove::workbench {

namespace asio = boost::asio;

// Largest message a relay or a react-mode echo takes from a peer; a bigger one is refused
// with close 1009 instead of being buffered whole.
inline constexpr std::int64_t relayMessageLimit = 16 << 20;
// Read buffer of relayed connections: a burst of small messages is taken in one read.
inline constexpr std::size_t relayReadBufferSize = 32 << 10;
// Deadline for the pong a relay sends back to the side that pinged.
inline constexpr std::chrono::seconds relayPongWait{10};
// How long one relayed message may wait for a peer that takes no bytes.
inline constexpr std::chrono::seconds relayWriteWait{60};

// Sleeps for d; ends early when ev is set (or the wait is cancelled). True when the full
// time passed.
asio::awaitable<bool> sleepUnless(std::chrono::milliseconds d, async::Latch& ev);

// The "headers" list of a prepared session (JSON array of {"name","value"}), as the header
// fields to send: canonical names, a later entry replacing an earlier one, in order of first
// appearance. Entries with an empty name are skipped; text that does not decode gives none.
// The forwarder's Via is added at the end.
std::vector<std::pair<std::string, std::string>> forwardHeaderList(const std::string& json);
// Adds the forwarder's Via (or appends it to a Via the user gave): the admin rows refuse
// requests that carry it.
void addForwardedVia(std::vector<std::pair<std::string, std::string>>& headers);
http::Headers forwardHeaders(const std::string& json);

// JSON object mapping each header name to the list of its values, names in sorted order.
std::string headerMapJson(const http::Headers& h);

// Bridges two WebSocket connections until either side ends: every text and binary message
// passes on with its type, a ping is answered to the side that sent it, pongs are dropped.
// Whichever direction ends first closes both connections (without a close frame of its
// own); a close frame from a peer is answered to that peer by its connection first. Holds
// one count of shutdownWg() while it runs.
asio::awaitable<void> websocketForward(ws::ConnPtr browser, ws::ConnPtr target);

// Re-frames an event stream line by line: a line is what ends with LF (trailing CR and LF
// stripped); non-empty lines gather into a block, an empty line sends the block (lines
// joined by LF, then a blank line). Lines are passed on whatever their field.
class SseReframer {
 public:
  // Feeds bytes; returns the complete blocks they finish, in order (concatenated).
  std::string feed(std::string_view bytes);
  // Bytes held back (an unfinished line plus the unsent block).
  std::size_t pending() const { return line_.size() + block_.size(); }

 private:
  void endLine(std::string_view line, std::string& out);
  std::string line_;   // the line being read
  std::string block_;  // lines of the unsent block, joined by LF
  bool hasBlock_ = false;
};

}  // namespace kestrove::workbench
