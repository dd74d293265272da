/*
 * Brings up the peer listener inside the tunnel. start_vpn starts the tunnel from the stored
 * settings and resolves the own host:port to a numeric IPv4 address. It then listens there and
 * probes the gateway, closing the listener again when the probe fails. use_tunnel_module installs
 * this function and the tunnel dialer as the state's hooks.
 */
#include "pad/tunnel_start.h"

#include <netdb.h>

#include "mervo-vpn/vpn.h"
#include "pad/listener.h"
#include "platform/log.h"
#include "platform/tcp.h"

namespace mervo {

namespace {

// "host:port" with the host turned into an IPv4 address.
Result<std::string> resolve_tcp_address(std::string_view host_port) {
  auto parts = split_host_port(host_port);
  if (!parts) return parts.error();
  auto& [host, port] = *parts;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int err = ::getaddrinfo(host.empty() ? "0.0.0.0" : host.c_str(), port.c_str(), &hints, &found); err != 0)
    return Error("lookup " + host + ": " + gai_strerror(err));
  char text[64] = {};
  ::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(found);
  return std::string(text) + ":" + port;
}

}  // namespace

Result<std::unique_ptr<Listener>> start_vpn(PadState& state) {
  if (auto started = vpn::Start(state.vpncfg.get()); !started) {
    LOG_DEBUG(started.error());
    return started.error();
  }
  auto address = resolve_tcp_address(state.mynode.get().IpAddressAndPort);
  if (!address) return address.error();
  auto listener = vpn::ListenTCP(*address);
  if (!listener) return listener.error();
  if (auto probed = PingGateway(state); !probed) {
    (*listener)->close();
    return probed.error();
  }
  return listener;
}

void use_tunnel_module(PadState& state) {
  state.tunnel.start_vpn = [](PadState& s) { return start_vpn(s); };
  state.tunnel.dial = [](std::string_view address, std::chrono::milliseconds timeout) {
    return vpn::DialTimeout("tcp", address, timeout);
  };
}

}  // namespace mervo
