// The engine's state machine: peers, sessions, indices, cookies and timers.
#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>

#include <openssl/rand.h>

#include "platform/wireguard/handshake.h"
#include "platform/wireguard/messages.h"
#include "platform/wireguard/replay.h"
#include "platform/wireguard/wireguard.h"

namespace mervo::wg {

Duration SystemPlatform::monotonic_now() { return std::chrono::steady_clock::now().time_since_epoch(); }
Duration SystemPlatform::wall_clock_now() { return std::chrono::system_clock::now().time_since_epoch(); }
// RAND_bytes takes an int length, and any failure throws, because keys and indices must not be
// built from unfilled bytes.
void SystemPlatform::random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("random source failed");
}

namespace {

using Time = Duration;

// One direction pair of transport keys with its counters.
struct Keypair {
  // Builds separate send and receive cipher contexts, each keyed once for the whole lifetime of
  // the session.
  Keypair(const SessionKeys& keys, std::uint32_t local, std::uint32_t remote, Time born, bool initiator)
      : send(keys.send, true), receive(keys.receive, false), local_index(local), remote_index(remote),
        created(born), we_initiated(initiator) {}
  PacketCipher send;
  PacketCipher receive;
  // local_index is registered in State::indices and identifies this keypair in incoming transport
  // messages. remote_index is written into the header of outgoing ones.
  std::uint32_t local_index;
  std::uint32_t remote_index;
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
  Time created;
  // Only keypairs from our own initiation trigger rekeying by age in encrypt_and_send and
  // rekey_if_session_ageing.
  bool we_initiated;
};

// Our initiation waiting for its response.
struct PendingInitiation {
  // This index is also held in State::indices until the initiation is dropped or its response
  // turns it into a session.
  std::uint32_t local_index = 0;
  NoiseState noise;
  Key ephemeral_private{};
  ~PendingInitiation() {
    noise.wipe_all();
    wipe(ephemeral_private);
  }
};

struct Peer {
  Key public_key{};
  Key preshared{};
  // Valid only when static_shared_ok is true. precompute clears the flag when no private key is
  // set or the DH fails, and begin_handshake refuses to start while it is false.
  Key static_shared{};  // DH(our static, their static)
  bool static_shared_ok = false;
  Key mac1_key{};       // for messages we send to this peer
  Key cookie_key{};     // opens this peer's cookie replies
  std::optional<Endpoint> endpoint;
  std::vector<IpPrefix> allowed_ips;
  std::uint16_t keepalive_interval = 0;

  // The newest initiation timestamp accepted from this peer. Initiations not strictly newer are
  // refused as replays.
  Tai64n newest_timestamp{};
  std::unique_ptr<PendingInitiation> pending;
  // current carries outgoing traffic. next is a responder-side session waiting for its first
  // incoming packet. previous still decrypts packets that arrive late.
  std::unique_ptr<Keypair> previous, current, next;
  // IP packets held until a usable session exists, bounded by kMaxQueuedPackets.
  std::deque<Bytes> queue;

  std::optional<Mac> cookie;
  Time cookie_received{};
  // mac1 of the last handshake message sent to this peer. It is the additional data that
  // authenticates a cookie reply, and it is cleared after one reply is accepted.
  std::optional<Mac> last_mac1_sent;

  std::optional<Time> retransmit_at, send_keepalive_at, new_handshake_at, zero_keys_at, persistent_keepalive_at;
  std::optional<Time> attempt_started, last_initiation_at, last_handshake;
  bool last_minute_handshake_sent = false;

  std::uint64_t sent_bytes = 0;
  std::uint64_t received_bytes = 0;

  ~Peer() {
    wipe(preshared);
    wipe(static_shared);
  }
};

// A session stops being usable for sending when it reaches kRejectAfterTime in age or when its
// send counter reaches kRejectAfterMessages.
bool usable(const Keypair* k, Time now) {
  return k != nullptr && now - k->created < kRejectAfterTime && k->send_counter < kRejectAfterMessages;
}

// Rounds up to a multiple of 16 without going past the MTU, and never shrinks the packet. With an
// MTU of 1420: length 20 gives 32, 1419 gives 1420 rather than 1424, and 1500 stays 1500. A
// keepalive of length 0 stays empty.
std::size_t padded_length(std::size_t length, std::size_t mtu) {
  if (length == 0) return 0;
  const std::size_t rounded = (length + 15) / 16 * 16;
  return std::max(length, std::min(rounded, mtu));
}

}  // namespace

