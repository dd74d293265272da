// Packet signatures, the PEM form of X25519 public keys and the sealing of
// chat text (AES-256-GCM: 12-byte nonce, ciphertext, 16-byte tag).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "pad/packet.h"
#include "pad/state.h"
#include "platform/codec.h"
#include "platform/error.h"
#include "platform/guarded.h"

namespace mervo {

inline constexpr std::size_t kGcmNonceLen = 12;
inline constexpr std::size_t kGcmTagLen = 16;
inline constexpr std::size_t kSignatureLen = 64;
inline constexpr std::size_t kX25519KeyLen = 32;

using Digest = std::array<std::uint8_t, 32>;
Digest sha256(std::span<const std::uint8_t> bytes);

// ---- AES-GCM with a random 12-byte nonce and no additional data ----

// nonce || ciphertext || tag. The key must be 16, 24 or 32 bytes; a bad key
// or a failing random source throws std::runtime_error (a programming or
// platform fault, never a peer's doing).
Bytes seal_gcm(std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> key);
// Opens what seal_gcm made; an error for a bad key length, a short input or
// any authentication failure.
Result<Bytes> open_gcm(std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> key);

// Seals chat text under a session key.
Bytes encrypt(std::string_view stringToEncrypt, std::span<const std::uint8_t> key);
// Opens chat text; on failure logs the reason at debug level and returns it.
Result<std::string> decrypt(std::span<const std::uint8_t> encryptedText, std::span<const std::uint8_t> key);

// ---- signatures ----

// "{MSG_ACK [68 69 76 73 86 69 82 69 68]}": the text whose SHA-256 is signed.
std::string signing_text(MessageType command, std::span<const std::uint8_t> data);
inline std::string signing_text(const SIGN_PACKET& p) { return signing_text(p.COMMAND, p.DATA); }

// The 64-byte Ed25519 signature of the packet's signing text digest, made
// with the unlocked identity key (read under mykeys' lock); an error when no
// identity is unlocked.
Result<Bytes> sign(const Guarded<AuthKeys>& mykeys, const SIGN_PACKET& packet);

// Looks a pad up by its address text (the address book first, the directory second); null when unknown.
using FindNodeFn = std::function<NodePtr(std::string_view address)>;

// True when SIG is a valid signature of COMMAND and DATA by the pad named in
// SRC; false for every failure (unknown sender, key or signature of the wrong
// length, bad signature). Never throws.
bool check_sign(const R_PACKET& p, const FindNodeFn& find_node);

// ---- X25519 public keys as PEM text ----

// The 113-byte PEM "PUBLIC KEY" text of a raw 32-byte X25519 public key.
Result<Bytes> encode_ecdh_pub(std::span<const std::uint8_t> publicKey);
// The raw 32-byte X25519 public key held by the first PEM block of the input.
// Refuses other labels ("failed to decode PEM block"), other algorithms, keys
// with parameters and anything that is not exactly a DER SubjectPublicKeyInfo.
Result<Bytes> decode_ecdh_pub(std::span<const std::uint8_t> pemEncodedPub);

}  // namespace mervo
