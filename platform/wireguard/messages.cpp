/*
 * Converts between raw datagrams and the four message records using fixed little-endian layouts.
 * parse_message checks the shared four-byte prefix, dispatches on the type byte, and checks the
 * exact or minimum length before a Reader walks the fields in wire order. encode does the reverse
 * with a zero-filled Writer. Neither Reader nor Writer checks bounds, so the length checks and the
 * fixed sizes given to Writer keep every access inside the buffer.
 */
#include "platform/wireguard/messages.h"

#include <algorithm>
#include <cstring>

namespace mervo::wg {
namespace {

// Little-endian: the bytes 01 02 03 04 give 0x04030201.
std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t read_u64(const std::uint8_t* p) {
  // The low four bytes come first, then the high four shifted up by 32.
  return static_cast<std::uint64_t>(read_u32(p)) | static_cast<std::uint64_t>(read_u32(p + 4)) << 32;
}

void write_u32(std::uint32_t v, std::uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void write_u64(std::uint64_t v, std::uint8_t* p) {
  write_u32(static_cast<std::uint32_t>(v), p);
  write_u32(static_cast<std::uint32_t>(v >> 32), p + 4);
}

// Reads fields one after another from a datagram of known length.
class Reader {
 public:
  // Starts at offset 4, past the type byte and the three reserved bytes that parse_message has
  // already checked.
  explicit Reader(ByteView bytes) : bytes_(bytes), at_(4) {}
  // Advances first, then reads from the old position.
  std::uint32_t u32() { at_ += 4; return read_u32(bytes_.data() + at_ - 4); }
  std::uint64_t u64() { at_ += 8; return read_u64(bytes_.data() + at_ - 8); }
  template <std::size_t N>
  void copy(std::array<std::uint8_t, N>& out) {
    std::memcpy(out.data(), bytes_.data() + at_, N);
    at_ += N;
  }
  // Everything after the last field read, still pointing into the original datagram.
  ByteView rest() const { return bytes_.subspan(at_); }

 private:
  ByteView bytes_;
  std::size_t at_;
};

class Writer {
 public:
  // The buffer is zero-filled, so the three reserved bytes after the type stay zero.
  Writer(std::uint8_t type, std::size_t size) : bytes_(size, 0) { bytes_[0] = type; }
  void u32(std::uint32_t v) { write_u32(v, bytes_.data() + at_); at_ += 4; }
  template <std::size_t N>
  void put(const std::array<std::uint8_t, N>& in) {
    std::memcpy(bytes_.data() + at_, in.data(), N);
    at_ += N;
  }
  // Moves the buffer out, so call it once after all fields are written.
  Bytes done() { return std::move(bytes_); }

 private:
  Bytes bytes_;
  std::size_t at_ = 4;
};

Error bad_message(const char* why) { return Error(std::string("bad WireGuard message: ") + why); }

}  // namespace

Result<Message> parse_message(ByteView datagram) {
  if (datagram.size() < 4) return bad_message("too short");
  // Reserved bytes are checked before the type, so a datagram that is wrong in both reports the
  // reserved-byte error.
  if (datagram[1] != 0 || datagram[2] != 0 || datagram[3] != 0) return bad_message("reserved bytes not zero");
  Reader in(datagram);
  switch (datagram[0]) {
    case kTypeInitiation: {
      // Exact length checks on the fixed-size messages keep every copy below in bounds.
      if (datagram.size() != kInitiationSize) return bad_message("initiation length");
      Initiation m;
      m.sender = in.u32();
      in.copy(m.ephemeral);
      in.copy(m.encrypted_static);
      in.copy(m.encrypted_timestamp);
      in.copy(m.mac1);
      in.copy(m.mac2);
      return Message(m);
    }
    case kTypeResponse: {
      if (datagram.size() != kResponseSize) return bad_message("response length");
      Response m;
      m.sender = in.u32();
      m.receiver = in.u32();
      in.copy(m.ephemeral);
      in.copy(m.encrypted_nothing);
      in.copy(m.mac1);
      in.copy(m.mac2);
      return Message(m);
    }
    case kTypeCookieReply: {
      if (datagram.size() != kCookieReplySize) return bad_message("cookie reply length");
      CookieReply m;
      m.receiver = in.u32();
      in.copy(m.nonce);
      in.copy(m.encrypted_cookie);
      return Message(m);
    }
    case kTypeTransport: {
      // Transport messages need only a minimum length, header plus tag; anything longer is packet
      // data.
      if (datagram.size() < kTransportMinSize) return bad_message("transport length");
      TransportView m;
      m.receiver = in.u32();
      m.counter = in.u64();
      // sealed borrows from the datagram, so the datagram must outlive the returned message.
      m.sealed = in.rest();
      return Message(m);
    }
    default:
      return bad_message("unknown type");
  }
}

Bytes encode(const Initiation& m) {
  Writer out(kTypeInitiation, kInitiationSize);
  out.u32(m.sender);
  out.put(m.ephemeral);
  out.put(m.encrypted_static);
  out.put(m.encrypted_timestamp);
  out.put(m.mac1);
  out.put(m.mac2);
  return out.done();
}

Bytes encode(const Response& m) {
  Writer out(kTypeResponse, kResponseSize);
  out.u32(m.sender);
  out.u32(m.receiver);
  out.put(m.ephemeral);
  out.put(m.encrypted_nothing);
  out.put(m.mac1);
  out.put(m.mac2);
  return out.done();
}

Bytes encode(const CookieReply& m) {
  Writer out(kTypeCookieReply, kCookieReplySize);
  out.u32(m.receiver);
  out.put(m.nonce);
  out.put(m.encrypted_cookie);
  return out.done();
}

// out must have room for 16 bytes; the caller writes the sealed packet right after them.
void encode_transport_header(std::uint32_t receiver, std::uint64_t counter, std::uint8_t* out) {
  out[0] = kTypeTransport;
  out[1] = out[2] = out[3] = 0;
  write_u32(receiver, out + 4);
  write_u64(counter, out + 8);
}

}  // namespace mervo::wg