struct Device::State {
  Platform& platform;
  DeviceOptions options;
  bool started = false;

  std::optional<Key> private_key;
  Key public_key{};
  Hash our_hash{};
  Key our_mac1_key{};
  Key our_cookie_key{};

  std::vector<std::unique_ptr<Peer>> peers;
  // Maps every live local index to its peer. Both pending initiations and keypairs register here,
  // and each removal goes through drop_keypair, drop_pending or the failure path in
  // receive_initiation.
  std::unordered_map<std::uint32_t, Peer*> indices;

  Key cookie_secret{};
  std::optional<Time> cookie_secret_born;
  // When set, it overrides the measured load in under_load.
  std::optional<bool> forced_load;
  Time load_window_start{};
  unsigned load_count = 0;
  std::optional<Time> under_load_until;

  DropCounts drops;

  State(Platform& p, DeviceOptions o) : platform(p), options(o) {}
  ~State() {
    if (private_key) wipe(*private_key);
    wipe(cookie_secret);
  }

  Time now() { return platform.monotonic_now(); }

  // Fills the raw bytes of T from the platform's random source, for integer types such as indices
  // and jitter.
  template <class T>
  T random_value() {
    T value{};
    platform.random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
    return value;
  }

  Key random_key() {
    Key k{};
    platform.random_bytes(k);
    return k;
  }

  // Gives a value from 0 to kMaxRetryJitter inclusive, in the ticks of Duration, which is why one
  // is added before the modulo.
  Duration jitter() {
    const auto span = static_cast<std::uint64_t>(kMaxRetryJitter.count()) + 1;
    return Duration(static_cast<std::int64_t>(random_value<std::uint64_t>() % span));
  }

  // ---- indices ----

  std::uint32_t new_index(Peer& peer) {
    // emplace both checks for a collision and reserves the index for the peer, so a clash with a
    // live index just draws again.
    for (;;) {
      const auto index = random_value<std::uint32_t>();
      if (indices.emplace(index, &peer).second) return index;
    }
  }

  void drop_keypair(std::unique_ptr<Keypair>& k) {
    if (!k) return;
    indices.erase(k->local_index);
    k.reset();
  }

  void drop_pending(Peer& p) {
    if (!p.pending) return;
    indices.erase(p.pending->local_index);
    p.pending.reset();
  }

  void drop_sessions(Peer& p) {
    drop_keypair(p.previous);
    drop_keypair(p.current);
    drop_keypair(p.next);
    drop_pending(p);
  }

  // ---- peers and routing ----

  Peer* find_peer(const Key& public_key_of_peer) {
    // Compared in constant time, so the loop's timing does not depend on how many key bytes match.
    for (auto& p : peers) {
      if (equal_ct(p->public_key, public_key_of_peer)) return p.get();
    }
    return nullptr;
  }

  // The peer whose allowed IPs hold the address most specifically.
  Peer* route(const IpAddress& address) {
    Peer* best = nullptr;
    // Starting at -1 lets a /0 prefix match. Because the comparison is strict, on equal prefix
    // lengths the peer listed first wins.
    int best_bits = -1;
    for (auto& p : peers) {
      for (const IpPrefix& prefix : p->allowed_ips) {
        if (prefix.bits > best_bits && prefix.contains(address)) {
          best = p.get();
          best_bits = prefix.bits;
        }
      }
    }
    return best;
  }

  void precompute(Peer& p) {
    p.static_shared_ok = false;
    if (!private_key) return;
    if (auto shared = dh(*private_key, p.public_key)) {
      p.static_shared = *shared;
      p.static_shared_ok = true;
    }
  }

