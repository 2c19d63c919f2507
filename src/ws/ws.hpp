#pragma once
// The WebSocket layer: connections (Conn), server handshakes (Upgrader), client dials
// (Dialer, DialContext) and the handshake helpers.
#include "ws/conn.hpp"
#include "ws/dialer.hpp"
#include "ws/error.hpp"
#include "ws/handshake.hpp"
#include "ws/upgrader.hpp"
