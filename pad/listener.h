// The peer listener: other pads connect, send one signed request and get one
// answer. Also the gateway probe and its keepalive loop.
#pragma once

#include <chrono>
#include <memory>

#include "pad/state.h"
#include "platform/channel.h"
#include "platform/conn.h"

namespace mervo {

inline constexpr std::chrono::seconds kRequestReadTimeout{30};
inline constexpr std::size_t kMaxPeerConnections = 256;
inline constexpr std::chrono::seconds kKeepaliveInterval{30};
inline constexpr std::chrono::seconds kProbeTimeout{1};

// Listens (host network with no-vpn, else inside the tunnel) and serves peers
// until the process ends. Run it on a thread of its own.
void start_server(PadState& state);

// Serves one peer connection: one request, at most one answer.
void handleConnection(PadState& state, std::unique_ptr<Conn> conn);

// Opens a connection to the gateway and writes "GET /".
Status PingGateway(PadState& state);

// Probes the gateway every 30 seconds until a value arrives on `done`.
void keepalive_loop(PadState& state, Channel<int>& done);

}  // namespace mervo
