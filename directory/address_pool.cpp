/*
 * Parses dotted-quad IPv4 text and "A.B.C.D/N" pool text into host-order integers, and formats
 * them back into text. Each octet and the prefix length go through the same strict number reader.
 * AddressPool::parse then checks that the prefix length is in range and that the network has no
 * host bits set before it hands out a pool.
 */
#include "directory/address_pool.h"

#include <charconv>

namespace mervo::directory {

namespace {

// Accepts one to three decimal digits with no leading zero and no value above max. "0" passes,
// while "", "00", "012" and, with max 255, "256" all give nullopt.
std::optional<unsigned> parse_small_number(std::string_view text, unsigned max) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 address = 0;
  for (int part = 0; part < 4; ++part) {
    auto dot = text.find('.');
    // Parts 0 to 2 must end at a dot and part 3 must not. So "1.2.3" fails at part 2, which finds
    // no dot, and "1.2.3.4.5" fails at part 3, which finds one.
    if ((part < 3) == (dot == std::string_view::npos)) return std::nullopt;
    auto octet = parse_small_number(text.substr(0, dot), 255);
    if (!octet) return std::nullopt;
    address = (address << 8) | *octet;
    text = part < 3 ? text.substr(dot + 1) : std::string_view{};
  }
  return address;
}

std::string ipv4_text(Ipv4 address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

Result<AddressPool> AddressPool::parse(std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return Error("address pool needs a prefix length (A.B.C.D/N): " + std::string(cidr));
  auto network = parse_ipv4(cidr.substr(0, slash));
  auto length = parse_small_number(cidr.substr(slash + 1), 32);
  if (!network || !length) return Error("not an IPv4 network: " + std::string(cidr));
  // At least /30: network, gateway, one pad and the broadcast address.
  if (*length < 8 || *length > 30) return Error("address pool prefix length must be 8 to 30: " + std::string(cidr));
  AddressPool pool(*network, static_cast<int>(*length));
  if ((*network & pool.host_mask()) != 0) return Error("address pool has host bits set: " + std::string(cidr));
  return pool;
}

std::string AddressPool::text() const { return ipv4_text(network_) + "/" + std::to_string(prefix_length_); }

}  // namespace mervo::directory
