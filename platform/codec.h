// Text codecs: Base58 (Bitcoin alphabet), standard Base64 with padding, lower-case hex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mervo {

using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string to_text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Base58 with the Bitcoin alphabet; each leading zero byte becomes one '1'.
std::string base58_encode(std::span<const std::uint8_t> bytes);
// Text holding any character outside the alphabet decodes to nothing (nullopt).
std::optional<Bytes> base58_decode(std::string_view text);
bool is_base58(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view text) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// Standard Base64 with padding; nullopt on any fault. Empty text gives no bytes.
std::optional<Bytes> base64_decode(std::string_view text);

std::string hex_encode(std::span<const std::uint8_t> bytes);

}  // namespace mervo
