// Feeds arbitrary bytes to the decoding of a peer's PEM X25519 public key, as
// a KEY_INIT or KEY_REPLY could carry them. A key that decodes must be 32
// bytes and survive an encode and a second decode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pad/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = mervo::decode_ecdh_pub(std::span<const std::uint8_t>(data, size));
  if (!key.ok()) return 0;
  if (key->size() != 32) std::abort();
  auto pem = mervo::encode_ecdh_pub(*key);
  if (!pem.ok() || pem->size() != 113) std::abort();
  auto back = mervo::decode_ecdh_pub(*pem);
  if (!back.ok() || *back != *key) std::abort();
  return 0;
}
