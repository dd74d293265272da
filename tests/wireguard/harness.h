// Two engines joined by an in-memory network on a fake clock.
#pragma once

#include <cstring>
#include <deque>
#include <random>
#include <string>

#include "platform/codec.h"
#include "platform/wireguard/crypto.h"
#include "platform/wireguard/messages.h"
#include "platform/wireguard/wireguard.h"

namespace mervo::wg::testing {

using namespace std::chrono_literals;

// The monotonic clock is the public now field, which tests move forward by hand. The wall clock is
// a fixed offset plus now. Randomness comes from a seeded mt19937_64, so keys repeat for the same
// seed.
class FakePlatform final : public Platform {
 public:
  explicit FakePlatform(std::uint64_t seed = 7) : rng_(seed) {}
  Duration monotonic_now() override { return now; }
  Duration wall_clock_now() override { return std::chrono::seconds(1700000000) + now; }
  void random_bytes(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
  }
  Duration now = std::chrono::seconds(1000);

 private:
  std::mt19937_64 rng_;
};

inline Key random_key(Platform& p) {
  Key k{};
  p.random_bytes(k);
  return k;
}

// Writes two lowercase digits per byte, high nibble first, so 0xAB gives "ab".
inline std::string to_hex(ByteView bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
inline std::string hex(const Key& k) { return to_hex(k); }

// An IPv4/UDP packet (checksums left zero: the engine reads only addresses and length).
inline Bytes ipv4_packet(IpAddress source, IpAddress destination, std::string_view payload) {
  // 28 bytes are a 20-byte IPv4 header plus an 8-byte UDP header whose UDP fields stay zero. Bytes
  // 2 and 3 hold the total length big-endian, so "hello" gives 33: p[2]=0 and p[3]=33.
  Bytes p(28 + payload.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], source.bytes.data(), 4);
  std::memcpy(&p[16], destination.bytes.data(), 4);
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

// An empty datagram gives type 0.
inline std::uint8_t type_of(const Bytes& datagram) { return datagram.empty() ? 0 : datagram[0]; }

// A pad (A, 100.64.0.2) and a gateway (B, 100.64.0.1) sharing one fake clock.
struct Pair {
  // Members are initialised in declaration order, so the platform exists before the three keys are
  // drawn from it, in the order a, b, psk.
  FakePlatform platform;
  Key a_private = random_key(platform);
  Key b_private = random_key(platform);
  Key psk = random_key(platform);
  Device a{platform};
  Device b{platform};
  Endpoint a_endpoint = *Endpoint::parse("192.0.2.2:40000");
  Endpoint b_endpoint = *Endpoint::parse("192.0.2.1:13231");
  IpAddress a_ip = IpAddress::v4(100, 64, 0, 2);
  IpAddress b_ip = IpAddress::v4(100, 64, 0, 1);

  std::vector<Bytes> delivered_to_a, delivered_to_b;
  std::vector<Bytes> sent_by_a, sent_by_b;  // every datagram, delivered or not

  // b_knows_a_endpoint: whether the gateway may start handshakes itself.
  explicit Pair(bool b_knows_a_endpoint = false, std::string extra_a = "") {
    const Key a_public = public_key_of(a_private);
    const Key b_public = public_key_of(b_private);
    // A knows B's endpoint and routes the whole /10 to it, while B accepts only A's /32. A
    // configuration error is thrown so that a broken Pair fails at construction.
    Status s = a.configure("private_key=" + hex(a_private) + "\npublic_key=" + hex(b_public) +
                           "\npreshared_key=" + hex(psk) + "\nendpoint=" + b_endpoint.text() +
                           "\nallowed_ip=100.64.0.0/10\n" + extra_a);
    if (!s.ok()) throw std::runtime_error(s.error().text());
    std::string b_text = "private_key=" + hex(b_private) + "\npublic_key=" + hex(a_public) +
                         "\npreshared_key=" + hex(psk) + "\nallowed_ip=100.64.0.2/32\n";
    if (b_knows_a_endpoint) b_text += "endpoint=" + a_endpoint.text() + "\n";
    s = b.configure(b_text);
    if (!s.ok()) throw std::runtime_error(s.error().text());
  }

  Device& other(Device& d) { return &d == &a ? b : a; }

  // Delivers outputs back and forth until the network is quiet (bounded).
  void pump(Output out, Device& from) {
    // Breadth-first: each device's output is handled before the outputs it triggers. The 1000-step
    // bound stops the loop if the two devices keep answering each other.
    std::deque<std::pair<Device*, Output>> work;
    work.emplace_back(&from, std::move(out));
    for (int steps = 0; !work.empty() && steps < 1000; ++steps) {
      auto [source, output] = std::move(work.front());
      work.pop_front();
      const bool from_a = source == &a;
      // Packets in an output are recorded as delivered to the device that produced it.
      for (auto& packet : output.packets) (from_a ? delivered_to_a : delivered_to_b).push_back(packet);
      for (auto& d : output.datagrams) {
        (from_a ? sent_by_a : sent_by_b).push_back(d.bytes);
        Device& target = other(*source);
        // The receiver sees the datagram as coming from the sender's endpoint, and its reply is
        // queued for the next round.
        work.emplace_back(&target, target.receive_datagram(d.bytes, from_a ? a_endpoint : b_endpoint));
      }
    }
  }

  // Records outputs without delivering the datagrams (a network that loses everything).
  void swallow(Output out, Device& from) {
    // Keeps the same records as pump, but the other device never sees any datagram.
    const bool from_a = &from == &a;
    for (auto& packet : out.packets) (from_a ? delivered_to_a : delivered_to_b).push_back(packet);
    for (auto& d : out.datagrams) (from_a ? sent_by_a : sent_by_b).push_back(d.bytes);
  }

  Bytes a_to_b(std::string_view payload) { return ipv4_packet(a_ip, b_ip, payload); }
  Bytes b_to_a(std::string_view payload) { return ipv4_packet(b_ip, a_ip, payload); }

  // Advances the clock in steps, ticking both engines and delivering what they send.
  void run_for(Duration total, Duration step = 100ms, bool deliver = true) {
    // Each step moves the shared clock forward, then ticks a before b. The default 100 ms step
    // turns one second into ten ticks per device.
    for (Duration done{}; done < total; done += step) {
      platform.now += step;
      for (Device* d : {&a, &b}) {
        if (deliver) pump(d->tick(), *d);
        else swallow(d->tick(), *d);
      }
    }
  }

  // start sends the initiation, and the packet queued after it is carried once the handshake has
  // finished.
  void handshake() { pump(a.start(), a); pump(a.send_ip_packet(a_to_b("hello")), a); }
};

inline int count_type(const std::vector<Bytes>& datagrams, std::uint8_t type) {
  int n = 0;
  // Adds one for each datagram whose first byte equals type.
  for (const auto& d : datagrams) n += type_of(d) == type;
  return n;
}

}  // namespace mervo::wg::testing
