/*
 * Wraps OpenSSL for the pad: SHA-256, AES-GCM sealing and opening, Ed25519 signatures over the
 * SHA-256 of a text rendering of a packet's command and data, and the PEM form of X25519 public
 * keys. Algorithm objects are fetched once into function-local statics, and every other OpenSSL
 * object is owned by a unique_ptr with its matching free function. Failures that input can cause
 * come back as an Error or false; failures of the platform itself (missing algorithm, random
 * source, digest) throw std::runtime_error. The OpenSSL error queue is cleared after each call
 * that can leave entries, so a later openssl_error_text never reports a stale error.
 */
#include "pad/crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/log.h"

namespace mervo {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The SubjectPublicKeyInfo of an X25519 key is this prefix and the 32 key bytes.
constexpr std::array<std::uint8_t, 12> kX25519SpkiPrefix{0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x6E, 0x03, 0x21, 0x00};

// Reports the oldest queued error and drops the rest; the fallback text is used when the queue is
// empty. ERR_error_string_n truncates to the buffer.
std::string openssl_error_text(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Fetched once: OpenSSL 3 otherwise looks the algorithm up in its providers on every use.
const EVP_CIPHER* fetched_cipher(const char* name) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) throw std::runtime_error(std::string("cipher unavailable: ") + name);
  return cipher;
}

// The key length picks the cipher (16 bytes AES-128-GCM, 24 AES-192-GCM, 32 AES-256-GCM); any
// other length is an error, not an exception. If a fetch throws, the static stays uninitialised
// and the next call tries again.
Result<const EVP_CIPHER*> gcm_cipher(std::size_t key_len) {
  switch (key_len) {
    case 16: {
      static const EVP_CIPHER* aes128 = fetched_cipher("AES-128-GCM");
      return aes128;
    }
    case 24: {
      static const EVP_CIPHER* aes192 = fetched_cipher("AES-192-GCM");
      return aes192;
    }
    case 32: {
      static const EVP_CIPHER* aes256 = fetched_cipher("AES-256-GCM");
      return aes256;
    }
    default: return Error("invalid AES key size " + std::to_string(key_len));
  }
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) throw std::runtime_error("SHA-256 unavailable");
    return fetched;
  }();
  return md;
}

// One shared error, so every authentication failure reads the same whichever step failed.
const Error& authentication_failed() {
  static const Error error("message authentication failed");
  return error;
}

// Ed25519 signs these 32 digest bytes as its message; the raw data is never signed directly.
Digest signing_digest(MessageType command, std::span<const std::uint8_t> data) {
  std::string text = signing_text(command, data);
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool ed25519_verify(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> sig, const Digest& digest) {
  // A public key of the wrong length leaves key null, so the result is false without a verify
  // call.
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  // A failed verify leaves queue entries; cleared so they do not surface in a later error text.
  ERR_clear_error();
  return ok;
}

Result<Bytes> ed25519_sign(std::span<const std::uint8_t> seed, const Digest& digest) {
  // seed holds the 32-byte private seed; sig_len goes in as the buffer size and comes back as the
  // length written.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Bytes sig(kSignatureLen);
  std::size_t sig_len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &sig_len, digest.data(), digest.size()) != 1 || sig_len != kSignatureLen) {
    return Error("signing failed: " + openssl_error_text("Ed25519"));
  }
  return sig;
}