  // Setting the same key again is a no-op that keeps all sessions. A new key invalidates every
  // session and pending initiation, and all the per-peer DH results are recomputed.
  void set_private_key(const Key& key) {
    if (private_key && equal_ct(*private_key, key)) return;
    private_key = key;
    public_key = public_key_of(key);
    our_hash = responder_hash(public_key);
    our_mac1_key = mac1_key_for(public_key);
    our_cookie_key = cookie_key_for(public_key);
    for (auto& p : peers) {
      drop_sessions(*p);
      precompute(*p);
    }
  }

  // Configuration merges into an existing peer with the same public key. Keys and endpoint are
  // replaced only when given, and allowed IPs are added without duplicates, never removed.
  void apply_peer(const PeerConfig& config) {
    Peer* p = find_peer(config.public_key);
    if (p == nullptr) {
      auto fresh = std::make_unique<Peer>();
      fresh->public_key = config.public_key;
      fresh->mac1_key = mac1_key_for(config.public_key);
      fresh->cookie_key = cookie_key_for(config.public_key);
      precompute(*fresh);
      p = fresh.get();
      peers.push_back(std::move(fresh));
    }
    if (config.preshared_key) p->preshared = *config.preshared_key;
    if (config.endpoint) p->endpoint = *config.endpoint;
    for (const IpPrefix& prefix : config.allowed_ips) {
      if (std::find(p->allowed_ips.begin(), p->allowed_ips.end(), prefix) == p->allowed_ips.end()) {
        p->allowed_ips.push_back(prefix);
      }
    }
    if (config.persistent_keepalive) {
      p->keepalive_interval = *config.persistent_keepalive;
      if (p->keepalive_interval == 0) {
        p->persistent_keepalive_at.reset();
      } else if (started) {
        p->persistent_keepalive_at = now();  // the next tick sends one
      }
    }
  }

  // ---- timers (named after the events that move them) ----

  void on_authenticated_sent(Peer& p) { p.send_keepalive_at.reset(); }
  void on_authenticated_received(Peer& p) { p.new_handshake_at.reset(); }
  void on_traversal(Peer& p, Time t) {
    if (p.keepalive_interval > 0) p.persistent_keepalive_at = t + std::chrono::seconds(p.keepalive_interval);
  }
  void on_data_sent(Peer& p, Time t) {
    // Set only if not already pending. If no authenticated reply clears it through
    // on_authenticated_received in time, tick_peer starts a new handshake.
    if (!p.new_handshake_at) p.new_handshake_at = t + kKeepaliveTimeout + kRekeyTimeout + jitter();
  }
  void on_data_received(Peer& p, Time t) {
    // Schedules a keepalive reply unless one is already scheduled. Any authenticated send cancels
    // it through on_authenticated_sent.
    if (!p.send_keepalive_at) p.send_keepalive_at = t + kKeepaliveTimeout;
  }
  void on_handshake_complete(Peer& p, Time t) {
    p.retransmit_at.reset();
    p.attempt_started.reset();
    p.last_minute_handshake_sent = false;
    p.last_handshake = t;
  }
  // After three times the reject time with no new session, tick_peer erases all keys and the
  // queue.
  void on_session_derived(Peer& p, Time t) { p.zero_keys_at = t + 3 * kRejectAfterTime; }

  // ---- sending ----

  void emit(Peer& p, Bytes bytes, Output& out) {
    p.sent_bytes += bytes.size();
    // Callers make sure the endpoint is set: send paths check p.endpoint, and receive paths have
    // just assigned it.
    out.datagrams.push_back(Datagram{*p.endpoint, std::move(bytes)});
  }

