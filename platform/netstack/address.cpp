// Address text and IPv4 header checks; pure functions without the stack.
#include <charconv>

#include "platform/netstack/netstack.h"

namespace mervo::netstack {

namespace {

std::optional<std::uint32_t> parse_dotted(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 3) return std::nullopt;
    if (digits > 1 && text[0] == '0') return std::nullopt;  // no octal-looking parts
    unsigned value = 0;
    // The run holds only one to three digits, so the conversion cannot fail; values 256 to 999 are
    // rejected on the next line.
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

}  // namespace

Result<Ipv4Endpoint> parse_ipv4_endpoint(std::string_view host_port, bool allow_any_host) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return Error("address " + std::string(host_port) + ": missing port");
  const auto host = host_port.substr(0, colon);
  const auto port_text = host_port.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Error("address " + std::string(host_port) + ": invalid port");
  }
  Ipv4Endpoint endpoint;
  endpoint.port = static_cast<std::uint16_t>(port);
  if (host.empty() && allow_any_host) return endpoint;
  const auto address = parse_dotted(host);
  if (!address) return Error("address " + std::string(host_port) + ": not an IPv4 address");
  endpoint.address = *address;
  return endpoint;
}

std::string ipv4_text(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

std::string endpoint_text(const Ipv4Endpoint& endpoint) {
  return ipv4_text(endpoint.address) + ":" + std::to_string(endpoint.port);
}

std::optional<std::uint32_t> ipv4_destination(std::span<const std::uint8_t> packet) {
  // Requires version nibble 4 and a header length (low nibble times 4) of at least 20. The
  // total-length field must cover the header and fit within the given bytes, so trailing padding
  // is accepted. With first byte 0x45 the header is 20 bytes, and the destination is read from
  // bytes 16 to 19.
  if (packet.size() < 20) return std::nullopt;
  if ((packet[0] >> 4) != 4) return std::nullopt;
  const std::size_t header_length = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  const std::size_t total_length = (static_cast<std::size_t>(packet[2]) << 8) | packet[3];
  if (header_length < 20 || total_length < header_length || total_length > packet.size()) return std::nullopt;
  return (std::uint32_t{packet[16]} << 24) | (std::uint32_t{packet[17]} << 16) | (std::uint32_t{packet[18]} << 8) |
         std::uint32_t{packet[19]};
}

}  // namespace mervo::netstack
