#pragma once
// Mock entries that play a conversation instead of one response: server-sent-event streams
// and scripted WebSocket endpoints.
#include <string_view>

#include "http/response_writer.hpp"
#include "mock/config.hpp"
#include "mock/match.hpp"

namespace kestrove::mock {

// Streams the entry's events (once, or in a loop until the client leaves) to every client
// that passes the entry's match conditions.
http::Handler muxSseHandler(SseConfig cfg);

// Accepts a WebSocket handshake and plays the entry's script: wait, send, await a message
// and check it, or close. The connection is closed as soon as the script ends.
http::Handler websocketScriptHandler(WebsocketConfig cfg);

// The variables of a streaming request: param.NAME (and the bare NAME when bareParams),
// query.NAME and header.NAME, each from the first value.
VarMap streamRequestVars(http::Request& r, bool bareParams);

// One event in text/event-stream form, its data already filled in.
std::string formatSseEvent(const SseEvent& ev, std::string_view data);

// Whether a message received by an "await" step satisfies the step's value: a text value is
// a pattern searched anywhere in the message (an invalid pattern never matches); an object
// value needs every member present in the message (a JSON object) with the same text;
// anything else never matches.
bool awaitMatches(const Value& expected, std::string_view message);

}  // namespace kestrove::mock
