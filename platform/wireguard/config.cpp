// Parsing of the device configuration text (key=value lines).
#include <charconv>

#include "platform/wireguard/wireguard.h"

namespace mervo::wg {
namespace {

// Only lower-case digits are accepted, so upper-case hex makes the whole key invalid, matching the
// error text in key_value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Result<Key> key_value(std::string_view key, std::string_view value) {
  auto parsed = key_from_hex(value);
  // The value is never echoed: it may be a private key.
  if (!parsed) return Error(std::string(key) + ": not a key of 64 lower-case hex digits");
  return *parsed;
}

// Requires the whole value to be a decimal number: "25" gives 25, while "25s" fails because
// from_chars stops before the 's', and "70000" fails the range check.
Result<std::uint16_t> seconds_value(std::string_view value) {
  unsigned seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds > 65535) {
    return Error("persistent_keepalive_interval: not a number of seconds from 0 to 65535");
  }
  return static_cast<std::uint16_t>(seconds);
}

// A public_key line opens a new peer, and every later peer-level key applies to the most recently
// opened one. Any such key seen before the first public_key is an error.
Status apply_line(DeviceConfig& config, std::string_view key, std::string_view value) {
  if (key == "private_key") {
    auto k = key_value(key, value);
    if (!k.ok()) return k.error();
    config.private_key = *k;
    return {};
  }
  if (key == "public_key") {
    auto k = key_value(key, value);
    if (!k.ok()) return k.error();
    config.peers.push_back(PeerConfig{*k});
    return {};
  }
  const bool peer_key = key == "preshared_key" || key == "endpoint" || key == "allowed_ip" ||
                        key == "persistent_keepalive_interval";
  if (!peer_key) return Error("unknown configuration key: " + std::string(key));
  if (config.peers.empty()) return Error(std::string(key) + ": comes before any public_key");
  PeerConfig& peer = config.peers.back();
  if (key == "preshared_key") {
    auto k = key_value(key, value);
    if (!k.ok()) return k.error();
    peer.preshared_key = *k;
  } else if (key == "endpoint") {
    auto e = Endpoint::parse(value);
    if (!e.ok()) return e.error();
    peer.endpoint = *e;
  } else if (key == "allowed_ip") {
    auto p = IpPrefix::parse(value);
    if (!p.ok()) return p.error();
    peer.allowed_ips.push_back(*p);
  } else {
    auto s = seconds_value(value);
    if (!s.ok()) return s.error();
    peer.persistent_keepalive = *s;
  }
  return {};
}

}  // namespace

// Each byte comes from two characters, high nibble first: "0a" gives 0x0a. The length check means
// exactly 2 * kKeyLen characters are needed.
std::optional<Key> key_from_hex(std::string_view text) {
  if (text.size() != 2 * kKeyLen) return std::nullopt;
  Key key{};
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

Result<DeviceConfig> parse_config_text(std::string_view text) {
  DeviceConfig config;
  // Blank lines are counted too, so the number in an error matches the line's position in the
  // text.
  int number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // When there is no newline the final piece is the whole remaining text, and text becomes
    // empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Strips a Windows line ending, so a line holding only "\r" is skipped as blank.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // The split is made at the first '=', so the value keeps any later '=' characters.
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      // The line itself is not echoed: it may hold a key.
      return Error("configuration line " + std::to_string(number) + " has no '='");
    }
    if (auto s = apply_line(config, line.substr(0, equals), line.substr(equals + 1)); !s.ok()) return s.error();
  }
  return config;
}

}  // namespace mervo::wg