// The label and the decoded bytes of the first PEM block, or nothing.
struct PemBlock {
  std::string label;
  Bytes der;
};
std::optional<PemBlock> first_pem_block(std::span<const std::uint8_t> input) {
  // The bound exists because BIO_new_mem_buf takes an int length.
  if (input.empty() || input.size() > INT_MAX) return std::nullopt;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(input.data(), static_cast<int>(input.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = bio ? PEM_read_bio(bio.get(), &name, &header, &data, &len) : 0;
  // name, header and data are owned at once so they are freed on every path; the header is never
  // used.
  std::unique_ptr<char, OpensslFree> name_owner(name);
  std::unique_ptr<char, OpensslFree> header_owner(header);
  std::unique_ptr<unsigned char, OpensslFree> data_owner(data);
  ERR_clear_error();
  if (ok != 1 || name == nullptr || len < 0) return std::nullopt;
  return PemBlock{name, Bytes(data, data + len)};
}

// A DER SubjectPublicKeyInfo that must hold an X25519 key without parameters.
Result<Bytes> parse_x25519_spki(const Bytes& der) {
  const unsigned char* p = der.data();
  // d2i_PUBKEY reads one object from the front and can accept input with bytes after it, which is
  // why the exact-bytes check below is still needed.
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return Error("failed to parse public key: " + openssl_error_text("not a SubjectPublicKeyInfo"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_X25519) return Error("public key is not an X25519 key");
  Bytes raw(kX25519KeyLen);
  std::size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &len) != 1 || len != kX25519KeyLen) {
    return Error("X25519 public key of wrong length: " + openssl_error_text("length"));
  }
  // DER has one form for this key: anything else (trailing bytes, other length forms) is refused.
  bool canonical = der.size() == kX25519SpkiPrefix.size() + kX25519KeyLen &&
                   std::equal(kX25519SpkiPrefix.begin(), kX25519SpkiPrefix.end(), der.begin()) &&
                   std::equal(raw.begin(), raw.end(), der.begin() + kX25519SpkiPrefix.size());
  if (!canonical) return Error("X25519 public key not in its DER form");
  return raw;
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> bytes) {
  Digest out{};
  unsigned int len = 0;
  // A digest failure is a platform fault, never an input's, so it throws.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr) != 1 || len != out.size()) {
    throw std::runtime_error("SHA-256 failed: " + openssl_error_text("digest"));
  }
  return out;
}

// ---- AES-GCM ----

Bytes seal_gcm(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key) {
  // The layout for a 5-byte plaintext is 12 nonce bytes, 5 ciphertext bytes, 16 tag bytes: 33 in
  // all.
  auto cipher = gcm_cipher(key.size());
  if (!cipher) throw std::runtime_error(cipher.error().text());
  // EVP_EncryptUpdate takes an int length.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX)) throw std::runtime_error("plaintext too long to seal");
  Bytes out(kGcmNonceLen + plaintext.size() + kGcmTagLen);
  // The nonce is drawn into the front of the output and used there as the IV; 12 bytes is GCM's
  // default IV length, so no length is set.
  if (RAND_bytes(out.data(), static_cast<int>(kGcmNonceLen)) != 1) {
    throw std::runtime_error("random source failed: " + openssl_error_text("RAND_bytes"));
  }
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int final_len = 0;
  std::uint8_t* body = out.data() + kGcmNonceLen;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, key.data(), out.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + len, &final_len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLen), body + plaintext.size()) == 1;
  if (!ok) throw std::runtime_error("AES-GCM sealing failed: " + openssl_error_text("cipher"));
  return out;
}

Result<Bytes> open_gcm(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> key) {
  auto cipher = gcm_cipher(key.size());
  if (!cipher) return cipher.error();
  // Too short for a nonce is reported plainly; a nonce without a full tag, such as 20 bytes (under
  // 12 + 16 = 28), counts as an authentication failure.
  if (sealed.size() < kGcmNonceLen) return Error("sealed text shorter than its nonce");
  if (sealed.size() < kGcmNonceLen + kGcmTagLen) return authentication_failed();
  if (sealed.size() > static_cast<std::size_t>(INT_MAX)) return Error("sealed text too long");
  auto nonce = sealed.first(kGcmNonceLen);
  auto body = sealed.subspan(kGcmNonceLen, sealed.size() - kGcmNonceLen - kGcmTagLen);
  auto tag = sealed.last(kGcmTagLen);
  std::array<std::uint8_t, kGcmTagLen> tag_copy{};
  // Copied because setting the tag takes a non-const pointer.
  std::copy(tag.begin(), tag.end(), tag_copy.begin());

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes plain(body.size());
  int len = 0;
  int final_len = 0;
  bool setup = ctx && EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, key.data(), nonce.data()) == 1;
  if (!setup) return Error("AES-GCM setup failed: " + openssl_error_text("cipher"));
  bool ok = EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body.data(), static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLen), tag_copy.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &final_len) == 1;
  // The queue is cleared on success too, since a tag mismatch need not be the only thing left
  // there.
  ERR_clear_error();
  if (!ok) {
    // The plaintext is unauthenticated when the tag fails, so it is wiped before being dropped.
    OPENSSL_cleanse(plain.data(), plain.size());
    return authentication_failed();
  }
  return plain;
}

