// Session keys: two pads agree a 32-byte key by an X25519 exchange carried in
// KEY_INIT / KEY_REPLY packets and keep it for ten minutes in the Skey of each
// other's record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "pad/messagetype.h"
#include "pad/state.h"
#include "platform/codec.h"
#include "platform/error.h"

namespace mervo {

inline constexpr std::chrono::seconds kSessionKeyLifetime{600};

// True while the record's session key is valid: an exchange completed and
// `now` is not after its Ttl (exactly at Ttl it is still valid).
bool key_exist(const Node& n, std::chrono::steady_clock::time_point now);
inline bool key_exist(const Node& n) { return key_exist(n, std::chrono::steady_clock::now()); }

// Sends one signed packet to the peer and gives the answer's DATA for a
// KEY_REPLY (the peer sender's send).
using SendFn = std::function<std::pair<Bytes, Status>(Node& peer, MessageType cmd, const Bytes& data)>;

// Runs a key exchange with the peer as the initiator. A new key pair replaces
// Priv and Pub before anything is sent; Key and Ttl change only when the
// exchange completes. No lock is held during the send.
Status rekey_init(Node& n, const SendFn& send);

// Answers a KEY_INIT carrying the peer's PEM public key: replaces all four
// fields and gives the own PEM public key for the KEY_REPLY. When the peer's
// key does not decode, or gives no usable shared secret, Key and Ttl stay as
// they were and the error is returned.
Result<Bytes> rekey_reply(Node& n, std::span<const std::uint8_t> pubkey);

}  // namespace mervo
