// Bringing the tunnel up for the peer listener, and the tunnel hooks that
// the listener, sender and gateway probe go through when no-vpn is off.
#pragma once

#include <memory>

#include "pad/state.h"
#include "platform/conn.h"

namespace mervo {

// Starts the tunnel from vpncfg, listens on the own tunnel address inside it
// and probes the gateway once; the listener only when all of that worked.
Result<std::unique_ptr<Listener>> start_vpn(PadState& state);

// Points state.tunnel at the tunnel module.
void use_tunnel_module(PadState& state);

}  // namespace mervo
