// IPv4 address pool from which the directory hands out tunnel addresses.
//
// Rule: the network address and the first host (the gateway, e.g. 100.64.0.1)
// are never given to a pad, nor is the last address of the block (broadcast).
// So 100.64.0.0/10 gives 100.64.0.2 … 100.127.255.254, and 127.0.10.0/24
// gives 127.0.10.2 … 127.0.10.254.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace mervo::directory {

using Ipv4 = std::uint32_t;  // host byte order

std::optional<Ipv4> parse_ipv4(std::string_view text);  // dotted quad only, no leading zeros
std::string ipv4_text(Ipv4 address);

class AddressPool {
 public:
  // "A.B.C.D/N" with N from 8 to 30 and no host bits set.
  static Result<AddressPool> parse(std::string_view cidr);

  Ipv4 network() const { return network_; }
  int prefix_length() const { return prefix_length_; }
  Ipv4 gateway() const { return network_ + 1; }
  Ipv4 first() const { return network_ + 2; }
  Ipv4 last() const { return broadcast() - 1; }
  bool assignable(Ipv4 address) const { return address >= first() && address <= last(); }
  std::uint64_t capacity() const { return std::uint64_t{last()} - first() + 1; }
  std::string text() const;

 private:
  AddressPool(Ipv4 network, int prefix_length) : network_(network), prefix_length_(prefix_length) {}
  Ipv4 broadcast() const { return network_ | host_mask(); }
  Ipv4 host_mask() const { return prefix_length_ == 0 ? 0xffffffffu : (0xffffffffu >> prefix_length_); }

  Ipv4 network_;
  int prefix_length_;
};

}  // namespace mervo::directory
