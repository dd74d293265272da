/*
 * Encodes R_PACKET values into a stream of length-prefixed, self-describing messages and decodes
 * them back. On the writing side, one cached definition message for R_PACKET goes out before the
 * first value. On the reading side, StreamReader loops over messages and files each received type
 * description in types_ by id. It stops at the first value message and maps that value's fields
 * onto R_PACKET by name, through a plan of slots built from the filed description. All parsing
 * inside a body goes through Cursor, whose getters fail rather than read past the body. SpanReader
 * and BytesWriter adapt in-memory bytes to the same reader and writer interfaces.
 */
#include "platform/stream.h"

#include <algorithm>
#include <array>
#include <optional>

namespace mervo::stream {

namespace {

// A definition table this large never occurs between pads (they exchange one
// type); the cap keeps a hostile stream from filing descriptions forever.
constexpr std::size_t kMaxDefinitions = 256;
// Fields of the type description record: array, slice, struct, map and three external kinds.
constexpr int kWireTypeFields = 7;
// Index of the struct alternative in that record. build_definition_message writes its delta as
// this plus one, because field numbering starts from -1.
constexpr int kWireTypeStructField = 2;
// Built-in ids of scalar types a received description may add beside R_PACKET's fields.
constexpr std::int64_t kTypeBool = 1;
constexpr std::int64_t kTypeInt = 2;
constexpr std::int64_t kTypeFloat = 4;
constexpr std::int64_t kTypeText = 6;
constexpr std::int64_t kTypeComplex = 7;

// Built once and returned by copy. The reader gives it for an end inside a message, and for an end
// after a definition with no value following.
Error unexpected_eof() {
  static const Error error("unexpected EOF");
  return error;
}

// Maps the zig-zag form back to a signed value without overflowing at the extremes.
std::int64_t unzigzag(std::uint64_t u) {
  // Example: u = 5 (binary 101) gives half = 2 with the low bit set, so ~2 = -3; u = 4 gives 2.
  // Complementing instead of negating maps UINT64_MAX to INT64_MIN without signed overflow.
  std::uint64_t half = u >> 1;
  return (u & 1) ? static_cast<std::int64_t>(~half) : static_cast<std::int64_t>(half);
}

// Walks one struct: field deltas and values until a zero delta or the end of
// the body. on_field(number) reads the value of field `number`.
template <class OnField>
Status read_struct(Cursor& c, std::size_t field_count, OnField&& on_field) {
  // Starting at -1 means a first delta of 1 selects field 0. Each later delta counts forward from
  // the previous field, so field numbers rise strictly and no field can repeat.
  std::int64_t field = -1;
  while (!c.at_end()) {
    auto delta = c.get_uint();
    if (!delta) return delta.error();
    if (*delta == 0) return {};
    // room is how many fields remain after the current one. With field_count 2 and field 0 just
    // read, room is 1, so a delta of 2 is refused before on_field sees a number past the last
    // field.
    std::uint64_t room = field_count - static_cast<std::uint64_t>(field + 1);
    if (*delta > room) return Error("field delta " + std::to_string(*delta) + " past the last field");
    field += static_cast<std::int64_t>(*delta);
    Status s = on_field(static_cast<std::size_t>(field));
    if (!s) return s;
  }
  // Running out of bytes without a zero delta also ends the struct, so a terminator at the very
  // end of a body may be absent.
  return {};
}

Result<std::string> get_text(Cursor& c) {
  auto bytes = c.get_bytes();
  if (!bytes) return bytes.error();
  return std::string(bytes->begin(), bytes->end());
}

Status skip_int(Cursor& c) {
  auto v = c.get_int();
  return v ? Status{} : Status{v.error()};
}

// The common part of every description: {0: name, 1: id}.
Status read_common(Cursor& c, TypeDescription& out) {
  return read_struct(c, 2, [&](std::size_t field) -> Status {
    if (field == 0) {
      auto name = get_text(c);
      if (!name) return name.error();
      out.name = std::move(*name);
      return {};
    }
    return skip_int(c);  // the id repeats the one the message defines
  });
}

// {0: name, 1: type id}
Status read_field_description(Cursor& c, FieldDescription& out) {
  return read_struct(c, 2, [&](std::size_t field) -> Status {
    if (field == 0) {
      auto name = get_text(c);
      if (!name) return name.error();
      out.name = std::move(*name);
      return {};
    }
    // The type id is kept as a signed value; match_packet_fields and skip_slot compare it against
    // the built-in ids.
    auto id = c.get_int();
    if (!id) return id.error();
    out.type_id = *id;
    return {};
  });
}

// {0: common, 1: list of field descriptions}
Status read_struct_description(Cursor& c, TypeDescription& out) {
  return read_struct(c, 2, [&](std::size_t field) -> Status {
    if (field == 0) return read_common(c, out);
    auto count = c.get_uint();
    if (!count) return count.error();
    // Every element takes at least one byte: a larger count cannot be honest.
    if (*count > c.remaining()) return Error("field list longer than the message");
    out.fields.clear();
    for (std::uint64_t i = 0; i < *count; ++i) {
      FieldDescription f;
      Status s = read_field_description(c, f);
      if (!s) return s;
      out.fields.push_back(std::move(f));
    }
    return {};
  });
}

// Array {common, elem, len}, slice {common, elem}, map {common, key, elem},
// external {common}: only the common part matters to this reader.
Status read_other_description(Cursor& c, std::size_t field_count, TypeDescription& out) {
  // Every field past the common part is read as one signed integer and dropped, so field_count
  // only bounds which deltas are accepted: 3 for array and map, 2 for slice, 1 for the external
  // kinds.
  return read_struct(c, field_count, [&](std::size_t field) -> Status {
    if (field == 0) return read_common(c, out);
    return skip_int(c);
  });
}

Status read_type_description(Cursor& c, TypeDescription& out) {
  // seen makes the record name exactly one alternative. A second non-zero delta before the
  // terminator is an error, and a record naming none is refused after the walk.
  bool seen = false;
  Status s = read_struct(c, kWireTypeFields, [&](std::size_t field) -> Status {
    if (seen) return Error("type description of more than one kind");
    seen = true;
    switch (field) {
      case 0: out.kind = TypeDescription::Kind::Array; return read_other_description(c, 3, out);
      case 1: out.kind = TypeDescription::Kind::Slice; return read_other_description(c, 2, out);
      case kWireTypeStructField: out.kind = TypeDescription::Kind::Struct; return read_struct_description(c, out);
      case 3: out.kind = TypeDescription::Kind::Map; return read_other_description(c, 3, out);
      // Fields 4 to 6 are the three external kinds; kWireTypeFields keeps deltas from going past
      // field 6.
      default: out.kind = TypeDescription::Kind::External; return read_other_description(c, 1, out);
    }
  });
  if (!s) return s;
  if (!seen) return Error("empty type description");
  return {};
}

// ---- matching a received description to R_PACKET ----

enum class Slot { SRC, DST, SIG, COMMAND, DATA, SkipUint, SkipInt, SkipBytes, SkipComplex };

// The expected wire name, the slot that receives the value, and the built-in type id it must
// carry. The table order is also the field order written by build_definition_message and
// packet_value_message.
struct PacketField {
  std::string_view name;
  Slot slot;
  std::int64_t type_id;
};
constexpr std::array<PacketField, 5> kPacketFields{{
    {"SRC", Slot::SRC, kTypeBytes},
    {"DST", Slot::DST, kTypeBytes},
    {"SIG", Slot::SIG, kTypeBytes},
    {"COMMAND", Slot::COMMAND, kTypeUint},
    {"DATA", Slot::DATA, kTypeBytes},
}};

// Received fields that R_PACKET lacks are read and dropped; this reader can
// drop the built-in scalar types and refuses anything else.
Result<Slot> skip_slot(const FieldDescription& f) {
  // Bool, uint and float values are read as one unsigned integer, and int as a signed one. Bytes
  // and text are read as a length-prefixed string, and complex as two unsigned integers.
  switch (f.type_id) {
    case kTypeBool:
    case kTypeUint:
    case kTypeFloat: return Slot::SkipUint;
    case kTypeInt: return Slot::SkipInt;
    case kTypeBytes:
    case kTypeText: return Slot::SkipBytes;
    case kTypeComplex: return Slot::SkipComplex;
    default: return Error("field " + f.name + " has a type this reader cannot skip: " + std::to_string(f.type_id));
  }
}

// Builds one slot per received field, in received order, so field number i of a value maps to
// plan[i]. A received name that matches an R_PACKET field must also carry that field's type id;
// other names get a skip slot. Example: received fields {DATA bytes, Extra int} give the plan
// {DATA, SkipInt}.
Result<std::vector<Slot>> match_packet_fields(const TypeDescription& t) {
  if (t.kind != TypeDescription::Kind::Struct) return Error("type is not a struct: cannot read R_PACKET");
  std::vector<Slot> plan;
  bool any_match = false;
  for (const auto& f : t.fields) {
    if (f.name.empty()) return Error("field description without a name");
    auto known = std::find_if(kPacketFields.begin(), kPacketFields.end(), [&](const PacketField& p) { return p.name == f.name; });
    if (known == kPacketFields.end()) {
      auto skip = skip_slot(f);
      if (!skip) return skip.error();
      plan.push_back(*skip);
      continue;
    }
    if (known->type_id != f.type_id) return Error("field " + f.name + " has type " + std::to_string(f.type_id) + ", want " + std::to_string(known->type_id));
    plan.push_back(known->slot);
    any_match = true;
  }
  // A struct sharing no name with R_PACKET would decode every value to a default R_PACKET, so it
  // is refused.
  if (!any_match) return Error("type has no field in common with R_PACKET");
  return plan;
}

Status read_slot(Cursor& c, Slot slot, R_PACKET& p) {
  // assign copies the bytes, so the packet does not point into the message buffer that read()
  // discards when it returns.
  auto take_bytes = [&](Bytes& into) -> Status {
    auto b = c.get_bytes();
    if (!b) return b.error();
    into.assign(b->begin(), b->end());
    return {};
  };
  switch (slot) {
    case Slot::SRC: return take_bytes(p.SRC);
    case Slot::DST: return take_bytes(p.DST);
    case Slot::SIG: return take_bytes(p.SIG);
    case Slot::DATA: return take_bytes(p.DATA);
    case Slot::COMMAND: {
      auto v = c.get_uint();
      if (!v) return v.error();
      // COMMAND travels as an unsigned integer. Values above 0xFFFF are refused before the cast;
      // the writer sends it through std::uint16_t.
      if (*v > 0xFFFF) return Error("COMMAND " + std::to_string(*v) + " out of range");
      p.COMMAND = static_cast<MessageType>(*v);
      return {};
    }
    case Slot::SkipUint: {
      auto v = c.get_uint();
      return v ? Status{} : Status{v.error()};
    }
    case Slot::SkipInt: return skip_int(c);
    case Slot::SkipBytes: {
      auto b = c.get_bytes();
      return b ? Status{} : Status{b.error()};
    }
    case Slot::SkipComplex: {
      for (int i = 0; i < 2; ++i) {
        auto v = c.get_uint();
        if (!v) return v.error();
      }
      return {};
    }
  }
  // Reached only for a value outside the enum's listed slots.
  return Error("unknown field slot");
}

// Because the plan's size is the field count, read_struct refuses any delta past the received
// description's last field. Fields the value leaves out keep their default-constructed values in
// p.
Result<R_PACKET> read_packet_value(Cursor& c, const TypeDescription& t) {
  auto plan = match_packet_fields(t);
  if (!plan) return plan.error();
  R_PACKET p;
  Status s = read_struct(c, plan->size(), [&](std::size_t field) { return read_slot(c, (*plan)[field], p); });
  if (!s) return s.error();
  return p;
}

// Writes the definition body by hand, in the delta form that read_type_description parses. It
// starts with the negated id and a delta of 3 into field 2, the struct description. Next comes the
// common part {name, id}, then the field list with one {name, type id} struct per kPacketFields
// entry. Two zero bytes close the struct description and the type description, and the body is
// then prefixed with its length.
Bytes build_definition_message() {
  Bytes body;
  // With zig-zag coding -64 becomes 127; the reader sees the odd value and recovers (127 >> 1) + 1
  // = 64.
  put_int(body, -kPacketTypeId);
  put_uint(body, kWireTypeStructField + 1);  // delta to field 2: struct description
  put_uint(body, 1);                         // field 0: common part
  put_uint(body, 1);
  put_text(body, "R_PACKET");
  // Delta 1 again: field 1 of the common part, the id.
  put_uint(body, 1);
  put_int(body, kPacketTypeId);
  body.push_back(0);  // end of common part
  put_uint(body, 1);  // field 1: the list of fields
  put_uint(body, kPacketFields.size());
  for (const auto& f : kPacketFields) {
    // Each field description is its own struct: delta 1 to the name, delta 1 to the type id, then
    // a zero to close it.
    put_uint(body, 1);
    put_text(body, f.name);
    put_uint(body, 1);
    put_int(body, f.type_id);
    body.push_back(0);
  }
  body.push_back(0);  // end of struct description
  body.push_back(0);  // end of type description
  Bytes message;
  put_uint(message, body.size());
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

}  // namespace

// ---- primitives ----

void put_uint(Bytes& out, std::uint64_t value) {
  // Example: 300 = 0x012C needs two bytes, so the output is 0xFE (256 - 2), 0x01, 0x2C. The loop
  // fills be from its end, so the significant bytes sit together in big-endian order.
  if (value <= 0x7F) {
    out.push_back(static_cast<std::uint8_t>(value));
    return;
  }
  std::array<std::uint8_t, 8> be{};
  int n = 0;
  for (std::uint64_t v = value; v != 0; v >>= 8) be[7 - n++] = static_cast<std::uint8_t>(v & 0xFF);
  out.push_back(static_cast<std::uint8_t>(256 - n));
  out.insert(out.end(), be.end() - n, be.end());
}

void put_int(Bytes& out, std::int64_t value) {
  // Complementing before the shift avoids negating INT64_MIN. For example, -1 becomes 1, 1 becomes
  // 2, and -3 becomes 5.
  std::uint64_t u = value < 0 ? (~static_cast<std::uint64_t>(value) << 1) | 1 : static_cast<std::uint64_t>(value) << 1;
  put_uint(out, u);
}

void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
  put_uint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_text(Bytes& out, std::string_view text) {
  put_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<std::uint64_t> Cursor::get_uint() {
  if (at_end()) return Error("unsigned integer past the end of the message");
  std::uint8_t b = bytes_[pos_++];
  if (b <= 0x7F) return std::uint64_t{b};
  // 256 - b turns the count byte back into a byte count: 0xFE gives 2, and 0xF8 gives 8. Bytes
  // 0x80 to 0xF7 give counts of 9 or more and are refused.
  std::size_t n = 256 - b;
  if (n > 8) return Error("invalid unsigned integer: byte count " + std::to_string(n));
  if (n > remaining()) return Error("unsigned integer past the end of the message");
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value = (value << 8) | bytes_[pos_++];
  return value;
}

Result<std::int64_t> Cursor::get_int() {
  auto u = get_uint();
  if (!u) return u.error();
  return unzigzag(*u);
}

Result<std::span<const std::uint8_t>> Cursor::get_bytes() {
  auto n = get_uint();
  if (!n) return n.error();
  if (*n > remaining()) return Error("byte string of length " + std::to_string(*n) + " past the end of the message");
  // The result is a view into the cursor's bytes, not a copy.
  auto out = bytes_.subspan(pos_, static_cast<std::size_t>(*n));
  pos_ += out.size();
  return out;
}

// ---- messages ----

const Bytes& packet_definition_message() {
  // Built on the first call and then shared, so StreamWriter and encode_packet_stream both send
  // this same buffer.
  static const Bytes message = build_definition_message();
  return message;
}

// Each delta is measured from the last field written, so omitted fields are simply stepped over.
// With only DST and DATA set, the deltas are 2 (from -1 to 1) and 3 (from 1 to 4).
Result<Bytes> packet_value_message(const R_PACKET& p) {
  Bytes body;
  put_int(body, kPacketTypeId);
  int last = -1;
  auto field = [&](int number) {
    put_uint(body, static_cast<std::uint64_t>(number - last));
    last = number;
  };
  auto bytes_field = [&](int number, const Bytes& value) {
    if (value.empty()) return;  // zero values are left out
    field(number);
    put_bytes(body, value);
  };
  bytes_field(0, p.SRC);
  bytes_field(1, p.DST);
  bytes_field(2, p.SIG);
  // A TEXT command is left out, the same way empty byte fields are.
  if (p.COMMAND != MessageType::TEXT) {
    field(3);
    put_uint(body, static_cast<std::uint16_t>(p.COMMAND));
  }
  bytes_field(4, p.DATA);
  // The zero delta closes the struct.
  body.push_back(0);
  // The limit applies to the body alone, the same quantity the reader checks against kMaxBody.
  if (body.size() >= kMaxBody) return Error("message too long: " + std::to_string(body.size()) + " bytes");
  Bytes message;
  // Nine bytes is the longest prefix put_uint writes: one count byte plus eight value bytes.
  message.reserve(body.size() + 9);
  put_uint(message, body.size());
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

Result<Bytes> encode_packet_stream(const R_PACKET& packet) {
  auto value = packet_value_message(packet);
  if (!value) return value.error();
  // Produces the same bytes a fresh StreamWriter passes to write_all in its first write: the
  // definition, then the value.
  Bytes out = packet_definition_message();
  out.insert(out.end(), value->begin(), value->end());
  return out;
}

const Error& end_of_stream() {
  static const Error error("EOF");
  return error;
}

// ---- writer ----

Status StreamWriter::write(const R_PACKET& packet) {
  auto value = packet_value_message(packet);
  if (!value) return value.error();  // nothing written, not even the definition
  if (!defined_) {
    Status s = out_.write_all(packet_definition_message());
    if (!s) return s;
    // defined_ is set only after the definition went out in full, so after a failed write the next
    // call sends it again.
    defined_ = true;
  }
  return out_.write_all(*value);
}

// ---- reader ----

Result<StreamReader::Fill> StreamReader::read_exact(std::span<std::uint8_t> into) {
  // Tells a stream that ends before the first byte apart from one that ends partway.
  // read_message_length uses this to separate a clean end from a truncated message.
  std::size_t got = 0;
  while (got < into.size()) {
    auto n = in_.read_some(into.subspan(got));
    if (!n) return n.error();
    if (*n == 0) return got == 0 ? Fill::EndAtStart : Fill::EndInside;
    got += *n;
  }
  return Fill::Full;
}

Result<std::uint64_t> StreamReader::read_message_length(bool& end_at_start) {
  end_at_start = false;
  std::uint8_t first = 0;
  auto fill = read_exact(std::span(&first, 1));
  if (!fill) return fill.error();
  if (*fill == Fill::EndAtStart) {
    end_at_start = true;
    return end_of_stream();
  }
  std::uint64_t length = first;
  if (first > 0x7F) {
    std::size_t n = 256 - first;
    // The same count-byte rule as Cursor::get_uint, applied to bytes still arriving from the
    // connection.
    if (n > 8) return Error("invalid message length: byte count " + std::to_string(n));
    std::array<std::uint8_t, 8> be{};
    auto rest = read_exact(std::span(be.data(), n));
    if (!rest) return rest.error();
    if (*rest != Fill::Full) return unexpected_eof();
    length = 0;
    for (std::size_t i = 0; i < n; ++i) length = (length << 8) | be[i];
  }
  // max_body_ lets a caller set a limit lower than kMaxBody. Both checks run before any body byte
  // is read.
  if (length >= kMaxBody || length > max_body_) return Error("message too long: " + std::to_string(length) + " bytes");
  // A body holds at least its type id, so a zero length is refused.
  if (length == 0) return Error("empty message");
  return length;
}

Status StreamReader::read_body(std::uint64_t length, Bytes& body) {
  body.clear();
  // Reading through a fixed 4096-byte chunk grows body only by bytes that actually arrived.
  std::array<std::uint8_t, 4096> chunk;
  while (body.size() < length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - body.size()));
    auto n = in_.read_some(std::span(chunk.data(), want));
    if (!n) return n.error();
    if (*n == 0) return unexpected_eof();
    body.insert(body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  return {};
}

// magnitude is the positive id being defined. Ids below kFirstUserTypeId are built in and cannot
// be defined, no id may be defined twice, and at most kMaxDefinitions descriptions are kept. The
// description must fill the rest of the body exactly.
Status StreamReader::define_type(std::uint64_t magnitude, Cursor& body) {
  if (magnitude < static_cast<std::uint64_t>(kFirstUserTypeId)) return Error("definition of reserved type id " + std::to_string(magnitude));
  if (types_.contains(magnitude)) return Error("type id " + std::to_string(magnitude) + " defined twice");
  if (types_.size() >= kMaxDefinitions) return Error("too many type definitions");
  TypeDescription t;
  Status s = read_type_description(body, t);
  if (!s) return s;
  if (!body.at_end()) return Error("bytes left after the type description");
  types_.emplace(magnitude, std::move(t));
  return {};
}

// Reads definition messages, filing each one, until the first value message, then decodes that
// value against the description filed under its id. defined_this_call turns a clean end after a
// definition into an unexpected EOF, since a definition read in this call must be followed by a
// value.
Result<R_PACKET> StreamReader::read() {
  bool defined_this_call = false;
  Bytes body;
  for (;;) {
    bool end_at_start = false;
    auto length = read_message_length(end_at_start);
    if (!length) {
      if (end_at_start && defined_this_call) return unexpected_eof();
      return length.error();
    }
    Status s = read_body(*length, body);
    if (!s) return s.error();

    Cursor c(body);
    auto id = c.get_uint();  // zig-zag form of the signed id
    if (!id) return id.error();
    if (*id & 1) {  // negative: a definition of type (u >> 1) + 1
      Status d = define_type((*id >> 1) + 1, c);
      if (!d) return d.error();
      defined_this_call = true;
      continue;
    }
    // An even zig-zag form halves to the id: 128 means type 64.
    std::uint64_t type_id = *id >> 1;
    if (type_id == 0) return Error("value of type id 0");
    if (type_id < static_cast<std::uint64_t>(kFirstUserTypeId)) return Error("value of built-in type " + std::to_string(type_id) + " is not an R_PACKET");
    auto t = types_.find(type_id);
    if (t == types_.end()) return Error("value of undefined type id " + std::to_string(type_id));
    return read_packet_value(c, t->second);
  }
}

// Bytes after the first value are left unread.
Result<R_PACKET> decode_packet(std::span<const std::uint8_t> stream_bytes) {
  SpanReader in(stream_bytes);
  StreamReader reader(in);
  return reader.read();
}

Result<std::size_t> SpanReader::read_some(std::span<std::uint8_t> buffer) {
  // chunk_ caps each hand-out. At the end of the bytes n is 0, which StreamReader takes as the end
  // of the stream.
  std::size_t n = std::min({buffer.size(), bytes_.size() - pos_, chunk_});
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
  pos_ += n;
  return n;
}

Status BytesWriter::write_all(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  // writes_ counts calls, not bytes, so a caller can see how many separate writes were made.
  ++writes_;
  return {};
}

}  // namespace mervo::stream
