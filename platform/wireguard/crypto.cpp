/*
 * Wraps OpenSSL 3's EVP interfaces and libsodium into the fixed-size primitives that the handshake
 * and transport code call. The MAC algorithm handles are fetched once, on first use, by a
 * function-local static; building that static also initialises libsodium, so the XChaCha20
 * functions call algorithms() only for that side effect. Failures of the libraries themselves
 * throw std::runtime_error, while authentication failures and unusable peer keys return false or
 * an empty optional. PacketCipher keys one cipher context at construction and changes only the
 * nonce per packet; the one-shot aead_* functions build a fresh context on every call.
 */
#include "platform/wireguard/crypto.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

namespace mervo::wg {
namespace {

// A failure of the library itself (allocation, missing algorithm): nothing an
// outside peer can cause, so it is not part of any error path.
[[noreturn]] void library_failure(const char* what) { throw std::runtime_error(std::string("crypto library: ") + what); }

// OpenSSL's EVP calls return 1 on success, and any other value is treated as a library failure.
void check(int ok, const char* what) {
  if (ok != 1) library_failure(what);
}

struct MacAlgorithms {
  EVP_MAC* blake2s_mac = nullptr;
  EVP_MAC* hmac = nullptr;
  MacAlgorithms() {
    blake2s_mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (blake2s_mac == nullptr || hmac == nullptr) library_failure("BLAKE2s MAC or HMAC missing");
    if (sodium_init() < 0) library_failure("libsodium initialisation");
  }
};

const MacAlgorithms& algorithms() {
  static const MacAlgorithms instance;
  return instance;
}

// A new context is made for every call and freed by the unique_ptr. The check on written ensures
// the whole output array was filled.
template <class Out>
void run_mac(EVP_MAC* algorithm, ByteView key, ByteView data, OSSL_PARAM* params, Out& out) {
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(algorithm), EVP_MAC_CTX_free);
  if (!ctx) library_failure("MAC context");
  check(EVP_MAC_init(ctx.get(), key.data(), key.size(), params), "MAC init");
  if (!data.empty()) check(EVP_MAC_update(ctx.get(), data.data(), data.size()), "MAC update");
  std::size_t written = 0;
  check(EVP_MAC_final(ctx.get(), out.data(), &written, out.size()), "MAC final");
  if (written != out.size()) library_failure("MAC length");
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Wraps the raw 32-byte private key as an X25519 key object, owned by the returned pointer.
PkeyPtr private_pkey(const Key& private_key) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()),
              EVP_PKEY_free);
  if (!key) library_failure("X25519 private key");
  return key;
}

// The first four bytes are zero and the counter follows little-endian: counter 0x0102 gives nonce
// bytes 4 and 5 equal to 0x02 and 0x01, with the rest zero.
void nonce_of(std::uint64_t counter, std::uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

}  // namespace

void wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

bool equal_ct(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Hash hash(std::initializer_list<ByteView> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) library_failure("digest context");
  check(EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr), "BLAKE2s init");
  for (ByteView part : parts) {
    if (!part.empty()) check(EVP_DigestUpdate(ctx.get(), part.data(), part.size()), "BLAKE2s update");
  }
  Hash out{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(ctx.get(), out.data(), &length), "BLAKE2s final");
  return out;
}

Mac mac(ByteView key, ByteView data) {
  std::size_t size = kMacLen;
  // Asks for a 16-byte output from the BLAKE2s MAC, which otherwise defaults to a longer digest.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  Mac out{};
  run_mac(algorithms().blake2s_mac, key, data, params, out);
  return out;
}

Hash hmac(ByteView key, ByteView data) {
  char digest[] = "BLAKE2S-256";
  // A size of 0 lets OpenSSL take the digest name's length from the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  Hash out{};
  run_mac(algorithms().hmac, key, data, params, out);
  return out;
}

// The first output is HMAC(secret, 0x01); each later output i is HMAC(secret, previous output ||
// i+1), so chain grows from 1 byte to 33. The intermediate secret and chain are wiped before
// returning.
void kdf(ByteView key, ByteView input, std::span<Hash> outputs) {
  Hash secret = hmac(key, input);
  std::array<std::uint8_t, kHashLen + 1> chain{};
  std::size_t previous_length = 0;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    chain[previous_length] = static_cast<std::uint8_t>(i + 1);
    outputs[i] = hmac(secret, ByteView(chain.data(), previous_length + 1));
    std::memcpy(chain.data(), outputs[i].data(), kHashLen);
    previous_length = kHashLen;
  }
  wipe(secret);
  wipe(chain);
}

// The IV is left null here; seal and open set the nonce for each packet on the same context.
PacketCipher::PacketCipher(const Key& key, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
  if (ctx_ == nullptr) library_failure("cipher context");
  check(EVP_CipherInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, encrypt ? 1 : 0),
        "ChaCha20-Poly1305 init");
}

PacketCipher::~PacketCipher() { EVP_CIPHER_CTX_free(ctx_); }

