#pragma once
// Request steps that write to the agent's logger.
#include <memory>

#include "agent/engine.hpp"
#include "core/log/logger.hpp"

namespace kestrove::agent {

// Logs one info record "HTTP请求" per request with the fields status, method, path (with
// "?query" when there is one), ip, latency and error (the recorded errors). Uses lg, or the
// agent's logger (created when unset) when lg is null.
HandlerFunc RequestLogStep(std::shared_ptr<log::Logger> lg = nullptr);

// Turns a failure escaping the later steps into a logged error and a 500 with no body.
// A broken client connection is logged as the warning "连接关闭错误" and answered with
// nothing. With stack on, the error record carries the stack text of the failure.
HandlerFunc RecoveryStep(bool stack, std::shared_ptr<log::Logger> lg = nullptr);

}  // namespace kestrove::agent
