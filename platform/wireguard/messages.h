// WireGuard's four wire messages: their layouts, and a parser that turns one
// UDP datagram into a record or an error without touching any key.
//
// Every message starts with a one-byte type and three zero bytes; integers
// are little-endian.
//   1 initiation   148 bytes: sender(4) ephemeral(32) static(32+16) timestamp(12+16) mac1(16) mac2(16)
//   2 response      92 bytes: sender(4) receiver(4) ephemeral(32) empty(0+16) mac1(16) mac2(16)
//   3 cookie reply  64 bytes: receiver(4) nonce(24) cookie(16+16)
//   4 transport    32+ bytes: receiver(4) counter(8) packet(n+16)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "platform/codec.h"
#include "platform/error.h"
#include "platform/wireguard/crypto.h"

namespace mervo::wg {

inline constexpr std::uint8_t kTypeInitiation = 1;
inline constexpr std::uint8_t kTypeResponse = 2;
inline constexpr std::uint8_t kTypeCookieReply = 3;
inline constexpr std::uint8_t kTypeTransport = 4;

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + kTagLen;
inline constexpr std::size_t kTimestampLen = 12;
inline constexpr std::size_t kCookieLen = 16;

// Where mac1 and mac2 sit in the two handshake messages: mac1 covers every
// byte before it, mac2 every byte before mac2.
inline constexpr std::size_t kInitiationMac1Offset = 116;
inline constexpr std::size_t kInitiationMac2Offset = 132;
inline constexpr std::size_t kResponseMac1Offset = 60;
inline constexpr std::size_t kResponseMac2Offset = 76;

using Tai64n = std::array<std::uint8_t, kTimestampLen>;

struct Initiation {
  std::uint32_t sender = 0;
  Key ephemeral{};
  std::array<std::uint8_t, kKeyLen + kTagLen> encrypted_static{};
  std::array<std::uint8_t, kTimestampLen + kTagLen> encrypted_timestamp{};
  Mac mac1{};
  Mac mac2{};
};

struct Response {
  std::uint32_t sender = 0;
  std::uint32_t receiver = 0;
  Key ephemeral{};
  std::array<std::uint8_t, kTagLen> encrypted_nothing{};
  Mac mac1{};
  Mac mac2{};
};

struct CookieReply {
  std::uint32_t receiver = 0;
  std::array<std::uint8_t, kXNonceLen> nonce{};
  std::array<std::uint8_t, kCookieLen + kTagLen> encrypted_cookie{};
};

// A transport message refers to the datagram it was parsed from.
struct TransportView {
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;
  ByteView sealed;  // encrypted packet and its tag
};

using Message = std::variant<Initiation, Response, CookieReply, TransportView>;

// One datagram to one message; an error for a wrong type, a non-zero reserved
// byte or a wrong length.
Result<Message> parse_message(ByteView datagram);

// Layouts without the macs filled in (the caller computes them over the bytes).
Bytes encode(const Initiation& message);
Bytes encode(const Response& message);
Bytes encode(const CookieReply& message);
// The 16-byte transport header; the sealed packet follows it.
void encode_transport_header(std::uint32_t receiver, std::uint64_t counter, std::uint8_t* out);

}  // namespace mervo::wg
