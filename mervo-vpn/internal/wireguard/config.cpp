/*
 * Writes the device configuration text from the seven accessors and checks the endpoint's form
 * before a tunnel is built. isValidVpnEndpoint splits on every colon and requires a host and a
 * decimal port. It accepts a host that matches vpnDomainRegex or parses as an address.
 * ToWGConfigString emits one key=value line per setting, in a fixed order.
 */
#include "mervo-vpn/internal/wireguard/config.h"

#include <arpa/inet.h>

#include <charconv>
#include <vector>

#include "mervo-vpn/logger.h"

namespace mervo::vpn::wireguard {

namespace {

// Every colon splits and empty parts are kept: "a:b:" gives "a", "b" and "".
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto colon = text.find(':');
    parts.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    text.remove_prefix(colon + 1);
  }
}

bool is_decimal_integer(std::string_view text) {
  // One sign is stripped first because from_chars rejects a leading '+', so "+51820" and "-1" both
  // pass; a number too large for long long fails.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool is_ip_address(std::string_view text) {
  const std::string host(text);
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

const std::regex& vpnDomainRegex() {
  static const std::regex pattern(R"(^([a-zA-Z0-9-]{1,63}\.)+[a-zA-Z]{2,}$)");
  return pattern;
}

bool isValidVpnEndpoint(std::string_view endpoint) {
  const auto parts = split_colons(endpoint);
  // Because every colon splits, an IPv6 host, bracketed or not, gives more than two parts and ends
  // here.
  if (parts.size() != 2) {
    logger().debug("wrong format: " + std::string(endpoint) + ". should be: domain:port");
    return false;
  }
  if (!is_decimal_integer(parts[1])) return false;
  const std::string host(parts[0]);
  if (std::regex_match(host, vpnDomainRegex())) return true;
  return is_ip_address(host);
}

std::string ToWGConfigString(const Config& conf) {
  std::string text;
  auto line = [&text](std::string_view key, const std::string& value) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
  };
  line("private_key", conf.PrivateKey());
  line("public_key", conf.PublicKey());
  // No address line is written; New passes the address to the stack interface instead.
  if (const auto preshared = conf.PreSharedKey(); !preshared.empty()) line("preshared_key", preshared);
  line("endpoint", conf.Endpoint());
  line("allowed_ip", conf.AllowedIPs());
  line("persistent_keepalive_interval", conf.PersistentKeepalive());
  return text;
}

}  // namespace mervo::vpn::wireguard