  void encrypt_and_send(Peer& p, Keypair& k, ByteView plain, Time t, Output& out) {
    const std::size_t padded = padded_length(plain.size(), options.mtu);
    // The buffer starts zeroed, so the padding past the plaintext is zero bytes when it is sealed
    // in place.
    Bytes datagram(kTransportHeaderSize + padded + kTagLen, 0);
    // Post-increment: the first packet of a session uses counter 0.
    const std::uint64_t counter = k.send_counter++;
    encode_transport_header(k.remote_index, counter, datagram.data());
    std::uint8_t* body = datagram.data() + kTransportHeaderSize;
    if (!plain.empty()) std::memcpy(body, plain.data(), plain.size());
    k.send.seal(counter, ByteView(body, padded), body);
    emit(p, std::move(datagram), out);
    on_authenticated_sent(p);
    on_traversal(p, t);
    if (!plain.empty()) on_data_sent(p, t);
    // Only the initiator rekeys by age, while either side rekeys on message count. begin_handshake
    // does nothing while an attempt is already running.
    const bool old = k.we_initiated && t - k.created >= kRekeyAfterTime;
    if (old || k.send_counter >= kRekeyAfterMessages) begin_handshake(p, t, out, false);
  }

  // A responder that has just created next waits up to kRekeyTimeout for the initiator to use it,
  // instead of starting a competing handshake.
  bool awaiting_confirmation(const Peer& p, Time t) const {
    return p.next && t - p.next->created < kRekeyTimeout;
  }

  void send_or_queue(Peer& p, Bytes packet, Time t, Output& out) {
    if (usable(p.current.get(), t) && p.endpoint) {
      encrypt_and_send(p, *p.current, packet, t, out);
      return;
    }
    // The queue drops its oldest packet, not the new one, when it is full.
    if (p.queue.size() >= kMaxQueuedPackets) {
      p.queue.pop_front();
      ++drops.queue_overflow;
    }
    p.queue.push_back(std::move(packet));
    if (!awaiting_confirmation(p, t)) begin_handshake(p, t, out, false);
  }

  void flush_queue(Peer& p, Time t, Output& out) {
    while (!p.queue.empty() && usable(p.current.get(), t) && p.endpoint) {
      Bytes packet = std::move(p.queue.front());
      p.queue.pop_front();
      encrypt_and_send(p, *p.current, packet, t, out);
    }
  }

  void send_keepalive(Peer& p, Time t, Output& out) {
    if (usable(p.current.get(), t) && p.endpoint) {
      encrypt_and_send(p, *p.current, ByteView(), t, out);
    } else if (!awaiting_confirmation(p, t)) {
      begin_handshake(p, t, out, false);
    }
  }

  // ---- handshake as initiator ----

  const Mac* fresh_cookie(const Peer& p, Time t) const {
    return p.cookie && t - p.cookie_received < kCookieRefreshTime ? &*p.cookie : nullptr;
  }

  // A retry re-sends without touching attempt_started, so tick_peer can measure the total attempt
  // against kRekeyAttemptTime. A fresh attempt is refused while one runs or within kRekeyTimeout
  // of the last initiation.
  void begin_handshake(Peer& p, Time t, Output& out, bool retry) {
    if (!private_key || !p.endpoint || !p.static_shared_ok) return;
    if (!retry) {
      if (p.retransmit_at) return;  // an attempt is already running
      if (p.last_initiation_at && t - *p.last_initiation_at < kRekeyTimeout) return;
      p.attempt_started = t;
    }
    send_initiation(p, t, out);
    p.retransmit_at = t + kRekeyTimeout + jitter();
  }

  void send_initiation(Peer& p, Time t, Output& out) {
    // Dropping first frees the old index, so a response to an earlier initiation is then rejected
    // as an unknown index.
    drop_pending(p);
    auto pending = std::make_unique<PendingInitiation>();
    pending->local_index = new_index(p);
    pending->ephemeral_private = random_key();
    const auto wall = platform.wall_clock_now();
    const Initiation message =
        make_initiation(*private_key, public_key, p.public_key, p.static_shared, pending->ephemeral_private,
                        tai64n(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count()),
                        pending->local_index, pending->noise);
    Bytes bytes = encode(message);
    write_macs(bytes, kInitiationMac1Offset, p.mac1_key, fresh_cookie(p, t));
    // mac1 is read only after write_macs has filled it, so the stored value is exactly what went
    // on the wire.
    remember_mac1(p, bytes, kInitiationMac1Offset);
    p.pending = std::move(pending);
    p.last_initiation_at = t;
    emit(p, std::move(bytes), out);
    on_authenticated_sent(p);
    on_traversal(p, t);
  }

