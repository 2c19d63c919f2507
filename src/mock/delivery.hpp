#pragma once
// The handler of a scripted route and the ways it delivers a response.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/response_writer.hpp"
#include "mock/config.hpp"
#include "mock/journal.hpp"
#include "mock/match.hpp"

namespace kestrove::mock {

// Each request's record goes to the live feed and log files (when they want it) and to the
// journal (when given and on).
http::Handler singleRouteHandler(RouteRule rule, std::shared_ptr<Journal> journal = nullptr);

// The broken answers a response can ask for instead of its normal delivery.
enum class Fault { None, Reset, Empty, Garbage, Truncate, Dribble };
Fault parseFault(std::string_view text);  // exact lower-case names; anything else: None

// Picks a response by weight (probability above 0); without weights the first whose when
// holds, else the first.
const RouteResponse& selectResponseByProbability(const std::vector<RouteResponse>& responses, const VarMap& vars,
                                                 http::Request& r);
// The same choice with the random draw given (for tests).
const RouteResponse& selectResponseWithDraw(const std::vector<RouteResponse>& responses, const VarMap& vars,
                                            http::Request& r, int64_t draw);

asio::awaitable<http::error_code> writeChunks(http::ResponseWriter& w, http::Request& r,
                                              const std::vector<ChunkConfig>& chunks, const VarMap& vars);
// Sends a file with the given status (0: 200); errors are answered and returned.
asio::awaitable<bool> serveResponseFile(http::ResponseWriter& w, http::Request& r, std::string path, int64_t status,
                                        int64_t speedKbps, bool buffered);
asio::awaitable<http::error_code> writeWithSpeedLimit(http::ResponseWriter& w, http::Request& r, std::string_view data,
                                                      int64_t speedKbps);

// "gzip", "deflate" or "" from the accepted encodings (the request's Accept-Encoding when empty).
std::string shouldCompress(const http::Request& r, std::string_view accepted);
// gzip (RFC 1952) or raw DEFLATE (RFC 1951) at the default level.
Result<std::string> compressData(std::string_view data, std::string_view method);

// Waits for d unless the client goes away first.
asio::awaitable<void> sleepFor(http::Request& r, std::chrono::milliseconds d);

}  // namespace kestrove::mock
