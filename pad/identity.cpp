/*
 * Creates and unlocks the pad's Ed25519 identity. GenerateKeys makes a fresh pair, seals the
 * 64-byte private key (seed then public key) with AES-GCM under the SHA-256 of the password and
 * returns both halves as Base58 text. load_keys reverses this and installs the result into
 * state.mykeys under its lock, wiping the identity it replaces; a failed unlock installs empty
 * keys, so sign then reports that no identity is unlocked. Password keys and private key bytes are
 * cleansed as soon as they are no longer needed.
 */
#include "pad/identity.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "pad/crypto.h"
#include "platform/log.h"

namespace mervo {

namespace {

constexpr std::size_t kEd25519PrivLen = 64;
constexpr std::size_t kEd25519PubLen = 32;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The 32-byte digest is the AES key, so the sealing is AES-256-GCM.
Digest password_key(std::string_view password) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
}

// Wipes a secret held in a byte string before it is dropped.
void wipe(Bytes& secret) {
  // clear alone would leave the bytes in memory, so they are overwritten first.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// A fresh Ed25519 pair as 64-byte private key (seed then public key) and 32-byte public key.
Result<AuthKeys> generate_ed25519() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  AuthKeys keys{Bytes(kEd25519PrivLen), Bytes(kEd25519PubLen)};
  std::size_t seed_len = 32;
  std::size_t pub_len = kEd25519PubLen;
  // The raw private key is the 32-byte seed, written into the first half of Priv.
  if (!key || EVP_PKEY_get_raw_private_key(key.get(), keys.Priv.data(), &seed_len) != 1 || seed_len != 32 ||
      EVP_PKEY_get_raw_public_key(key.get(), keys.Pub.data(), &pub_len) != 1 || pub_len != kEd25519PubLen) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "Ed25519 key generation failed";
    if (code) ERR_error_string_n(code, text, sizeof text);
    // Priv may already hold part of a seed.
    wipe(keys.Priv);
    return Error(text);
  }
  // The public key fills the second half, giving the seed-then-public layout that sign and
  // decrypt_SKEY expect.
  std::copy(keys.Pub.begin(), keys.Pub.end(), keys.Priv.begin() + 32);
  return keys;
}

// Swaps the unlocked identity as one unit, wiping the one it replaces.
void replace_keys(PadState& state, AuthKeys keys) {
  // Done under mykeys' lock, so a concurrent sign sees either the old keys or the new ones, never
  // a mix.
  state.mykeys.with([&](AuthKeys& current) {
    wipe(current.Priv);
    current = std::move(keys);
  });
}

}  // namespace

Bytes encrypt_SKEY(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key) { return seal_gcm(plaintext, key); }

Result<AuthKeys> decrypt_SKEY(std::span<const std::uint8_t> encryptedText, std::span<const std::uint8_t> key) {
  auto opened = open_gcm(encryptedText, key);
  if (!opened) return opened.error();
  if (opened->size() != kEd25519PrivLen) {
    std::size_t size = opened->size();
    wipe(*opened);
    return Error("unlocked private key has " + std::to_string(size) + " bytes, want 64");
  }
  AuthKeys keys;
  // Pub is taken from the second half as stored, not recomputed from the seed.
  keys.Pub.assign(opened->begin() + 32, opened->end());
  keys.Priv = std::move(*opened);
  return keys;
}

Result<GeneratedKeys> GenerateKeys(std::string_view password) {
  auto keys = generate_ed25519();
  if (!keys) {
    LOG_ERROR(keys.error().text());
    return keys.error();
  }
  Digest pkey = password_key(password);
  Bytes sealed = encrypt_SKEY(keys->Priv, pkey);
  OPENSSL_cleanse(pkey.data(), pkey.size());
  wipe(keys->Priv);
  return GeneratedKeys{base58_encode(sealed), base58_encode(keys->Pub)};
}

Status load_keys(PadState& state, std::string_view key_data, std::string_view password) {
  // Text that is not Base58 decodes to nothing, which open_gcm refuses as shorter than its nonce.
  Bytes sealed = base58_decode(key_data).value_or(Bytes{});  // not Base58: nothing to open
  Digest pkey = password_key(password);
  auto keys = decrypt_SKEY(sealed, pkey);
  OPENSSL_cleanse(pkey.data(), pkey.size());
  if (!keys) {
    // A failed unlock also drops any identity unlocked before.
    replace_keys(state, AuthKeys{});
    LOG_DEBUGF("error key decode: %v", keys.error());
    return keys.error();
  }
  replace_keys(state, std::move(*keys));
  return {};
}

}  // namespace mervo
