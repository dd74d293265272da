/*
 * Runs the two WireGuard handshake messages as plain transformations of a chaining key and a hash
 * held in NoiseState. The initiator calls make_initiation, keeps the state, and later passes it to
 * open_response. The responder calls open_initiation_static, then open_initiation_timestamp once
 * it knows the sender's static-static secret, then make_response on the same OpenedInitiation.
 * Each step feeds values into the chaining key and the hash, and each sealed field uses the
 * current hash as associated data, so both sides must apply the same steps in the same order or
 * the AEAD tags fail. Intermediate keys and DH secrets are wiped after use.
 */
#include "platform/wireguard/handshake.h"

#include <cstring>

namespace mervo::wg {
namespace {

// The previous hash comes first in the input, so the order of calls changes the result.
Hash mix_hash(const Hash& h, ByteView data) { return hash({h, data}); }

// A single-output KDF step that absorbs a public value or a DH result into the chaining key
// without producing an encryption key.
Hash kdf1(const Hash& chaining, ByteView input) {
  std::array<Hash, 1> out;
  kdf(chaining, input, out);
  return out[0];
}

// (C, k) = KDF2(C, input)
Key kdf2_key(Hash& chaining, ByteView input) {
  // The second output is a one-shot AEAD key. The chaining key is updated in place, so the
  // caller's state advances.
  std::array<Hash, 2> out;
  kdf(chaining, input, out);
  chaining = out[0];
  Key key = out[1];
  wipe(out[1]);
  return key;
}

// Both sides derive the same pair from the final chaining key with empty input. The initiator
// sends with the first output and the responder receives with it, so the initiator's send key
// equals the responder's receive key.
SessionKeys derive_transport(const Hash& chaining, bool initiator) {
  std::array<Hash, 2> out;
  kdf(chaining, ByteView(), out);
  SessionKeys keys;
  keys.send = initiator ? out[0] : out[1];
  keys.receive = initiator ? out[1] : out[0];
  wipe(out[0]);
  wipe(out[1]);
  return keys;
}

}  // namespace

ByteView as_bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Computed once on first use and shared by every handshake, since it depends only on a constant
// string.
const Hash& initial_chaining_key() {
  static const Hash c0 = hash({as_bytes(kConstruction)});
  return c0;
}

const Hash& initial_hash() {
  static const Hash h0 = hash({initial_chaining_key(), as_bytes(kIdentifier)});
  return h0;
}

Hash responder_hash(const Key& responder_public) { return mix_hash(initial_hash(), responder_public); }
Key mac1_key_for(const Key& public_key) { return hash({as_bytes(kLabelMac1), public_key}); }
Key cookie_key_for(const Key& public_key) { return hash({as_bytes(kLabelCookie), public_key}); }

// The seconds, with a fixed offset added, are written big-endian in 8 bytes, followed by the
// nanosecond remainder big-endian in 4 bytes. For example, 1.5 s after the epoch gives seconds 1
// plus the offset and nanos 500000000.
Tai64n tai64n(std::int64_t unix_nanoseconds) {
  const std::uint64_t seconds = 0x400000000000000aULL + static_cast<std::uint64_t>(unix_nanoseconds / 1000000000);
  const auto nanos = static_cast<std::uint32_t>(unix_nanoseconds % 1000000000);
  Tai64n out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(seconds >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

void NoiseState::wipe_all() {
  wipe(chaining);
  wipe(hash);
}

Initiation make_initiation(const Key& static_private, const Key& static_public, const Key& responder_public,
                           const Key& static_shared, const Key& ephemeral_private, const Tai64n& timestamp,
                           std::uint32_t sender, NoiseState& state) {
  Initiation m;
  m.sender = sender;
  // Starting from the constants each time keeps the state independent of any earlier handshake
  // held in the same NoiseState.
  state.chaining = initial_chaining_key();
  state.hash = responder_hash(responder_public);
  m.ephemeral = public_key_of(ephemeral_private);
  // The ephemeral public key enters both the chaining key and the hash before any DH, the same
  // order open_initiation_static applies.
  state.chaining = kdf1(state.chaining, m.ephemeral);
  state.hash = mix_hash(state.hash, m.ephemeral);
  // A DH failure here means the responder's key is unusable; the message then
  // simply never verifies at the other end.
  Key es = dh(ephemeral_private, responder_public).value_or(Key{});
  Key key = kdf2_key(state.chaining, es);
  // Nonce 0 is used because each key from kdf2_key seals exactly one field. The ciphertext is then
  // mixed into the hash, which binds the timestamp seal below to it.
  aead_seal(key, 0, static_public, state.hash, m.encrypted_static.data());
  state.hash = mix_hash(state.hash, m.encrypted_static);
  // static_shared is the precomputed static-static DH, which is why static_private itself is not
  // needed here.
  key = kdf2_key(state.chaining, static_shared);
  aead_seal(key, 0, timestamp, state.hash, m.encrypted_timestamp.data());
  state.hash = mix_hash(state.hash, m.encrypted_timestamp);
  wipe(es);
  wipe(key);
  (void)static_private;
  return m;
}

std::optional<OpenedInitiation> open_initiation_static(const Key& static_private, const Hash& our_hash,
                                                       const Initiation& m) {
  OpenedInitiation opened;
  NoiseState& s = opened.state;
  // Mirrors make_initiation from the initial chaining key. our_hash already includes our public
  // key, so it is not recomputed per message.
  s.chaining = kdf1(initial_chaining_key(), m.ephemeral);
  s.hash = mix_hash(our_hash, m.ephemeral);
  auto es = dh(static_private, m.ephemeral);
  // A failed DH rejects the message before any decryption is tried.
  if (!es) return std::nullopt;
  Key key = kdf2_key(s.chaining, *es);
  wipe(*es);
  const bool ok = aead_open(key, 0, m.encrypted_static, s.hash, opened.initiator_static.data());
  wipe(key);
  // On a failed open the partly advanced state is dropped along with the returned nullopt.
  if (!ok) return std::nullopt;
  s.hash = mix_hash(s.hash, m.encrypted_static);
  opened.initiator_ephemeral = m.ephemeral;
  return opened;
}

// Continues from the chaining key and hash left by a successful open_initiation_static on the same
// opened value. On failure, opened.state has already advanced by one KDF step.
bool open_initiation_timestamp(const Key& static_shared, const Initiation& m, OpenedInitiation& opened) {
  NoiseState& s = opened.state;
  Key key = kdf2_key(s.chaining, static_shared);
  const bool ok = aead_open(key, 0, m.encrypted_timestamp, s.hash, opened.timestamp.data());
  wipe(key);
  if (!ok) return false;
  s.hash = mix_hash(s.hash, m.encrypted_timestamp);
  return true;
}

std::optional<Response> make_response(OpenedInitiation& opened, const Key& ephemeral_private,
                                      const Key& preshared_key, std::uint32_t sender, SessionKeys& keys) {
  NoiseState& s = opened.state;
  Response m;
  m.sender = sender;
  m.ephemeral = public_key_of(ephemeral_private);
  // This is the same order the initiator applies in open_response: ephemeral, then ee, then se,
  // then the preshared key.
  s.chaining = kdf1(s.chaining, m.ephemeral);
  s.hash = mix_hash(s.hash, m.ephemeral);
  auto ee = dh(ephemeral_private, opened.initiator_ephemeral);
  auto se = dh(ephemeral_private, opened.initiator_static);
  if (!ee || !se) return std::nullopt;
  s.chaining = kdf1(s.chaining, *ee);
  s.chaining = kdf1(s.chaining, *se);
  wipe(*ee);
  wipe(*se);
  std::array<Hash, 3> out;
  // The three outputs are the next chaining key, a value mixed into the hash, and the key for the
  // empty AEAD. That AEAD yields only a tag, which shows the responder reached the same state.
  kdf(s.chaining, preshared_key, out);
  s.chaining = out[0];
  s.hash = mix_hash(s.hash, out[1]);
  aead_seal(out[2], 0, ByteView(), s.hash, m.encrypted_nothing.data());
  s.hash = mix_hash(s.hash, m.encrypted_nothing);
  for (auto& h : out) wipe(h);
  // Passing false makes the responder's send key the initiator's receive key. The state is wiped
  // afterwards, so opened cannot feed a second response.
  keys = derive_transport(s.chaining, false);
  s.wipe_all();
  return m;
}

std::optional<SessionKeys> open_response(const NoiseState& state, const Key& ephemeral_private,
                                         const Key& static_private, const Key& preshared_key, const Response& m) {
  // Works on a copy, so a failed response leaves the caller's state as it was for another attempt.
  NoiseState s = state;
  s.chaining = kdf1(s.chaining, m.ephemeral);
  s.hash = mix_hash(s.hash, m.ephemeral);
  auto ee = dh(ephemeral_private, m.ephemeral);
  auto se = dh(static_private, m.ephemeral);
  if (!ee || !se) return std::nullopt;
  s.chaining = kdf1(s.chaining, *ee);
  s.chaining = kdf1(s.chaining, *se);
  wipe(*ee);
  wipe(*se);
  std::array<Hash, 3> out;
  kdf(s.chaining, preshared_key, out);
  s.chaining = out[0];
  s.hash = mix_hash(s.hash, out[1]);
  // Only the tag is checked; the payload decrypts to nothing.
  std::uint8_t nothing[1];
  const bool ok = aead_open(out[2], 0, m.encrypted_nothing, s.hash, nothing);
  for (auto& h : out) wipe(h);
  if (!ok) {
    s.wipe_all();
    return std::nullopt;
  }
  SessionKeys keys = derive_transport(s.chaining, true);
  s.wipe_all();
  return keys;
}

// The message must already hold mac1_offset bytes plus two MACs. For an initiation, mac1 covers
// bytes 0..115 and is written at 116, and mac2 covers 0..131 and is written at 132. mac1 must be
// written first because mac2 covers it.
void write_macs(Bytes& message, std::size_t mac1_offset, const Key& mac1_key, const Mac* cookie) {
  const Mac m1 = mac(mac1_key, ByteView(message.data(), mac1_offset));
  std::memcpy(message.data() + mac1_offset, m1.data(), kMacLen);
  const std::size_t mac2_offset = mac1_offset + kMacLen;
  if (cookie == nullptr) {
    // Without a cookie, mac2 is zero-filled rather than left as whatever the buffer held.
    std::memset(message.data() + mac2_offset, 0, kMacLen);
    return;
  }
  const Mac m2 = mac(*cookie, ByteView(message.data(), mac2_offset));
  std::memcpy(message.data() + mac2_offset, m2.data(), kMacLen);
}

bool mac_valid(ByteView message, std::size_t mac_offset, ByteView key) {
  // Short messages are rejected before slicing, so first and subspan stay in range. The comparison
  // is constant-time.
  if (message.size() < mac_offset + kMacLen) return false;
  const Mac expected = mac(key, message.first(mac_offset));
  return equal_ct(expected, message.subspan(mac_offset, kMacLen));
}

}  // namespace mervo::wg
