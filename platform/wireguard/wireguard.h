// A WireGuard protocol engine with no sockets and no threads of its own.
//
// The engine is driven from outside. The glue that owns the UDP socket, the
// TCP/IP stack and a timer thread calls three entry points, and each returns
// the work the glue must then do (an Output):
//
//   receive_datagram(bytes, from)  a UDP datagram arrived from `from`
//   send_ip_packet(bytes)          the stack wants to send this IP packet
//   tick()                         time passed; call it about every 100 ms
//
//   Output::datagrams  send each `bytes` as one UDP datagram to `to`
//   Output::packets    hand each decrypted IP packet to the stack
//
// Time and randomness come from an injected Platform, so tests drive whole
// handshakes, rekeys and expiries on a fake clock.
//
// Typical glue:
//   SystemPlatform platform;
//   Device device(platform);
//   if (auto s = device.configure(text); !s.ok()) fail(s.error());
//   dispatch(device.start());                // first handshake if keepalive is set
//   udp thread:    dispatch(device.receive_datagram(buf, from));
//   stack output:  dispatch(device.send_ip_packet(packet));
//   timer thread:  every 100 ms dispatch(device.tick());
// where dispatch() sends the datagrams and injects the packets into the stack.
//
// Thread safety: every public member may be called from any thread at any
// time; one internal mutex serialises them. Nothing calls back into the glue:
// results are returned, so the glue acts on them after the lock is released
// and can never deadlock against the engine. Datagrams from two threads may
// leave in a different order than they were made; the receiver's replay
// window accepts that.
//
// Configuration text: the "key=value" lines of WireGuard's cross-platform
// configuration protocol, keys in lower-case hex:
//   private_key=<64 hex>                  the device's own key
//   public_key=<64 hex>                   opens (or selects) a peer; the lines below belong to it
//   preshared_key=<64 hex>
//   endpoint=<IPv4>:<port> | [<IPv6>]:<port>
//   allowed_ip=<address>/<prefix>         may repeat
//   persistent_keepalive_interval=<seconds, 0 = off>
// Empty lines are ignored; any other key is refused with an error naming it,
// and a refused text changes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codec.h"
#include "platform/error.h"
#include "platform/wireguard/address.h"
#include "platform/wireguard/crypto.h"

namespace mervo::wg {

using Duration = std::chrono::nanoseconds;

// The protocol's timing and counting constants.
inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);
inline constexpr Duration kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr Duration kRejectAfterTime = std::chrono::seconds(180);
inline constexpr Duration kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr Duration kRekeyTimeout = std::chrono::seconds(5);
inline constexpr Duration kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr Duration kCookieRefreshTime = std::chrono::seconds(120);
inline constexpr Duration kMaxRetryJitter = std::chrono::milliseconds(333);
inline constexpr std::size_t kMaxQueuedPackets = 128;

// What the engine needs from the world. Tests substitute a fake clock.
class Platform {
 public:
  virtual ~Platform() = default;
  // A clock that never goes back, from any origin; drives every timer.
  virtual Duration monotonic_now() = 0;
  // Wall-clock time since the Unix epoch, for handshake timestamps.
  virtual Duration wall_clock_now() = 0;
  // Cryptographically strong random bytes (keys, indices, nonces, jitter).
  virtual void random_bytes(std::span<std::uint8_t> out) = 0;
};

// steady_clock, system_clock and OpenSSL's RAND_bytes.
class SystemPlatform final : public Platform {
 public:
  Duration monotonic_now() override;
  Duration wall_clock_now() override;
  void random_bytes(std::span<std::uint8_t> out) override;
};

struct Datagram {
  Endpoint to;
  Bytes bytes;
};

struct Output {
  std::vector<Datagram> datagrams;  // to send, in order
  std::vector<Bytes> packets;       // decrypted IP packets to deliver, in order
  bool empty() const { return datagrams.empty() && packets.empty(); }
};

// Parsed configuration text (see the header comment for the lines).
struct PeerConfig {
  Key public_key{};
  std::optional<Key> preshared_key;
  std::optional<Endpoint> endpoint;
  std::vector<IpPrefix> allowed_ips;
  std::optional<std::uint16_t> persistent_keepalive;  // seconds
};
struct DeviceConfig {
  std::optional<Key> private_key;
  std::vector<PeerConfig> peers;
};
Result<DeviceConfig> parse_config_text(std::string_view text);
// 64 lower-case hex digits to a key.
std::optional<Key> key_from_hex(std::string_view text);

// A snapshot of one peer for status lines and tests.
struct PeerStatus {
  Key public_key{};
  std::optional<Endpoint> endpoint;
  std::vector<IpPrefix> allowed_ips;
  bool has_session = false;                 // a key we may send with right now
  bool handshake_in_progress = false;
  std::optional<Duration> last_handshake;   // monotonic time of the last completed handshake
  std::uint64_t sent_bytes = 0;             // datagram bytes
  std::uint64_t received_bytes = 0;
  std::size_t queued_packets = 0;
};

// Counters of what was dropped and why; for logs and tests.
struct DropCounts {
  std::uint64_t malformed = 0;        // not a WireGuard message
  std::uint64_t bad_mac = 0;          // mac1 wrong, or mac2 missing under load
  std::uint64_t handshake_failed = 0; // decryption, unknown peer, replayed timestamp
  std::uint64_t unknown_index = 0;    // no session or handshake with that index
  std::uint64_t expired_key = 0;      // key too old or used too often
  std::uint64_t bad_packet = 0;       // transport authentication failed
  std::uint64_t replayed = 0;         // transport counter seen before or too old
  std::uint64_t disallowed_source = 0;// inner source outside the peer's allowed IPs
  std::uint64_t no_route = 0;         // outgoing packet with no peer for its destination
  std::uint64_t queue_overflow = 0;   // oldest queued packet dropped for a new one
};

struct DeviceOptions {
  // Inner packets are padded to a multiple of 16 bytes, but not beyond this.
  std::size_t mtu = 1300;
  // Handshake messages per second above which the device asks for cookies.
  unsigned under_load_threshold = 128;
};

class Device {
 public:
  explicit Device(Platform& platform, DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies configuration text; on error nothing changes.
  Status configure(std::string_view text);
  // Brings the device up: peers with a persistent keepalive and an endpoint
  // start their first handshake at once.
  Output start();

  Output receive_datagram(ByteView datagram, const Endpoint& from);
  // A packet whose destination no peer's allowed IPs cover is dropped; one
  // sent before a session exists waits in a bounded queue (the oldest goes
  // first when full) and leaves when the handshake completes.
  Output send_ip_packet(ByteView packet);
  Output tick();

  Key public_key() const;
  std::vector<PeerStatus> peers() const;
  DropCounts drops() const;

  // Overrides the device's own load detection (tests and benchmarks):
  // true = always answer handshakes with cookie replies unless mac2 is valid,
  // false = never; nothing = automatic.
  void force_under_load(std::optional<bool> under_load);

 private:
  struct State;
  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;
};

}  // namespace mervo::wg
