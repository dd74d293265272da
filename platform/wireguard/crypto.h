// The cryptographic primitives of WireGuard's Noise handshake and transport,
// on OpenSSL 3 (BLAKE2s, HMAC-BLAKE2s, keyed BLAKE2s-128, ChaCha20-Poly1305,
// X25519) and libsodium (XChaCha20-Poly1305 for cookie replies).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include <openssl/types.h>

namespace mervo::wg {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kHashLen = 32;
inline constexpr std::size_t kMacLen = 16;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kXNonceLen = 24;

using Key = std::array<std::uint8_t, kKeyLen>;
using Hash = std::array<std::uint8_t, kHashLen>;
using Mac = std::array<std::uint8_t, kMacLen>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites memory in a way the optimiser keeps.
void wipe(void* data, std::size_t size);
template <class T, std::size_t N>
void wipe(std::array<T, N>& a) { wipe(a.data(), sizeof(T) * N); }

// Constant-time equality of two equal-length byte ranges.
bool equal_ct(ByteView a, ByteView b);

// HASH(parts...) = BLAKE2s-256 over the concatenation of the parts.
Hash hash(std::initializer_list<ByteView> parts);
// MAC(key, data) = keyed BLAKE2s with a 16-byte output.
Mac mac(ByteView key, ByteView data);
// HMAC(key, data) with BLAKE2s-256.
Hash hmac(ByteView key, ByteView data);
// KDF_n(key, input): n 32-byte outputs chained through HMAC.
void kdf(ByteView key, ByteView input, std::span<Hash> outputs);

// AEAD with ChaCha20-Poly1305; the 96-bit nonce is 32 zero bits and the
// little-endian 64-bit counter. `out` must hold plain.size() + 16 bytes.
void aead_seal(const Key& key, std::uint64_t counter, ByteView plain, ByteView aad, std::uint8_t* out);
// `out` must hold sealed.size() - 16 bytes; false when the tag does not verify.
bool aead_open(const Key& key, std::uint64_t counter, ByteView sealed, ByteView aad, std::uint8_t* out);

// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
void xaead_seal(const Key& key, ByteView nonce, ByteView plain, ByteView aad, std::uint8_t* out);
bool xaead_open(const Key& key, ByteView nonce, ByteView sealed, ByteView aad, std::uint8_t* out);

// X25519. The private key is clamped by the primitive itself.
Key public_key_of(const Key& private_key);
// Nothing when the exchange fails (for instance a low-order peer key).
std::optional<Key> dh(const Key& private_key, const Key& public_key);

// A ChaCha20-Poly1305 context keyed once, for the many packets of one
// transport key. Not shareable between threads without a lock.
class PacketCipher {
 public:
  PacketCipher(const Key& key, bool encrypt);
  ~PacketCipher();
  PacketCipher(const PacketCipher&) = delete;
  PacketCipher& operator=(const PacketCipher&) = delete;

  void seal(std::uint64_t counter, ByteView plain, std::uint8_t* out);
  bool open(std::uint64_t counter, ByteView sealed, std::uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace mervo::wg
