// Creating a new pad: identity and tunnel keys, registration with the
// directory service, the configuration file and the pad's own contact file.
#pragma once

#include <string>

#include "pad/state.h"
#include "platform/error.h"

namespace mervo {

struct RegistrationForm {
  std::string Username;  // "alias"
  std::string Password;  // "key"
  std::string VPN_IP;    // "vpn_ip", accepted and not used
  std::string VPN_PORT;  // "vpn_port"
};

struct RegistrationRequest {
  std::string NodeAddress;      // "padaddr"
  std::string Username;         // "alias"
  std::string VPNPublicKey;     // "wg_pub_key"
  std::string VPNPresharedKey;  // "wg_shared_key"
};

struct RegistrationResponse {
  std::string VPNAddress;          // "vpnip"
  std::string VPNServerPublicKey;  // "wg_server_pub_key"
};

inline constexpr std::chrono::seconds kRegistrationTimeout{1};
inline constexpr const char* kTunnelEndpointPort = "13231";

std::string encode_registration_request(const RegistrationRequest& r);
Result<RegistrationResponse> RequestRegistration(PadState& state, const RegistrationRequest& r);

// The tunnel endpoint host named by the directory ("server"). The caller ends
// the process on failure.
Result<std::string> getVpnEndpoint(std::string_view url);

Status NewConfig(PadState& state, const RegistrationForm& c);
// Asks for the form on the console (the password without echo) and runs NewConfig.
void NewConfigFromCLI(PadState& state);

}  // namespace mervo
