// Fuzz target: one datagram into the WireGuard message parser, then into an
// engine that plays the responder for a fixed initiator key (so a well-formed
// initiation in the corpus reaches the whole handshake path).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/wireguard/messages.h"
#include "platform/wireguard/wireguard.h"

namespace {

using namespace mervo::wg;

class FixedPlatform final : public Platform {
 public:
  Duration monotonic_now() override { return now_ += std::chrono::milliseconds(10); }
  Duration wall_clock_now() override { return std::chrono::seconds(1700000000) + now_; }
  void random_bytes(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<std::uint8_t>(state_ >> 33);
    }
  }

 private:
  Duration now_{};
  std::uint64_t state_ = 1;
};

Device& responder() {
  static FixedPlatform platform;
  static const std::unique_ptr<Device> device = [] {
    auto d = std::make_unique<Device>(platform);
    // Responder key 0x22…, initiator key 0x11… (public key below), as in the corpus.
    const std::string text = "private_key=" + std::string(64, '2') + "\npublic_key=" +
                             "7b4e909bbe7ffe44c465a220037d608ee35897d31ef972f07f74892cb0f73f13" +
                             "\npreshared_key=" + std::string(64, '5') + "\nallowed_ip=100.64.0.2/32\n";
    if (!d->configure(text).ok()) __builtin_trap();
    return d;
  }();
  return *device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView datagram(data, size);
  auto parsed = parse_message(datagram);
  if (parsed.ok() && std::holds_alternative<Initiation>(*parsed)) {
    // The layout must survive a round trip.
    if (encode(std::get<Initiation>(*parsed)) != mervo::Bytes(data, data + size)) __builtin_trap();
  }
  static const Endpoint from = *Endpoint::parse("192.0.2.2:40000");
  Output out = responder().receive_datagram(datagram, from);
  for (const auto& d : out.datagrams) {
    if (d.bytes.size() < 4) __builtin_trap();
  }
  return 0;
}