// Ciphertext is the same length as the plaintext, and the 16-byte tag is written right after it,
// so out needs plain.size() + kTagLen bytes. The device passes the same buffer as input and output
// to encrypt in place.
void PacketCipher::seal(std::uint64_t counter, ByteView plain, std::uint8_t* out) {
  std::uint8_t nonce[12];
  nonce_of(counter, nonce);
  check(EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1), "seal nonce");
  int length = 0;
  if (!plain.empty()) {
    check(EVP_CipherUpdate(ctx_, out, &length, plain.data(), static_cast<int>(plain.size())), "seal");
  }
  int tail = 0;
  // ChaCha20-Poly1305 emits no further bytes here, but the call completes the tag computation, so
  // it must come before the tag is read.
  check(EVP_CipherFinal_ex(ctx_, out + length, &tail), "seal final");
  check(EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagLen, out + plain.size()), "seal tag");
}

// Plaintext is written to out before the tag is checked, so on a tag mismatch the written bytes
// are wiped before returning false.
bool PacketCipher::open(std::uint64_t counter, ByteView sealed, std::uint8_t* out) {
  if (sealed.size() < kTagLen) return false;
  const std::size_t plain_length = sealed.size() - kTagLen;
  std::uint8_t nonce[12];
  nonce_of(counter, nonce);
  check(EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0), "open nonce");
  int length = 0;
  if (plain_length > 0) {
    check(EVP_CipherUpdate(ctx_, out, &length, sealed.data(), static_cast<int>(plain_length)), "open");
  }
  std::uint8_t tag[kTagLen];
  std::memcpy(tag, sealed.data() + plain_length, kTagLen);
  // The expected tag must be set before the final call, which is where verification happens.
  check(EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag), "open tag");
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx_, out + length, &tail) != 1) {
    if (plain_length > 0) wipe(out, plain_length);
    return false;
  }
  return true;
}

namespace {

// One-shot AEAD with the additional data (which the transport never uses).
bool aead_run(const Key& key, std::uint64_t counter, ByteView input, ByteView aad, std::uint8_t* out, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) library_failure("cipher context");
  std::uint8_t nonce[12];
  nonce_of(counter, nonce);
  check(EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce, encrypt ? 1 : 0),
        "AEAD init");
  int length = 0;
  if (!aad.empty()) {
    // Additional data goes in with a null output buffer, so it is authenticated but not encrypted.
    check(EVP_CipherUpdate(ctx.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())), "AEAD aad");
  }
  // For decryption this subtraction relies on aead_open having already refused inputs shorter than
  // the tag.
  const std::size_t body = encrypt ? input.size() : input.size() - kTagLen;
  length = 0;
  if (body > 0) check(EVP_CipherUpdate(ctx.get(), out, &length, input.data(), static_cast<int>(body)), "AEAD");
  if (!encrypt) {
    std::uint8_t tag[kTagLen];
    std::memcpy(tag, input.data() + body, kTagLen);
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagLen, tag), "AEAD set tag");
  }
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), out + length, &tail) != 1) {
    if (body > 0) wipe(out, body);
    return false;
  }
  if (encrypt) check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagLen, out + body), "AEAD get tag");
  return true;
}

}  // namespace

void aead_seal(const Key& key, std::uint64_t counter, ByteView plain, ByteView aad, std::uint8_t* out) {
  aead_run(key, counter, plain, aad, out, true);
}

bool aead_open(const Key& key, std::uint64_t counter, ByteView sealed, ByteView aad, std::uint8_t* out) {
  if (sealed.size() < kTagLen) return false;
  return aead_run(key, counter, sealed, aad, out, false);
}

void xaead_seal(const Key& key, ByteView nonce, ByteView plain, ByteView aad, std::uint8_t* out) {
  // Called only to make sure sodium_init has run before libsodium is used.
  algorithms();
  if (nonce.size() != kXNonceLen) library_failure("XChaCha20 nonce length");
  unsigned long long written = 0;
  // libsodium writes the ciphertext followed by the 16-byte tag, so out needs plain.size() +
  // kTagLen bytes.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &written, plain.data(), plain.size(), aad.data(), aad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool xaead_open(const Key& key, ByteView nonce, ByteView sealed, ByteView aad, std::uint8_t* out) {
  algorithms();
  if (nonce.size() != kXNonceLen || sealed.size() < kTagLen) return false;
  unsigned long long written = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &written, nullptr, sealed.data(), sealed.size(),
                                                    aad.data(), aad.size(), nonce.data(), key.data()) == 0;
}

Key public_key_of(const Key& private_key) {
  PkeyPtr key = private_pkey(private_key);
  Key out{};
  std::size_t length = out.size();
  check(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length), "X25519 public key");
  return out;
}

// The peer's public key can come from outside, so failures while importing it or deriving the
// secret return nothing instead of throwing. Only a missing context counts as a library failure.
std::optional<Key> dh(const Key& private_key, const Key& public_key) {
  PkeyPtr mine = private_pkey(private_key);
  PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()),
                 EVP_PKEY_free);
  if (!theirs) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
  if (!ctx) library_failure("X25519 context");
  Key out{};
  std::size_t length = out.size();
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace mervo::wg
