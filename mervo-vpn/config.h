// The tunnel settings as the program stores them (Config, Base64 keys) and
// their decoded form (config), which the device layer reads through seven
// accessors.
#pragma once

#include <string>
#include <string_view>

#include "mervo-vpn/internal/wireguard/config.h"
#include "platform/codec.h"
#include "platform/error.h"

namespace mervo::vpn {

// The tunnel settings in text form; keys in Base64.
struct Config {
  std::string PrivateKey;
  std::string Address;              // tunnel address with prefix length, "100.64.1.2/32"
  std::string PublicKey;            // the gateway's
  std::string PresharedKey;         // may be empty
  std::string AllowedIP;            // "100.64.0.0/10"
  std::string Endpoint;             // "host:port", the host may be a name
  std::string PersistentKeepalive;  // seconds, as text
};

// The decoded settings.
class config final : public wireguard::Config {
 public:
  config() = default;
  config(Bytes private_key, std::string address, Bytes public_key, Bytes preshared_key, std::string allowed_ip,
         std::string endpoint, std::string persistent_keepalive);
  ~config() override;
  config(const config&) = default;
  config& operator=(const config&) = default;
  config(config&&) = default;
  config& operator=(config&&) = default;

  std::string PrivateKey() const override;
  std::string PublicKey() const override;
  std::string PreSharedKey() const override;
  std::string Endpoint() const override;
  std::string Address() const override;
  std::string AllowedIPs() const override;
  std::string PersistentKeepalive() const override;

 private:
  Bytes privateKey;
  std::string address;
  Bytes publicKey;
  Bytes presharedKey;
  std::string allowedIP;
  std::string endpoint;
  std::string persistentKeepalive;
};

// Decodes PrivateKey, PublicKey and PresharedKey (standard Base64 with
// padding, empty text gives no bytes); the first that fails gives its error.
Result<config> NewConfig(const Config& conf);

// The endpoint with its host resolved to an address ("203.0.113.5:13231");
// unchanged when the host is already an address; empty text when it does not
// split into host and port or the name does not resolve.
std::string EndpointConv(std::string_view endpoint);

}  // namespace mervo::vpn
