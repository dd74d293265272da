// Tunnel keys: X25519 key pairs and pre-shared keys of 32 bytes, and their
// 44-character Base64 text form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/error.h"

namespace mervo::wgtype {

inline constexpr std::size_t KeyLen = 32;

struct Key {
  std::array<std::uint8_t, KeyLen> bytes{};

  // The X25519 public key of this key taken as a private key (scalar times the base point 9).
  Key PublicKey() const;
  // Standard Base64 with padding: always 44 characters, the last one "=".
  std::string String() const;

  friend bool operator==(const Key&, const Key&) = default;
};

// 32 bytes from the system's cryptographic random source.
Result<Key> GenerateKey();
// A random key clamped for use as an X25519 private key.
Result<Key> GeneratePrivateKey();
// The bytes as a Key; an error naming the length when it is not 32.
Result<Key> NewKey(std::span<const std::uint8_t> bytes);

// The three texts a new pad needs: the tunnel private key, its public key and
// a pre-shared key (not clamped).
struct VPNKeys {
  std::string PrivateKey;
  std::string PublicKey;
  std::string PresharedKey;
};
Result<VPNKeys> GenerateVPNKeys();

}  // namespace mervo::wgtype