  void remember_mac1(Peer& p, const Bytes& bytes, std::size_t offset) {
    Mac m{};
    std::memcpy(m.data(), bytes.data() + offset, kMacLen);
    p.last_mac1_sent = m;
  }

  // ---- load and cookies (responder side) ----

  bool under_load(Time t) {
    if (forced_load) return *forced_load;
    return under_load_until && t < *under_load_until;
  }

  void count_handshake(Time t) {
    // The count is kept per one-second window. Reaching the threshold marks the device as under
    // load for one second from that handshake.
    if (t - load_window_start >= std::chrono::seconds(1)) {
      load_window_start = t;
      load_count = 0;
    }
    if (++load_count >= options.under_load_threshold) under_load_until = t + std::chrono::seconds(1);
  }

  Mac cookie_for(const Endpoint& from, Time t) {
    // The secret is renewed every kCookieRefreshTime, so older cookies stop matching mac2.
    if (!cookie_secret_born || t - *cookie_secret_born >= kCookieRefreshTime) {
      cookie_secret = random_key();
      cookie_secret_born = t;
    }
    std::array<std::uint8_t, 18> source{};
    std::memcpy(source.data(), from.ip.bytes.data(), from.ip.size());
    source[from.ip.size()] = static_cast<std::uint8_t>(from.port >> 8);
    source[from.ip.size() + 1] = static_cast<std::uint8_t>(from.port);
    return mac(cookie_secret, ByteView(source.data(), from.ip.size() + 2));
  }

  // Checks mac1 and, under load, mac2; answers a missing mac2 with a cookie reply.
  bool macs_acceptable(ByteView bytes, std::size_t mac1_offset, std::uint32_t sender, const Endpoint& from,
                       Time t, Output& out) {
    // mac1 is checked before any DH work, and under load mac2 must also match a cookie bound to
    // the sender's address and port. Only messages that pass count toward the load.
    if (!mac_valid(bytes, mac1_offset, our_mac1_key)) {
      ++drops.bad_mac;
      return false;
    }
    const std::size_t mac2_offset = mac1_offset + kMacLen;
    if (under_load(t)) {
      const Mac cookie = cookie_for(from, t);
      if (!mac_valid(bytes, mac2_offset, cookie)) {
        send_cookie_reply(sender, bytes.subspan(mac1_offset, kMacLen), from, t, out);
        ++drops.bad_mac;
        return false;
      }
    }
    count_handshake(t);
    return true;
  }

  void send_cookie_reply(std::uint32_t receiver, ByteView mac1, const Endpoint& to, Time t, Output& out) {
    CookieReply reply;
    reply.receiver = receiver;
    platform.random_bytes(reply.nonce);
    const Mac cookie = cookie_for(to, t);
    // The cookie is encrypted under a key derived from our public key, with the mac1 of the
    // message being answered as additional data, so the reply only opens for the sender of that
    // message.
    xaead_seal(our_cookie_key, reply.nonce, cookie, mac1, reply.encrypted_cookie.data());
    out.datagrams.push_back(Datagram{to, encode(reply)});
  }

  // ---- receiving ----

