// The device layer's view of the tunnel settings: seven accessors, the
// configuration text written from them, and the endpoint check.
#pragma once

#include <regex>
#include <string>
#include <string_view>

namespace mervo::vpn::wireguard {

// What the device layer reads of the settings; keys in lower-case hex.
class Config {
 public:
  virtual ~Config() = default;
  virtual std::string PrivateKey() const = 0;
  virtual std::string PublicKey() const = 0;
  virtual std::string PreSharedKey() const = 0;  // empty when there is none
  virtual std::string Endpoint() const = 0;      // host already resolved to an address
  virtual std::string Address() const = 0;       // address with prefix length
  virtual std::string AllowedIPs() const = 0;
  virtual std::string PersistentKeepalive() const = 0;
};

// One or more labels of letters, digits or hyphens, each followed by a dot,
// then a final label of at least two letters.
const std::regex& vpnDomainRegex();

// "host:port" with a decimal port and a host that is a domain name or an IP address.
bool isValidVpnEndpoint(std::string_view endpoint);

// The device configuration text: the own private key, then the gateway as
// the one peer. Holds keys: never log it.
std::string ToWGConfigString(const Config& conf);

}  // namespace mervo::vpn::wireguard
