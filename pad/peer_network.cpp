/*
 * Dials a peer over the host's own TCP when no-vpn is set, otherwise through the tunnel's dial
 * hook, and fails with an error when no hook was installed.
 */
#include "pad/peer_network.h"

#include "pad/state.h"
#include "platform/tcp.h"

namespace mervo {

Result<std::unique_ptr<Conn>> dial_peer(PadState& state, std::string_view address, std::chrono::milliseconds timeout) {
  if (state.flag_no_vpn) return dial_tcp(address, timeout);
  if (!state.tunnel.dial) return Error("dial tcp " + std::string(address) + ": no tunnel");
  return state.tunnel.dial(address, timeout);
}

}  // namespace mervo