  void receive(ByteView datagram, const Endpoint& from, Time t, Output& out) {
    auto message = parse_message(datagram);
    if (!message.ok()) {
      ++drops.malformed;
      return;
    }
    // Without a private key, well-formed messages are dropped without being counted.
    if (!private_key) return;
    std::visit(
        [&](const auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, Initiation>) receive_initiation(m, datagram, from, t, out);
          if constexpr (std::is_same_v<T, Response>) receive_response(m, datagram, from, t, out);
          if constexpr (std::is_same_v<T, CookieReply>) receive_cookie_reply(m);
          if constexpr (std::is_same_v<T, TransportView>) receive_transport(m, datagram, from, t, out);
        },
        *message);
  }

  void receive_initiation(const Initiation& m, ByteView bytes, const Endpoint& from, Time t, Output& out) {
    if (!macs_acceptable(bytes, kInitiationMac1Offset, m.sender, from, t, out)) return;
    auto opened = open_initiation_static(*private_key, our_hash, m);
    Peer* p = opened ? find_peer(opened->initiator_static) : nullptr;
    if (p == nullptr || !p->static_shared_ok || !open_initiation_timestamp(p->static_shared, m, *opened)) {
      ++drops.handshake_failed;
      return;
    }
    // A timestamp no newer than the last accepted one is a replayed initiation.
    if (std::memcmp(opened->timestamp.data(), p->newest_timestamp.data(), kTimestampLen) <= 0) {
      ++drops.handshake_failed;
      return;
    }
    Key ephemeral = random_key();
    const std::uint32_t index = new_index(*p);
    SessionKeys keys;
    auto response = make_response(*opened, ephemeral, p->preshared, index, keys);
    wipe(ephemeral);
    if (!response) {
      // The index was reserved by new_index but no keypair will own it, so it must be released
      // here.
      indices.erase(index);
      ++drops.handshake_failed;
      return;
    }
    // Updated only after the response is built, so an initiation that fails later does not raise
    // the replay threshold.
    p->newest_timestamp = opened->timestamp;
    response->receiver = m.sender;
    Bytes reply = encode(*response);
    write_macs(reply, kResponseMac1Offset, p->mac1_key, fresh_cookie(*p, t));
    remember_mac1(*p, reply, kResponseMac1Offset);

    // The new session waits as `next` until the initiator uses it.
    drop_keypair(p->next);
    p->next = std::make_unique<Keypair>(keys, index, m.sender, t, false);
    wipe(keys.send);
    wipe(keys.receive);
    // The endpoint follows the source of every authenticated message, so a peer that changes
    // address is reached at the new one.
    p->endpoint = from;
    p->received_bytes += bytes.size();
    on_authenticated_received(*p);
    on_traversal(*p, t);
    emit(*p, std::move(reply), out);
    on_authenticated_sent(*p);
    on_session_derived(*p, t);
  }

  void receive_response(const Response& m, ByteView bytes, const Endpoint& from, Time t, Output& out) {
    if (!macs_acceptable(bytes, kResponseMac1Offset, m.sender, from, t, out)) return;
    auto found = indices.find(m.receiver);
    Peer* p = found == indices.end() ? nullptr : found->second;
    // The index could belong to one of this peer's keypairs, so it must name the pending
    // initiation itself.
    if (p == nullptr || !p->pending || p->pending->local_index != m.receiver) {
      ++drops.unknown_index;
      return;
    }
    auto keys = open_response(p->pending->noise, p->pending->ephemeral_private, *private_key, p->preshared, m);
    if (!keys) {
      ++drops.handshake_failed;
      return;
    }
    const std::uint32_t index = p->pending->local_index;
    // reset() is used instead of drop_pending so that the index stays in indices and now points at
    // the new keypair.
    p->pending.reset();  // its index now names the new session
    drop_keypair(p->previous);
    p->previous = std::move(p->current);
    p->current = std::make_unique<Keypair>(*keys, index, m.sender, t, true);
    wipe(keys->send);
    wipe(keys->receive);
    p->endpoint = from;
    p->received_bytes += bytes.size();
    on_authenticated_received(*p);
    on_traversal(*p, t);
    on_handshake_complete(*p, t);
    on_session_derived(*p, t);
    // Confirm the session to the responder at once: queued packets, or a keepalive.
    if (p->queue.empty()) {
      encrypt_and_send(*p, *p->current, ByteView(), t, out);
    } else {
      flush_queue(*p, t, out);
    }
  }

  void receive_cookie_reply(const CookieReply& m) {
    auto found = indices.find(m.receiver);
    Peer* p = found == indices.end() ? nullptr : found->second;
    if (p == nullptr || !p->last_mac1_sent) {
      ++drops.unknown_index;
      return;
    }
    Mac cookie{};
    // Opened with the mac1 we last sent as additional data, so a reply made for some other message
    // fails.
    if (!xaead_open(p->cookie_key, m.nonce, m.encrypted_cookie, *p->last_mac1_sent, cookie.data())) {
      ++drops.bad_mac;
      return;
    }
    p->cookie = cookie;
    // Uses now() rather than the caller's time. The two agree within one receive call.
    p->cookie_received = now();
    p->last_mac1_sent.reset();  // one cookie per message we sent
  }

  Keypair* keypair_with_index(Peer& p, std::uint32_t index) {
    for (Keypair* k : {p.current.get(), p.previous.get(), p.next.get()}) {
      if (k != nullptr && k->local_index == index) return k;
    }
    return nullptr;
  }

  // Called when the first packet on next arrives, which confirms the responder-side session. The
  // older current becomes previous, and queued packets go out on the new session.
  void promote_next(Peer& p, Time t, Output& out) {
    drop_keypair(p.previous);
    p.previous = std::move(p.current);
    p.current = std::move(p.next);
    on_handshake_complete(p, t);
    drop_pending(p);
    flush_queue(p, t, out);
  }

  void receive_transport(const TransportView& m, ByteView bytes, const Endpoint& from, Time t, Output& out) {
    auto found = indices.find(m.receiver);
    Peer* p = found == indices.end() ? nullptr : found->second;
    Keypair* k = p == nullptr ? nullptr : keypair_with_index(*p, m.receiver);
    if (k == nullptr) {
      ++drops.unknown_index;
      return;
    }
    // Checked before decryption so that expired sessions cost no cipher work.
    if (t - k->created >= kRejectAfterTime || m.counter >= kRejectAfterMessages) {
      ++drops.expired_key;
      return;
    }
    // may_accept only peeks at the window before the costly decryption. accept updates the window
    // after authentication, so forged packets cannot move it.
    if (!k->replay.may_accept(m.counter)) {
      ++drops.replayed;
      return;
    }
    Bytes plain(m.sealed.size() - kTagLen);
    if (!k->receive.open(m.counter, m.sealed, plain.data())) {
      ++drops.bad_packet;
      return;
    }
    // Checked a second time after decryption, and a counter refused here counts as replayed.
    if (!k->replay.accept(m.counter)) {
      ++drops.replayed;
      return;
    }
    p->endpoint = from;
    p->received_bytes += bytes.size();
    if (k == p->next.get()) promote_next(*p, t, out);
    on_authenticated_received(*p);
    on_traversal(*p, t);
    // Runs after promotion, so a packet that promoted next is measured against the new current.
    rekey_if_session_ageing(*p, *k, t, out);
    if (plain.empty()) return;  // keepalive
    deliver(*p, std::move(plain), t, out);
  }

  // The initiator renews a session that is close to being refused.
  void rekey_if_session_ageing(Peer& p, const Keypair& k, Time t, Output& out) {
    // Only the initiator's current session is renewed this way, and only once per session, since
    // on_handshake_complete clears the flag.
    if (&k != p.current.get() || !k.we_initiated || p.last_minute_handshake_sent) return;
    if (t - k.created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      p.last_minute_handshake_sent = true;
      begin_handshake(p, t, out, false);
    }
  }

  void deliver(Peer& p, Bytes plain, Time t, Output& out) {
    auto inner = inspect_ip_packet(plain);
    if (!inner) {
      ++drops.bad_packet;
      return;
    }
    // The decrypted source must route back to the peer it came from, or the packet is dropped.
    if (route(inner->source) != &p) {
      ++drops.disallowed_source;
      return;
    }
    // Drops the zero padding added by the sender's padded_length, leaving the length the inner
    // header declares.
    plain.resize(inner->length);
    on_data_received(p, t);
    out.packets.push_back(std::move(plain));
  }

  void send_ip(ByteView packet, Time t, Output& out) {
    auto inner = inspect_ip_packet(packet);
    Peer* p = inner ? route(inner->destination) : nullptr;
    if (p == nullptr) {
      ++drops.no_route;
      return;
    }
    send_or_queue(*p, Bytes(packet.begin(), packet.end()), t, out);
  }

  // ---- timers ----

  static bool due(std::optional<Time>& at, Time t) {
    if (!at || t < *at) return false;
    at.reset();
    return true;
  }

  void tick_peer(Peer& p, Time t, Output& out) {
    // Not tested with due(), because begin_handshake sets retransmit_at again on each retry. The
    // attempt is abandoned once it has run for kRekeyAttemptTime since attempt_started.
    if (p.retransmit_at && t >= *p.retransmit_at) {
      if (p.attempt_started && t - *p.attempt_started >= kRekeyAttemptTime) {
        give_up_handshake(p);
      } else {
        begin_handshake(p, t, out, true);
      }
    }
    if (due(p.send_keepalive_at, t)) send_keepalive(p, t, out);
    if (due(p.new_handshake_at, t)) begin_handshake(p, t, out, false);
    if (due(p.persistent_keepalive_at, t)) send_keepalive(p, t, out);
    if (due(p.zero_keys_at, t)) {
      drop_sessions(p);
      p.queue.clear();
    }
  }

  // Queued packets are discarded with the attempt. The next outgoing packet starts a new attempt
  // through send_or_queue.
  void give_up_handshake(Peer& p) {
    p.retransmit_at.reset();
    p.attempt_started.reset();
    drop_pending(p);
    p.queue.clear();
  }

  PeerStatus status_of(const Peer& p, Time t) const {
    PeerStatus s;
    s.public_key = p.public_key;
    s.endpoint = p.endpoint;
    s.allowed_ips = p.allowed_ips;
    s.has_session = usable(p.current.get(), t);
    s.handshake_in_progress = p.retransmit_at.has_value();
    s.last_handshake = p.last_handshake;
    s.sent_bytes = p.sent_bytes;
    s.received_bytes = p.received_bytes;
    s.queued_packets = p.queue.size();
    return s;
  }
};

