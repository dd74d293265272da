// Which network carries peer traffic: the host's own TCP with the flag
// no-vpn, otherwise the tunnel. Everything above sees Conn and Listener only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/conn.h"
#include "platform/error.h"

namespace mervo {

struct PadState;

// The tunnel's side, filled in by the program when the tunnel module is built in.
struct TunnelHooks {
  // Brings the tunnel up and gives a listener on the own tunnel address.
  std::function<Result<std::unique_ptr<Listener>>(PadState&)> start_vpn;
  std::function<Result<std::unique_ptr<Conn>>(std::string_view address, std::chrono::milliseconds timeout)> dial;
};

Result<std::unique_ptr<Conn>> dial_peer(PadState& state, std::string_view address, std::chrono::milliseconds timeout);

}  // namespace mervo
