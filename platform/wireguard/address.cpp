/*
 * Parses, prints and matches IPv4 and IPv6 addresses, endpoints and prefixes, and reads source,
 * destination and length from raw IP packet headers. IpAddress keeps a byte array plus a v6 flag;
 * IpPrefix clears the host bits when parsing so that contains() can compare bytes directly.
 */
#include "platform/wireguard/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace mervo::wg {
namespace {

// Rejects empty text, more than five characters, trailing non-digits and values above max: "65536"
// fails with max 65535.
std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace

// Copied to get the terminating NUL that inet_pton needs. IPv4 is tried first, and v6 is set only
// before the IPv6 attempt.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string z(text);
  IpAddress out;
  if (inet_pton(AF_INET, z.c_str(), out.bytes.data()) == 1) return out;
  out.v6 = true;
  if (inet_pton(AF_INET6, z.c_str(), out.bytes.data()) == 1) return out;
  return std::nullopt;
}

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

Result<Endpoint> Endpoint::parse(std::string_view text) {
  const Error bad("endpoint is not an address and port");
  std::string_view host;
  std::string_view port;
  // A bracketed host such as "[fe80::1]:51820" is cut at "]:". An unbracketed host that still
  // contains a colon, a bare IPv6 address, is refused so that its last group is not read as the
  // port. Port 0 is refused.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return bad;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad;
  }
  auto address = IpAddress::parse(host);
  auto number = parse_decimal(port, 65535);
  if (!address || !number || *number == 0) return bad;
  return Endpoint{*address, static_cast<std::uint16_t>(*number)};
}

std::string Endpoint::text() const {
  return ip.v6 ? "[" + ip.text() + "]:" + std::to_string(port) : ip.text() + ":" + std::to_string(port);
}

Result<IpPrefix> IpPrefix::parse(std::string_view text) {
  const Error bad("allowed_ip is not an address with a prefix length");
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return bad;
  auto address = IpAddress::parse(text.substr(0, slash));
  if (!address) return bad;
  auto bits = parse_decimal(text.substr(slash + 1), address->v6 ? 128 : 32);
  if (!bits) return bad;
  IpPrefix out{*address, static_cast<int>(*bits)};
  for (std::size_t i = 0; i < out.base.bytes.size(); ++i) {
    const int keep = std::clamp(out.bits - static_cast<int>(i) * 8, 0, 8);
    out.base.bytes[i] &= static_cast<std::uint8_t>(0xff00u >> keep);
  }
  return out;
}

bool IpPrefix::contains(const IpAddress& address) const {
  if (address.v6 != base.v6) return false;
  // Whole bytes are compared first, then the partial byte under its mask: /12 compares one byte,
  // then the top 4 bits of the second.
  const int whole = bits / 8;
  if (std::memcmp(address.bytes.data(), base.bytes.data(), whole) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff00u >> rest);
  return (address.bytes[whole] & mask) == base.bytes[whole];
}

std::string IpPrefix::text() const { return base.text() + "/" + std::to_string(bits); }

std::optional<InnerPacket> inspect_ip_packet(ByteView packet) {
  if (packet.empty()) return std::nullopt;
  InnerPacket out;
  const int version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return std::nullopt;
    // IHL counts 32-bit words, and the total length sits in bytes 2 to 3; a length beyond the
    // buffer or below the header is refused, while trailing bytes past it are allowed.
    const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    out.length = static_cast<std::size_t>(packet[2]) << 8 | packet[3];
    if (header < 20 || out.length < header || out.length > packet.size()) return std::nullopt;
    std::memcpy(out.source.bytes.data(), packet.data() + 12, 4);
    std::memcpy(out.destination.bytes.data(), packet.data() + 16, 4);
    return out;
  }
  if (version == 6) {
    if (packet.size() < 40) return std::nullopt;
    // The payload length excludes the fixed 40-byte header, so the header is added back.
    out.length = 40 + (static_cast<std::size_t>(packet[4]) << 8 | packet[5]);
    if (out.length > packet.size()) return std::nullopt;
    out.source.v6 = out.destination.v6 = true;
    std::memcpy(out.source.bytes.data(), packet.data() + 8, 16);
    std::memcpy(out.destination.bytes.data(), packet.data() + 24, 16);
    return out;
  }
  return std::nullopt;
}

}  // namespace mervo::wg