Device::Device(Platform& platform, DeviceOptions options) : state_(std::make_unique<State>(platform, options)) {}
Device::~Device() = default;

Status Device::configure(std::string_view text) {
  // Parsing happens outside the lock, so a malformed text changes nothing. The private key is
  // applied before the peers, so the self-check below compares against the new key.
  auto config = parse_config_text(text);
  if (!config.ok()) return config.error();
  std::lock_guard lock(mutex_);
  if (config->private_key) state_->set_private_key(*config->private_key);
  for (const PeerConfig& peer : config->peers) {
    if (state_->private_key && equal_ct(peer.public_key, state_->public_key)) continue;  // never ourselves
    state_->apply_peer(peer);
  }
  return {};
}

Output Device::start() {
  std::lock_guard lock(mutex_);
  Output out;
  // Peers with a persistent keepalive and a known endpoint get a keepalive at once. Without a
  // session, that keepalive becomes a handshake.
  state_->started = true;
  const Time t = state_->now();
  for (auto& p : state_->peers) {
    if (p->keepalive_interval > 0 && p->endpoint) state_->send_keepalive(*p, t, out);
  }
  return out;
}

Output Device::receive_datagram(ByteView datagram, const Endpoint& from) {
  std::lock_guard lock(mutex_);
  Output out;
  state_->receive(datagram, from, state_->now(), out);
  return out;
}

Output Device::send_ip_packet(ByteView packet) {
  std::lock_guard lock(mutex_);
  Output out;
  state_->send_ip(packet, state_->now(), out);
  return out;
}

Output Device::tick() {
  std::lock_guard lock(mutex_);
  Output out;
  const Time t = state_->now();
  for (auto& p : state_->peers) state_->tick_peer(*p, t, out);
  return out;
}

Key Device::public_key() const {
  std::lock_guard lock(mutex_);
  return state_->public_key;
}

std::vector<PeerStatus> Device::peers() const {
  std::lock_guard lock(mutex_);
  std::vector<PeerStatus> out;
  // Uses the same monotonic clock as State::now(), which is not const.
  const Time t = state_->platform.monotonic_now();
  for (const auto& p : state_->peers) out.push_back(state_->status_of(*p, t));
  return out;
}

DropCounts Device::drops() const {
  std::lock_guard lock(mutex_);
  return state_->drops;
}

void Device::force_under_load(std::optional<bool> under_load) {
  std::lock_guard lock(mutex_);
  state_->forced_load = under_load;
}

}  // namespace mervo::wg
