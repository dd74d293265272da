// Addresses the engine deals in: UDP endpoints of peers, allowed-IP prefixes,
// and the addresses read from the header of an inner IP packet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/wireguard/crypto.h"

namespace mervo::wg {

// An IPv4 or IPv6 address; an IPv4 address uses the first four bytes.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  std::size_t size() const { return v6 ? 16 : 4; }
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// A peer's UDP address: "203.0.113.5:13231" or "[2001:db8::1]:13231".
struct Endpoint {
  IpAddress ip;
  std::uint16_t port = 0;

  static Result<Endpoint> parse(std::string_view text);
  std::string text() const;
  bool operator==(const Endpoint&) const = default;
};

// "100.64.0.0/10"; host bits beyond the prefix are cleared.
struct IpPrefix {
  IpAddress base;
  int bits = 0;

  static Result<IpPrefix> parse(std::string_view text);
  bool contains(const IpAddress& address) const;
  std::string text() const;
  bool operator==(const IpPrefix&) const = default;
};

// What the engine needs from an inner IP packet's header.
struct InnerPacket {
  IpAddress source;
  IpAddress destination;
  std::size_t length = 0;  // the length the header declares (padding excluded)
};

// Nothing when the bytes do not start with a sound IPv4 or IPv6 header whose
// declared length fits.
std::optional<InnerPacket> inspect_ip_packet(ByteView packet);

}  // namespace mervo::wg
