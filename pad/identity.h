// The pad's identity: an Ed25519 key pair whose Base58 public key is the
// pad's address, kept on disk only sealed under a key made from the password.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pad/state.h"
#include "platform/codec.h"
#include "platform/error.h"

namespace mervo {

// What a new pad stores: the sealed private key (Base58) and the pad address (Base58 public key).
struct GeneratedKeys {
  std::string PrivateKey;
  std::string NodeAddress;
};

// Makes a new identity sealed under SHA-256 of the password's bytes, exactly as given.
Result<GeneratedKeys> GenerateKeys(std::string_view password);

// Seals with AES-256-GCM: 12-byte random nonce, ciphertext, 16-byte tag.
// Throws std::runtime_error when the cipher cannot be set up or the random source fails.
Bytes encrypt_SKEY(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key);

// Opens what encrypt_SKEY sealed: Priv is the 64 opened bytes, Pub a copy of their last 32.
Result<AuthKeys> decrypt_SKEY(std::span<const std::uint8_t> encryptedText, std::span<const std::uint8_t> key);

// Unlocks the sealed key text with the password and puts the result into
// state.mykeys as one unit; on failure mykeys is left empty.
Status load_keys(PadState& state, std::string_view key_data, std::string_view password);

}  // namespace mervo
