// The device layer: a WireGuard device over a UDP socket on the host network,
// carrying the packets of a user-space TCP/IP stack interface.
//
// Threads of a running tunnel: the UDP receive loop, the timer (the engine's
// tick about every 100 ms) and the interface's sender, which encrypts what
// the stack sends. The engine returns its work (datagrams to send, packets
// to deliver) and the glue does it outside the engine's lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "mervo-vpn/internal/wireguard/config.h"
#include "platform/conn.h"
#include "platform/error.h"
#include "platform/netstack/netstack.h"
#include "platform/wireguard/wireguard.h"

namespace mervo::vpn::wireguard {

inline constexpr int MTU = 1300;
inline constexpr const char* kDnsServer = "8.8.8.8";

// Host and prefix of "100.64.1.2/32"; an error naming the text otherwise.
struct AddressPrefix {
  std::string address;
  int prefix_length = 0;
};
Result<AddressPrefix> parse_address_prefix(std::string_view text);

class Wireguard {
 public:
  // Steps of New after the endpoint check: stack interface, device,
  // configuration text, bring-up on a UDP socket bound to udp_bind
  // ("0.0.0.0:0": any free port).
  static Result<std::shared_ptr<Wireguard>> create(const AddressPrefix& address, std::string_view config_text,
                                                   std::string_view udp_bind = "0.0.0.0:0");
  ~Wireguard();
  Wireguard(const Wireguard&) = delete;
  Wireguard& operator=(const Wireguard&) = delete;

  Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address);
  Result<std::unique_ptr<Conn>> DialContext(std::string_view address, std::chrono::steady_clock::time_point deadline);

  // For status lines and tests.
  const netstack::Interface& stack() const;
  std::vector<wg::PeerStatus> peers() const;
  wg::DropCounts drops() const;
  std::uint16_t udp_port() const;  // the local port of the tunnel's transport

  struct Impl;

 private:
  explicit Wireguard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds the tunnel from the seven accessors; see the module's outer layer.
Result<std::shared_ptr<Wireguard>> New(const Config& conf);

}  // namespace mervo::vpn::wireguard