Bytes encrypt(std::string_view stringToEncrypt, std::span<const std::uint8_t> key) {
  return seal_gcm(std::span(reinterpret_cast<const std::uint8_t*>(stringToEncrypt.data()), stringToEncrypt.size()), key);
}

Result<std::string> decrypt(std::span<const std::uint8_t> encryptedText, std::span<const std::uint8_t> key) {
  auto plain = open_gcm(encryptedText, key);
  if (!plain) {
    LOG_DEBUG(plain.error().text());
    return plain.error();
  }
  return std::string(plain->begin(), plain->end());
}

// ---- signatures ----

std::string signing_text(MessageType command, std::span<const std::uint8_t> data) {
  // Command X with data {1, 2} gives "{X [1 2]}". The reserve allows three digits and a space per
  // byte.
  std::string text;
  text.reserve(16 + 4 * data.size());
  text += '{';
  text += String(command);
  text += " [";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) text += ' ';
    text += std::to_string(data[i]);
  }
  text += "]}";
  return text;
}

Result<Bytes> sign(const Guarded<AuthKeys>& mykeys, const SIGN_PACKET& packet) {
  Digest digest = signing_digest(packet.COMMAND, packet.DATA);
  return mykeys.with([&](const AuthKeys& keys) -> Result<Bytes> {
    // Priv is seed then public key; its first 32 bytes are the seed. An empty key set, as a failed
    // unlock leaves, lands here.
    if (keys.Priv.size() != 64) return Error("no identity key unlocked");
    return ed25519_sign(std::span(keys.Priv).first(32), digest);
  });
}

bool check_sign(const R_PACKET& p, const FindNodeFn& find_node) {
  // An empty lookup function counts as an unknown sender.
  if (!find_node) return false;
  Digest digest = signing_digest(p.COMMAND, p.DATA);
  NodePtr sender = find_node(to_text(p.SRC));
  if (!sender) return false;
  // Lengths are checked before OpenSSL is reached, so a bad key or signature is a plain false.
  if (sender->Pub.size() != 32) return false;
  if (p.SIG.size() != kSignatureLen) return false;
  return ed25519_verify(sender->Pub, p.SIG, digest);
}

// ---- X25519 public keys as PEM ----

Result<Bytes> encode_ecdh_pub(std::span<const std::uint8_t> publicKey) {
  // 44 DER bytes encode to 60 Base64 characters on one line; with the 27-byte header line and the
  // 26-byte footer the PEM text is 113 bytes.
  if (publicKey.size() != kX25519KeyLen) return Error("X25519 public key must be 32 bytes, not " + std::to_string(publicKey.size()));
  Bytes der(kX25519SpkiPrefix.begin(), kX25519SpkiPrefix.end());
  der.insert(der.end(), publicKey.begin(), publicKey.end());
  std::string pem = "-----BEGIN PUBLIC KEY-----\n" + base64_encode(der) + "\n-----END PUBLIC KEY-----\n";
  return to_bytes(pem);
}

Result<Bytes> decode_ecdh_pub(std::span<const std::uint8_t> pemEncodedPub) {
  auto block = first_pem_block(pemEncodedPub);
  // The label must be exactly "PUBLIC KEY"; a block labelled anything else is refused like an
  // unreadable one.
  if (!block || block->label != "PUBLIC KEY") {
    LOG_DEBUG("failed to decode PEM block containing public key");
    return Error("failed to decode PEM block");
  }
  return parse_x25519_spki(block->der);
}

}  // namespace mervo
