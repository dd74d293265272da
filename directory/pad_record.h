// The directory's record of one registered pad and its wire forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/address_pool.h"
#include "platform/error.h"

namespace mervo::directory {

// What a pad sends to register: its address, alias and WireGuard keys.
struct RegistrationRequest {
  std::string padaddr;        // Base58 text of the 32-byte identity key
  std::string alias;          // 1 to 64 characters, no control characters
  std::string wg_pub_key;     // Base64 of the 32-byte tunnel public key
  std::string wg_shared_key;  // Base64 of the 32-byte pre-shared key (a secret: never logged)
};

struct PadRecord {
  std::string padaddr;
  std::string alias;
  std::string wg_pub_key;
  std::string wg_shared_key;
  Ipv4 vpnip = 0;
};

inline bool same_keys(const PadRecord& record, const RegistrationRequest& request) {
  return record.wg_pub_key == request.wg_pub_key && record.wg_shared_key == request.wg_shared_key;
}

// Bytes in, checked request or a reason out. The reason names the faulty key, never its value.
Result<RegistrationRequest> parse_registration_request(std::string_view body);

bool is_pad_address(std::string_view text);
bool is_wireguard_key(std::string_view text);
bool is_alias(std::string_view text);

// Lower-cases ASCII letters; other characters stay as they are.
std::string fold_case(std::string_view text);

// JSON answers. Keys are written in the order the pads and the page expect.
std::string registration_response_json(const PadRecord& record, std::string_view gateway_public_key);
std::string pad_json(const PadRecord& record, unsigned pad_port);
std::string search_answer_json(const std::vector<PadRecord>& found);
std::string vpn_endpoint_json(std::string_view endpoint_host);
std::string error_json(std::string_view message);

}  // namespace mervo::directory
