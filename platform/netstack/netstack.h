// A user-space TCP/IP stack (lwIP) behind a packet interface.
//
// The stack runs once per process. An Interface is one virtual network
// interface on it with one IPv4 address: IP packets the stack sends come out
// of the interface's output callback, IP packets received from elsewhere (the
// tunnel) go in through input(). TCP listeners and connections opened through
// an Interface are bound to it and look like host sockets (mervo::Conn,
// mervo::Listener).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/conn.h"
#include "platform/error.h"

namespace mervo::netstack {

inline constexpr int kDefaultMtu = 1300;

// Receives one IP packet that the stack sends through the interface. It runs
// on the interface's own sender thread, never under the stack's lock, so it
// may encrypt and write to a UDP socket.
using PacketOutput = std::function<void(std::span<const std::uint8_t> packet)>;

struct InterfaceOptions {
  std::string address;                   // IPv4 address of the interface, dotted
  int prefix_length = 32;                // 0..32
  int mtu = kDefaultMtu;
  std::vector<std::string> dns_servers;  // recorded only: the stack resolves no names
  bool make_default = true;              // route every non-local destination through it
  std::size_t output_queue_limit = 4096; // packets waiting for the output callback
};

struct InterfaceCounters {
  std::uint64_t packets_out = 0;   // handed to the output callback
  std::uint64_t packets_in = 0;    // accepted by input() and given to the stack
  std::uint64_t dropped_out = 0;   // output queue full
  std::uint64_t dropped_in = 0;    // malformed, not for us, or refused by the stack
};

// Starts the stack once per process; later calls only report the first result.
Status start_stack();

// The error of a read or write whose deadline passed; is_timeout() also
// recognises a dial whose time ran out ("dial tcp ...: i/o timeout").
const Error& timeout_error();
bool is_timeout(const Error& error);

class Interface {
 public:
  // Creates and brings up an interface (starting the stack if needed).
  static Result<std::shared_ptr<Interface>> create(const InterfaceOptions& options, PacketOutput output);
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // Hands one received IP packet to the stack. Packets that are not IPv4,
  // are malformed or are not addressed to this interface are dropped (the
  // stack would otherwise forward them back out). Returns whether it was taken.
  bool input(std::span<const std::uint8_t> packet);

  const std::string& address() const;
  int mtu() const;
  const std::vector<std::string>& dns_servers() const;
  InterfaceCounters counters() const;

  // TCP on this interface. host_port is "a.b.c.d:port"; for listening the
  // host may be empty or 0.0.0.0 and the port 0 (any free port).
  Result<std::unique_ptr<Listener>> listen_tcp(std::string_view host_port);
  Result<std::unique_ptr<Conn>> dial_tcp(std::string_view host_port, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit Interface(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- pure helpers, no stack needed ----

struct Ipv4Endpoint {
  std::uint32_t address = 0;  // host byte order
  std::uint16_t port = 0;
};

// "a.b.c.d:port" (host may be empty when allow_any_host) into an endpoint.
Result<Ipv4Endpoint> parse_ipv4_endpoint(std::string_view host_port, bool allow_any_host = false);
// Dotted text of an address in host byte order.
std::string ipv4_text(std::uint32_t address);
std::string endpoint_text(const Ipv4Endpoint& endpoint);
// The destination of a well-formed IPv4 packet (host byte order), or nothing
// when the bytes are not one whole IPv4 packet.
std::optional<std::uint32_t> ipv4_destination(std::span<const std::uint8_t> packet);

}  // namespace mervo::netstack
