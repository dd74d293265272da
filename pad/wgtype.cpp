/*
 * Produces tunnel keys through OpenSSL. GenerateKey draws 32 random bytes and GeneratePrivateKey
 * clamps them. PublicKey derives the X25519 public half, and GenerateVPNKeys returns the private
 * key, its public key and an unclamped pre-shared key as Base64 texts.
 */
#include "pad/wgtype.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "platform/codec.h"
#include "platform/log.h"

namespace mervo::wgtype {

namespace {

std::string openssl_error_text() {
  // Takes the earliest queued library error for the text and clears the rest of the queue so that
  // later calls do not report it.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

Key Key::PublicKey() const {
  Key pub;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()));
  std::size_t len = pub.bytes.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.bytes.data(), &len) != 1 || len != KeyLen) {
    // Only an allocation failure inside the library gets here.
    ERR_clear_error();
    return Key{};
  }
  return pub;
}

std::string Key::String() const { return base64_encode(bytes); }

Result<Key> NewKey(std::span<const std::uint8_t> bytes) {
  // For example, 31 bytes gives the error "incorrect key size: 31".
  if (bytes.size() != KeyLen) return Error("incorrect key size: " + std::to_string(bytes.size()));
  Key key;
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  return key;
}

Result<Key> GenerateKey() {
  std::array<std::uint8_t, KeyLen> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return Error("failed to read random bytes: " + openssl_error_text());
  }
  return NewKey(random);
}

Result<Key> GeneratePrivateKey() {
  auto key = GenerateKey();
  if (!key) return key.error();
  // The usual X25519 clamping: the low three bits of the first byte are cleared, and the top bit
  // of the last byte is cleared while the bit below it is set.
  key->bytes[0] &= 248;
  key->bytes[31] &= 127;
  key->bytes[31] |= 64;
  return key;
}

Result<VPNKeys> GenerateVPNKeys() {
  auto priv = GeneratePrivateKey();
  if (!priv) {
    LOG_ERROR(priv.error().text());
    return priv.error();
  }
  auto psk = GenerateKey();
  if (!psk) {
    LOG_ERROR(psk.error().text());
    return psk.error();
  }
  return VPNKeys{priv->String(), priv->PublicKey().String(), psk->String()};
}

}  // namespace mervo::wgtype
