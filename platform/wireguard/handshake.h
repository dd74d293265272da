// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake as WireGuard runs it:
// pure functions from keys and messages to messages and session keys. The
// device (device.cpp) owns the state, the indices and the timers.
#pragma once

#include <optional>
#include <string_view>

#include "platform/wireguard/crypto.h"
#include "platform/wireguard/messages.h"

namespace mervo::wg {

inline constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::string_view kLabelMac1 = "mac1----";
inline constexpr std::string_view kLabelCookie = "cookie--";

ByteView as_bytes(std::string_view text);

// C0 = HASH(construction); H0 = HASH(C0 || identifier).
const Hash& initial_chaining_key();
const Hash& initial_hash();
// HASH(H0 || responder's static public key): where every handshake towards that responder starts.
Hash responder_hash(const Key& responder_public);
// HASH(label || public key), the keys for mac1 and for cookie encryption.
Key mac1_key_for(const Key& public_key);
Key cookie_key_for(const Key& public_key);

// TAI64N of a wall-clock time given in nanoseconds since the Unix epoch.
Tai64n tai64n(std::int64_t unix_nanoseconds);

// Chaining key and hash carried between the two messages.
struct NoiseState {
  Hash chaining{};
  Hash hash{};
  void wipe_all();
};

struct SessionKeys {
  Key send{};
  Key receive{};
};

// Initiator, first message (macs left zero). `state` keeps what the response needs.
Initiation make_initiation(const Key& static_private, const Key& static_public, const Key& responder_public,
                           const Key& static_shared, const Key& ephemeral_private, const Tai64n& timestamp,
                           std::uint32_t sender, NoiseState& state);

// Responder, first half: decrypts the initiator's static key. `our_hash` is
// responder_hash(our public key).
struct OpenedInitiation {
  NoiseState state;
  Key initiator_static{};
  Key initiator_ephemeral{};
  Tai64n timestamp{};
};
std::optional<OpenedInitiation> open_initiation_static(const Key& static_private, const Hash& our_hash,
                                                       const Initiation& message);
// Responder, second half, once the initiator's peer is known (its static-static DH).
bool open_initiation_timestamp(const Key& static_shared, const Initiation& message, OpenedInitiation& opened);

// Responder's reply (macs left zero) and the responder's transport keys.
std::optional<Response> make_response(OpenedInitiation& opened, const Key& ephemeral_private,
                                      const Key& preshared_key, std::uint32_t sender, SessionKeys& keys);

// Initiator, on the response: the initiator's transport keys, or nothing.
std::optional<SessionKeys> open_response(const NoiseState& state, const Key& ephemeral_private,
                                         const Key& static_private, const Key& preshared_key,
                                         const Response& message);

// mac1 over message[0, offset) and, when a cookie is given, mac2 over
// message[0, offset + 16); written into the message.
void write_macs(Bytes& message, std::size_t mac1_offset, const Key& mac1_key, const Mac* cookie);
bool mac_valid(ByteView message, std::size_t mac_offset, ByteView key);

}  // namespace mervo::wg
