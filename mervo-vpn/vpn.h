// The tunnel module's entry points: bring the tunnel up from the stored
// settings, then listen and dial TCP through it.
//
// The current tunnel is replaced whole by every Start; ListenTCP and
// DialTimeout may run on any number of threads and see the old tunnel or the
// new one. Before a tunnel is up they fail with "vpn is not running".
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "mervo-vpn/config.h"
#include "mervo-vpn/internal/wireguard/wireguard.h"
#include "platform/conn.h"
#include "platform/error.h"

namespace mervo::vpn {

// Decodes the settings and builds the tunnel. A decoding error is returned
// as it is, with nothing logged and no device made; a device-layer failure
// is logged ("failed to create wireguard vpn", err=...) and returned, and
// leaves no current tunnel.
Status Start(const Config& conf);

// A TCP listener on the tunnel's stack at "ip:port".
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address);

// A TCP connection through the tunnel to "ip:port"; network is "tcp".
Result<std::unique_ptr<Conn>> DialTimeout(std::string_view network, std::string_view address,
                                          std::chrono::milliseconds timeout);

// The current tunnel, or null (status lines, tests).
std::shared_ptr<wireguard::Wireguard> current();

}  // namespace mervo::vpn
