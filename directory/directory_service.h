// The directory's operations, free of sockets: a request's method, target and
// body in, a status and a JSON body out. The HTTP server only moves bytes.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "directory/address_pool.h"
#include "directory/gateway_control.h"
#include "directory/pad_store.h"

namespace mervo::directory {

inline constexpr std::string_view kBasePath = "/mervo-pad/";
inline constexpr std::size_t kMaxSearchResults = 50;

struct DirectorySettings {
  AddressPool pool;
  unsigned pad_port = 2000;
  std::string gateway_public_key;  // Base64; answered to every registration
  std::string endpoint_host;       // answered by "getvpn"
};

struct Reply {
  unsigned status = 200;
  std::string body;  // JSON
};

// Decodes %XX escapes of one path segment; nullopt for a broken escape.
std::optional<std::string> percent_decode(std::string_view text);

class DirectoryService {
 public:
  // `gateway` may be null: then registrations touch no gateway.
  DirectoryService(PadStore& store, DirectorySettings settings, PeerProvisioner* gateway);

  Reply handle(std::string_view method, std::string_view target, std::string_view body);

  Reply register_pad(std::string_view body);
  Reply find_pad(std::string_view padaddr);
  Reply search_pads(std::string_view query);
  Reply vpn_endpoint() const;

  // Adds every stored pad to the gateway again (it may have restarted).
  Status provision_all();

 private:
  std::optional<Reply> existing_registration(const RegistrationRequest& request);

  PadStore& store_;
  DirectorySettings settings_;
  PeerProvisioner* gateway_;
  std::mutex registration_mutex_;  // one registration at a time: choosing an address and storing it go together
};

}  // namespace mervo::directory
