// The self-describing binary stream encoding that carries peer packets.
//
// A stream is a sequence of messages: an unsigned byte count, then a body that
// starts with a signed type id. A negative id defines a type (its description
// fills the rest of the body); a positive id carries one value of a type
// defined earlier on the same stream. Every direction of every peer connection
// starts with the definition of R_PACKET, then one R_PACKET value.
//
// The encoding primitives and the reader's parsing work on byte spans, so they
// can be tested and fuzzed without a connection; StreamWriter and StreamReader
// bind them to a ByteWriter / ByteReader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pad/packet.h"
#include "platform/codec.h"
#include "platform/conn.h"
#include "platform/error.h"

namespace mervo::stream {

// A message body must be shorter than this (1 GiB).
inline constexpr std::uint64_t kMaxBody = std::uint64_t{1} << 30;
// The first id of the program's own types; R_PACKET, the only one, gets it.
inline constexpr std::int64_t kFirstUserTypeId = 64;
inline constexpr std::int64_t kPacketTypeId = kFirstUserTypeId;
// Built-in type ids used by R_PACKET's fields.
inline constexpr std::int64_t kTypeUint = 3;
inline constexpr std::int64_t kTypeBytes = 5;

// ---- encoding primitives (append to out) ----

// 0..127 as one byte; larger values as a negated byte count, then big-endian bytes.
void put_uint(Bytes& out, std::uint64_t value);
// v >= 0 as 2v, v < 0 as 2(-v-1)+1, then as an unsigned integer.
void put_int(Bytes& out, std::int64_t value);
// Unsigned length, then the bytes.
void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes);
void put_text(Bytes& out, std::string_view text);

// ---- decoding primitives over one message body ----

// Reads from bytes it does not own: they must outlive the cursor.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  Result<std::uint64_t> get_uint();
  Result<std::int64_t> get_int();
  // A length-prefixed byte string; refuses a length past the end of the body.
  Result<std::span<const std::uint8_t>> get_bytes();

  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// ---- whole messages ----

// The 67-byte message that defines R_PACKET as type 64.
const Bytes& packet_definition_message();
// The message carrying one R_PACKET value; an error when its body would reach kMaxBody.
Result<Bytes> packet_value_message(const R_PACKET& packet);
// What a fresh writer puts on a connection for one packet: the definition, then the value.
Result<Bytes> encode_packet_stream(const R_PACKET& packet);

// The error read() gives when the stream ends before any byte of a message
// ("EOF"); compare with same(). An end inside a message, or after a
// definition but before the value, gives "unexpected EOF" instead.
const Error& end_of_stream();

// One received type description, as filed under its id.
struct FieldDescription {
  std::string name;
  std::int64_t type_id = 0;
};
struct TypeDescription {
  enum class Kind { Array, Slice, Struct, Map, External };
  Kind kind = Kind::Struct;
  std::string name;
  std::vector<FieldDescription> fields;  // Struct only
};

// Writes packets to one connection; the first write is preceded by the definition.
class StreamWriter {
 public:
  explicit StreamWriter(ByteWriter& out) : out_(out) {}
  Status write(const R_PACKET& packet);

 private:
  ByteWriter& out_;
  bool defined_ = false;
};

// Reads packets from one connection, consuming the type definitions before
// each value. It never reads past the value it returns, and it takes bytes
// from the connection only as a message needs them, so a peer's announced
// length costs memory only once its bytes have arrived.
class StreamReader {
 public:
  explicit StreamReader(ByteReader& in, std::uint64_t max_body = kMaxBody) : in_(in), max_body_(max_body) {}
  Result<R_PACKET> read();

 private:
  enum class Fill { Full, EndAtStart, EndInside };
  Result<Fill> read_exact(std::span<std::uint8_t> into);
  Result<std::uint64_t> read_message_length(bool& end_at_start);
  Status read_body(std::uint64_t length, Bytes& body);
  Status define_type(std::uint64_t magnitude, Cursor& body);

  ByteReader& in_;
  std::uint64_t max_body_;
  std::map<std::uint64_t, TypeDescription> types_;
};

// Decodes the first R_PACKET of a complete stream held in memory.
Result<R_PACKET> decode_packet(std::span<const std::uint8_t> stream_bytes);

// A ByteReader over bytes in memory, handing out at most `chunk` bytes per read.
class SpanReader : public ByteReader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> bytes, std::size_t chunk = SIZE_MAX) : bytes_(bytes), chunk_(chunk) {}
  Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override;
  std::size_t consumed() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// A ByteWriter that collects what is written.
class BytesWriter : public ByteWriter {
 public:
  Status write_all(std::span<const std::uint8_t> bytes) override;
  const Bytes& bytes() const { return bytes_; }
  std::size_t writes() const { return writes_; }

 private:
  Bytes bytes_;
  std::size_t writes_ = 0;
};

}  // namespace mervo::stream
