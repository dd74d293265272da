#include "pad/session_keys.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "pad/crypto.h"
#include "platform/log.h"

namespace mervo {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct X25519Pair {
  Bytes Priv;
  Bytes Pub;
};

// A fresh pair from the system's random source. Only a failing random source
// can stop this, and the process cannot go on safely without one.
X25519Pair generate_x25519() {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  X25519Pair pair{Bytes(kX25519KeyLen), Bytes(kX25519KeyLen)};
  std::size_t priv_len = pair.Priv.size();
  std::size_t pub_len = pair.Pub.size();
  if (!key || EVP_PKEY_get_raw_private_key(key.get(), pair.Priv.data(), &priv_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pair.Pub.data(), &pub_len) != 1 || priv_len != kX25519KeyLen ||
      pub_len != kX25519KeyLen) {
    ERR_clear_error();
    throw std::runtime_error("X25519 key generation failed");
  }
  return pair;
}

// SHA-256 of the X25519 shared secret. A peer key that yields the all-zero
// secret (a low-order point) is refused: such a secret must never become a key.
Result<Digest> agree(std::span<const std::uint8_t> priv, std::span<const std::uint8_t> peer_pub) {
  PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), peer_pub.size()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(own ? EVP_PKEY_CTX_new(own.get(), nullptr) : nullptr);
  std::array<std::uint8_t, kX25519KeyLen> secret{};
  std::size_t len = secret.size();
  bool ok = own && peer && ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
            EVP_PKEY_derive(ctx.get(), secret.data(), &len) == 1 && len == secret.size();
  ERR_clear_error();
  bool all_zero = std::all_of(secret.begin(), secret.end(), [](std::uint8_t b) { return b == 0; });
  if (!ok || all_zero) {
    OPENSSL_cleanse(secret.data(), secret.size());
    return Error("X25519 key agreement failed");
  }
  Digest key = sha256(secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return key;
}

// Stores a new own pair in the record; Key and Ttl are left alone.
void store_pair(Node& n, const X25519Pair& pair) {
  n.update_skey([&](SessionKeys& s) {
    if (!s.Priv.empty()) OPENSSL_cleanse(s.Priv.data(), s.Priv.size());
    s.Priv = pair.Priv;
    s.Pub = pair.Pub;
  });
}

void store_key(Node& n, Digest& key) {
  auto ttl = std::chrono::steady_clock::now() + kSessionKeyLifetime;
  n.update_skey([&](SessionKeys& s) {
    std::copy(key.begin(), key.end(), s.Key.begin());
    s.Ttl = ttl;
  });
  OPENSSL_cleanse(key.data(), key.size());
}

// Completes an exchange with the peer's PEM key: decode, agree, store Key and Ttl.
Status complete_exchange(Node& n, X25519Pair& own, std::span<const std::uint8_t> peer_pem) {
  auto peer_pub = decode_ecdh_pub(peer_pem);
  Status result;
  if (!peer_pub) {
    result = peer_pub.error();
  } else if (auto key = agree(own.Priv, *peer_pub); !key) {
    result = key.error();
  } else {
    store_key(n, *key);
  }
  OPENSSL_cleanse(own.Priv.data(), own.Priv.size());
  return result;
}

}  // namespace

bool key_exist(const Node& n, std::chrono::steady_clock::time_point now) {
  auto ttl = n.skey().Ttl;
  if (ttl == std::chrono::steady_clock::time_point{}) return false;  // never agreed
  return !(ttl < now);
}

Status rekey_init(Node& n, const SendFn& send) {
  LOG_DEBUG("keyinit");
  X25519Pair own = generate_x25519();
  store_pair(n, own);
  auto pem = encode_ecdh_pub(own.Pub);
  if (!pem) return pem.error();

  auto [answer, sent] = send(n, MessageType::KEY_INIT, *pem);
  if (!sent) {
    LOG_DEBUG("error rekey_init", sent.error());
    OPENSSL_cleanse(own.Priv.data(), own.Priv.size());
    return sent;
  }
  // The answer was made against the public key sent above, so the exchange
  // completes with the private key of this call, whatever replaced it since.
  return complete_exchange(n, own, answer);
}

Result<Bytes> rekey_reply(Node& n, std::span<const std::uint8_t> pubkey) {
  LOG_DEBUG("rekey reply");
  X25519Pair own = generate_x25519();
  store_pair(n, own);
  Bytes own_pub = own.Pub;
  Status done = complete_exchange(n, own, pubkey);
  if (!done) return done.error();
  return encode_ecdh_pub(own_pub);
}

}  // namespace mervo
