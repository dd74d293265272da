// The peer packet stream: exact bytes, round trips, descriptions read by name, refusals.
#include "platform/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

using namespace mervo;
using namespace mervo::stream;

// The largest single allocation made while the flag is up, to show that the
// reader never allocates from a length before the bytes arrive.
namespace {
// Raised only around the single call under test, so that allocations made by the test framework
// before and after it are not counted.
std::atomic<bool> g_track{false};
// Holds the size of the biggest request seen while g_track is set; the test resets it to zero
// before each measured call.
std::atomic<std::size_t> g_largest{0};
}  // namespace
// Replaces the global allocation function for the whole test binary, so every new made inside the
// reader, including container growth, passes through here and can be measured.
void* operator new(std::size_t size) {
  if (g_track.load() && size > g_largest.load()) g_largest.store(size);
  // A zero-byte request is turned into one byte because new must hand back a usable non-null
  // pointer, while malloc(0) may return null.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both delete forms free with free() to match the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Spaces are ignored and digits are taken in pairs, so "FF 80" gives {0xFF, 0x80}; a trailing odd
// digit is dropped by the i + 1 bound, and a non-hex pair makes stoul throw.
Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Joins the parts in the order given; empty parts add nothing.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Frames a body as one stream message: its length as an unsigned integer, then the body, so a
// 3-byte body gets the single prefix byte 03 and a 200-byte body gets FF C8.
Bytes message(const Bytes& body) {
  Bytes out;
  put_uint(out, body.size());
  return cat({out, body});
}

// A definition message of a struct type with the given fields.
Bytes struct_definition(std::int64_t id, const std::vector<std::pair<std::string, std::int64_t>>& fields, std::string_view name = "R_PACKET") {
  Bytes body;
  // The type id is written negated, which marks the message as a definition; value messages (see
  // value below) carry the same id positive.
  put_int(body, -id);
  put_uint(body, 3);
  put_uint(body, 1);
  put_uint(body, 1);
  put_text(body, name);
  put_uint(body, 1);
  put_int(body, id);
  body.push_back(0);
  put_uint(body, 1);
  put_uint(body, fields.size());
  // A named field writes its name between two markers; an empty name takes the other branch and
  // writes no name, which the "field without a name" refusal relies on.
  for (const auto& [field_name, type] : fields) {
    if (!field_name.empty()) {
      put_uint(body, 1);
      put_text(body, field_name);
      put_uint(body, 1);
    } else {
      put_uint(body, 2);
    }
    // The field type goes through put_int, so type 5 appears in the bytes as 0A and type 3 as 06.
    put_int(body, type);
    body.push_back(0);
  }
  body.push_back(0);
  body.push_back(0);
  return message(body);
}

// Field names and type ids in R_PACKET order; struct_definition(64, kPacketFields) produces the
// same 67 bytes as kDefinitionHex.
const std::vector<std::pair<std::string, std::int64_t>> kPacketFields = {
    {"SRC", 5}, {"DST", 5}, {"SIG", 5}, {"COMMAND", 3}, {"DATA", 5}};

// The caller's field bytes must already carry their own deltas and, if wanted, the closing zero;
// only the id and the length prefix are added here.
Bytes value(std::int64_t id, const Bytes& fields) {
  Bytes body;
  put_int(body, id);
  return message(cat({body, fields}));
}

Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

// Fixed sizes give a fixed overhead: id 2 bytes, SRC and DST 1 delta + 1 length + 44 each, SIG 1 +
// 1 + 64, so 160 body bytes come before COMMAND and DATA.
R_PACKET sample_packet(MessageType cmd, std::size_t data_len) {
  R_PACKET p;
  p.SRC = repeat('A', 44);
  p.DST = repeat('B', 44);
  p.SIG = repeat(0x5A, 64);
  p.COMMAND = cmd;
  p.DATA = repeat('d', data_len);
  return p;
}

// The first byte 42 is the length prefix, 66 body bytes, which with the prefix itself makes the 67
// bytes checked below.
const char* kDefinitionHex =
    "42 7F 03 01 01 08 52 5F 50 41 43 4B 45 54 01 FF 80 00 01 05 01 03 53 52 43 01 0A 00 01 03 44 53 54 01 0A 00 "
    "01 03 53 49 47 01 0A 00 01 07 43 4F 4D 4D 41 4E 44 01 06 00 01 04 44 41 54 41 01 0A 00 00 00";

TEST(StreamEncoding, DefinitionOfRPacketIsThe67KnownBytes) {
  EXPECT_EQ(packet_definition_message(), hex(kDefinitionHex));
  EXPECT_EQ(packet_definition_message().size(), 67u);
}

// Traced: 0F is the 15-byte body, FF 80 the id 64, 01 02 41 42 is SRC "AB", delta 02 skips the
// empty DST to SIG with its 3 bytes, 01 FF B7 is COMMAND, and 00 closes the value; empty DATA is
// left out.
TEST(StreamEncoding, WorkedExampleIs16Bytes) {
  R_PACKET p;
  p.SRC = to_bytes("AB");
  p.SIG = {1, 2, 3};
  p.COMMAND = MessageType::KEY_ERROR;
  auto m = packet_value_message(p);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, hex("0F FF 80 01 02 41 42 02 03 01 02 03 01 FF B7 00"));
}

// Every field is empty, so the body is only the id FF 80 and the closing 00, three bytes behind
// the prefix 03.
TEST(StreamEncoding, EmptyPacketIsFourBytes) {
  auto m = packet_value_message(R_PACKET{});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, hex("03 FF 80 00"));
}

// From sample_packet's 160 bytes: MSG_ACK adds COMMAND in 2 bytes, DATA 1 + 1 + 9 and the closing
// 00 for 174 (FF AE), 176 in all; KEY_ERROR has no DATA, 160 + 3 + 1 = 164 (FF A4); KEY_INIT's 113
// bytes give 279, which needs the three-byte prefix FE 01 17.
TEST(StreamEncoding, LengthPrefixesOfRealPackets) {
  struct Case {
    MessageType cmd;
    std::size_t data_len;
    const char* prefix;
    std::size_t total;
  };
  const Case cases[] = {
      {MessageType::MSG_ACK, 9, "FF AE", 176},
      {MessageType::KEY_ERROR, 0, "FF A4", 166},
      {MessageType::KEY_INIT, 113, "FE 01 17", 282},
  };
  for (const auto& c : cases) {
    auto m = packet_value_message(sample_packet(c.cmd, c.data_len));
    ASSERT_TRUE(m.ok());
    Bytes prefix = hex(c.prefix);
    EXPECT_EQ(Bytes(m->begin(), m->begin() + static_cast<std::ptrdiff_t>(prefix.size())), prefix) << String(c.cmd);
    EXPECT_EQ(m->size(), c.total) << String(c.cmd);
  }
}

// 200 is above 127, so the prefix takes two bytes, FF then C8, and the whole message is 202 bytes.
TEST(StreamEncoding, TwoHundredByteBodyHasPrefixFFC8) {
  R_PACKET p;
  p.DATA = repeat(7, 194);  // id 2 + delta 1 + length 2 + 194 + end 1 = 200
  auto m = packet_value_message(p);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)[0], 0xFF);
  EXPECT_EQ((*m)[1], 0xC8);
  EXPECT_EQ(m->size(), 202u);
}

// Values up to 127 are one byte; larger ones are a byte holding the negated byte count (FF one, FE
// two, F8 eight) followed by the big-endian bytes, so 1000 becomes FE 03 E8; at_end shows the
// reader consumed exactly those bytes.
TEST(StreamEncoding, UnsignedIntegerExamples) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00"}, {127, "7F"}, {128, "FF 80"}, {183, "FF B7"}, {256, "FE 01 00"}, {1000, "FE 03 E8"}, {65535, "FE FF FF"},
      {66, "42"}, {180, "FF B4"}, {181, "FF B5"}, {UINT64_MAX, "F8 FF FF FF FF FF FF FF FF"}};
  for (const auto& [v, bytes] : cases) {
    Bytes out;
    put_uint(out, v);
    EXPECT_EQ(out, hex(bytes)) << v;
    Cursor c(out);
    auto back = c.get_uint();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, v);
    EXPECT_TRUE(c.at_end());
  }
}

// Signed values are folded before the unsigned form: n >= 0 becomes 2n, negative n becomes 2(-n -
// 1) + 1, so 3 gives 6, -64 gives 127 (7F), 64 gives 128 (FF 80), and INT64_MIN gives the all-ones
// eight-byte form.
TEST(StreamEncoding, SignedIntegerExamples) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "00"}, {3, "06"}, {5, "0A"}, {-1, "01"}, {64, "FF 80"}, {-64, "7F"},
      {INT64_MAX, "F8 FF FF FF FF FF FF FF FE"}, {INT64_MIN, "F8 FF FF FF FF FF FF FF FF"}};
  for (const auto& [v, bytes] : cases) {
    Bytes out;
    put_int(out, v);
    EXPECT_EQ(out, hex(bytes)) << v;
    Cursor c(out);
    auto back = c.get_int();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, v);
  }
}

// FE 00 05 spends two bytes on the value 5, which the writer would put in one; the reader still
// takes it.
TEST(StreamEncoding, ReaderAcceptsLongerThanShortestIntegers) {
  Bytes bytes = hex("FE 00 05");
  Cursor c(bytes);
  auto v = c.get_uint();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 5u);
}

// Three writes means the definition goes out on the first value only, and each message reaches the
// sink as one write_all call rather than piecewise.
TEST(StreamWriter, DefinitionOnceThenOneWritePerValue) {
  BytesWriter out;
  StreamWriter w(out);
  R_PACKET p = sample_packet(MessageType::MSG, 10);
  ASSERT_TRUE(w.write(p).ok());
  ASSERT_TRUE(w.write(R_PACKET{}).ok());
  EXPECT_EQ(out.writes(), 3u);
  auto value = packet_value_message(p);
  ASSERT_TRUE(value.ok());
  Bytes expected = cat({hex(kDefinitionHex), *value, hex("03 FF 80 00")});
  EXPECT_EQ(out.bytes(), expected);
}

// Each packet is read back through chunks of 1, 7 and unlimited bytes, so every length prefix and
// field may be split across reads; the large DATA gets a varying pattern so a shifted or reordered
// byte shows up.
TEST(StreamRoundTrip, EmptyAndLargeFields) {
  std::vector<R_PACKET> packets;
  packets.push_back(R_PACKET{});
  packets.push_back(sample_packet(MessageType::MSG, 0));
  packets.push_back(sample_packet(MessageType::KEY_INIT, 113));
  R_PACKET large = sample_packet(MessageType::MSG, 3 * 1024 * 1024 + 17);
  for (std::size_t i = 0; i < large.DATA.size(); ++i) large.DATA[i] = static_cast<std::uint8_t>(i * 31);
  packets.push_back(large);
  R_PACKET only_command;
  only_command.COMMAND = MessageType::PAD_QUIT;
  packets.push_back(only_command);
  for (const auto& p : packets) {
    auto stream = encode_packet_stream(p);
    ASSERT_TRUE(stream.ok());
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, SIZE_MAX}) {
      // Byte-by-byte reading of the 3 MiB packet is skipped only to keep the run short; the other
      // chunk sizes still cover it.
      if (chunk == 1 && p.DATA.size() > 100000) continue;
      SpanReader in(*stream, chunk);
      StreamReader r(in);
      auto back = r.read();
      ASSERT_TRUE(back.ok()) << back.error().text();
      EXPECT_EQ(*back, p);
    }
  }
}

// Empty DATA is omitted from the bytes, so the message ends with COMMAND's B7 and the closing 00,
// yet the decoded packet still has an empty DATA.
TEST(StreamReader, EmptyDataIsAbsentAndReadsBackEmpty) {
  R_PACKET p = sample_packet(MessageType::KEY_ERROR, 0);
  auto m = packet_value_message(p);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->back(), 0x00);
  EXPECT_EQ((*m)[m->size() - 2], 0xB7);  // COMMAND is the last field written
  auto back = decode_packet(*encode_packet_stream(p));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->DATA.empty());
}

// The appended bytes are a complete empty value (03 FF 80 00) and two stray bytes DE AD;
// consumed() shows the first read took nothing beyond its own message.
TEST(StreamReader, ReadsNoFurtherThanTheValue) {
  Bytes stream = cat({*encode_packet_stream(sample_packet(MessageType::MSG, 5)), hex("03 FF 80 00 DE AD")});
  SpanReader in(stream);
  StreamReader r(in);
  ASSERT_TRUE(r.read().ok());
  EXPECT_EQ(in.consumed(), stream.size() - 6);
  // The definition read with the first value is kept by the reader and reused, and the stray DE AD
  // are left unread.
  auto second = r.read();  // a second value on the same stream uses the same definition
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, R_PACKET{});
}

TEST(StreamReader, FieldsInAnotherOrderReadByName) {
  Bytes def = struct_definition(64, {{"DATA", 5}, {"COMMAND", 3}, {"SIG", 5}, {"DST", 5}, {"SRC", 5}});
  // With DATA declared first, 01 02 68 69 is delta 1 into DATA with "hi"; each next delta of 1
  // moves to the next declared field, and values go to the R_PACKET member of the same name.
  Bytes fields = hex("01 02 68 69  01 FF B4  01 01 09  01 01 44  01 01 53  00");
  auto p = decode_packet(cat({def, value(64, fields)}));
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->DATA, to_bytes("hi"));
  EXPECT_EQ(p->COMMAND, MessageType::KEY_INIT);
  EXPECT_EQ(p->SIG, Bytes{9});
  EXPECT_EQ(p->DST, to_bytes("D"));
  EXPECT_EQ(p->SRC, to_bytes("S"));
}

TEST(StreamReader, ExtraFieldsAreReadAndDropped) {
  Bytes def = struct_definition(64, {{"SRC", 5}, {"NOTE", 5}, {"DST", 5}, {"SIG", 5}, {"COUNT", 2}, {"COMMAND", 3}, {"FLAG", 1},
                                     {"NAME", 6}, {"DATA", 5}, {"RATIO", 4}, {"Z", 7}});
  // Every unknown field must be parsed by its declared type to step over it, otherwise the next
  // delta would be read from inside its bytes; the lone 42 after COMMAND's delta decodes to MSG.
  Bytes fields = hex("01 01 53  01 03 78 79 7A  01 01 44  01 01 09  01 FE 01 01  01 42  01 01  01 02 6E 6D  01 01 21  01 F8 40 00 00 00 00 00 00 00  01 01 02  00");
  auto p = decode_packet(cat({def, value(64, fields)}));
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->SRC, to_bytes("S"));
  EXPECT_EQ(p->DST, to_bytes("D"));
  EXPECT_EQ(p->SIG, Bytes{9});
  EXPECT_EQ(p->COMMAND, MessageType::MSG);
  EXPECT_EQ(p->DATA, to_bytes("!"));
}

// A struct type numbered 65 is read like 64 as long as the value names the same id that was
// defined.
TEST(StreamReader, AcceptsThePacketTypeNumbered65) {
  Bytes fields = hex("01 02 41 42 02 03 01 02 03 01 FF B7 00");
  auto p = decode_packet(cat({struct_definition(65, kPacketFields), value(65, fields)}));
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->SRC, to_bytes("AB"));
  EXPECT_EQ(p->SIG, (Bytes{1, 2, 3}));
  EXPECT_EQ(p->COMMAND, MessageType::KEY_ERROR);
}

TEST(StreamReader, ValueMayEndWithTheBodyInsteadOfAZeroDelta) {
  // The body holds only SRC and no closing 00; reaching the end of the message counts as the end
  // of the value.
  auto p = decode_packet(cat({hex(kDefinitionHex), value(64, hex("01 02 41 42"))}));
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_EQ(p->SRC, to_bytes("AB"));
}

// A stream empty before any message ends with end_of_stream ("EOF"); running out anywhere inside a
// message is the different "unexpected EOF".
TEST(StreamReader, EndOfStreamErrors) {
  auto empty = decode_packet({});
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().same(end_of_stream()));
  EXPECT_EQ(empty.error().text(), "EOF");

  auto after_definition = decode_packet(hex(kDefinitionHex));
  ASSERT_FALSE(after_definition.ok());
  EXPECT_EQ(after_definition.error().text(), "unexpected EOF");
  EXPECT_FALSE(after_definition.error().same(end_of_stream()));

  Bytes stream = *encode_packet_stream(sample_packet(MessageType::MSG, 20));
  // 1 leaves only the definition's prefix byte, 30 cuts the definition, 68 keeps one byte of the
  // value's two-byte prefix, 69 the whole prefix but no body, and size - 1 drops the value's
  // closing byte.
  for (std::size_t cut : {std::size_t{1}, std::size_t{30}, std::size_t{68}, std::size_t{69}, stream.size() - 1}) {
    auto cut_short = decode_packet(std::span(stream).first(cut));
    ASSERT_FALSE(cut_short.ok()) << cut;
    EXPECT_EQ(cut_short.error().text(), "unexpected EOF") << cut;
  }
}

// The reader's error is handed back as is, not replaced by an end-of-stream error.
TEST(StreamReader, ReadErrorsOfTheConnectionPassThrough) {
  struct FailingReader : ByteReader {
    Result<std::size_t> read_some(std::span<std::uint8_t>) override { return Error("i/o timeout"); }
  } in;
  StreamReader r(in);
  auto p = r.read();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "i/o timeout");
}

TEST(StreamReader, AnnouncedLengthIsNotAllocatedBeforeItArrives) {
  // FC announces four length bytes giving 2^30 - 1, the largest length that is not refused (2^30
  // is in RefusedStreams), so the reader has to gather the body as it arrives.
  Bytes stream = hex("FC 3F FF FF FF");  // 2^30 - 1 bytes announced
  stream.resize(stream.size() + 1000, 0x01);
  g_largest = 0;
  g_track = true;
  auto p = decode_packet(stream);
  g_track = false;
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "unexpected EOF");
  // Only 1000 body bytes exist, so any allocation near the announced size would push the largest
  // one far above 64 KiB.
  EXPECT_LT(g_largest.load(), std::size_t{64 * 1024});
}

TEST(StreamReader, RefusedStreams) {
  const Bytes def = hex(kDefinitionHex);
  Bytes many_definitions;
  // 300 struct definitions with ids 64 to 363, enough to reach the reader's limit on definitions.
  for (int id = 64; id < 64 + 300; ++id) many_definitions = cat({many_definitions, struct_definition(id, kPacketFields)});
  Bytes slice_def;
  {
    Bytes body;
    // A hand-built definition for id 64 whose description is not a struct, used for "definition
    // that is not a struct".
    put_int(body, -64);
    body.insert(body.end(), {0x02, 0x01, 0x01, 0x02, 0x5B, 0x5D, 0x00, 0x01, 0x0A, 0x00, 0x00});
    slice_def = message(body);
  }
  Bytes two_kinds = struct_definition(64, kPacketFields);
  // The copy keeps its one-byte length prefix: 69 bytes after the edit, so the body length 68
  // still fits below 128 and two_kinds[0] can hold it.
  two_kinds.pop_back();           // drop the end of the type description
  two_kinds.push_back(0x01);      // field 3 as well: a map description
  two_kinds.push_back(0x00);
  two_kinds.push_back(0x00);
  two_kinds[0] = static_cast<std::uint8_t>(two_kinds.size() - 1);
  Bytes trailing = struct_definition(64, kPacketFields);
  // One zero byte follows the complete description; the prefix is rewritten the same way so only
  // the extra byte is wrong.
  trailing.push_back(0x00);
  trailing[0] = static_cast<std::uint8_t>(trailing.size() - 1);

  struct Case {
    const char* what;
    Bytes stream;
  };
  const Case cases[] = {
      {"type 64 defined twice", cat({def, def, hex("03 FF 80 00")})},
      {"definition below 64", cat({struct_definition(63, kPacketFields), value(63, hex("00"))})},
      {"definition of a built-in id", cat({struct_definition(5, kPacketFields), value(64, hex("00"))})},
      {"delta past the last field", cat({def, value(64, hex("06 01 41 00"))})},
      {"delta past the last field after a field", cat({def, value(64, hex("04 FF B7 02 01 41 00"))})},
      {"byte string past the end of the body", cat({def, value(64, hex("01 05 41 42"))})},
      {"COMMAND above 65535", cat({def, value(64, hex("04 FD 01 00 00 00"))})},
      {"message count of 2^30", hex("FC 40 00 00 00")},
      {"message count of 2^64-1", hex("F8 FF FF FF FF FF FF FF FF")},
      {"count byte announcing 9 bytes", hex("F7 00 00 00 00 00 00 00 00 01")},
      {"count byte announcing 9 bytes in the body", cat({def, value(64, hex("04 F7 00 00 00 00 00 00 00 00 01 00"))})},
      {"empty message", hex("00")},
      {"value of an undefined type", cat({def, value(65, hex("00"))})},
      {"value without any definition", hex("03 FF 80 00")},
      {"value of a built-in type", cat({def, value(5, hex("00"))})},
      {"value of type id 0", cat({def, value(0, hex("00"))})},
      {"definition that is not a struct", cat({slice_def, value(64, hex("00"))})},
      {"definition of two kinds", cat({two_kinds, value(64, hex("00"))})},
      {"bytes left after the description", cat({trailing, value(64, hex("00"))})},
      {"SRC of the wrong type", cat({struct_definition(64, {{"SRC", 3}, {"DATA", 5}}), value(64, hex("00"))})},
      {"COMMAND of the wrong type", cat({struct_definition(64, {{"COMMAND", 5}}), value(64, hex("00"))})},
      {"no field in common", cat({struct_definition(64, {{"FOO", 5}, {"src", 5}}), value(64, hex("00"))})},
      {"field without a name", cat({struct_definition(64, {{"SRC", 5}, {"", 5}}), value(64, hex("00"))})},
      {"extra field of a type that cannot be skipped", cat({struct_definition(64, {{"SRC", 5}, {"X", 70}}), value(64, hex("00"))})},
      {"field list count larger than the body", cat({hex("09 7F 03 02 FE 00 FF 00 00 00"), value(64, hex("00"))})},
      {"too many definitions", cat({many_definitions, value(64, hex("00"))})},
  };
  // Each case must fail with some error other than end_of_stream, so a caller that stops quietly
  // at a clean end cannot take a refused stream for a finished one.
  for (const auto& c : cases) {
    auto p = decode_packet(c.stream);
    EXPECT_FALSE(p.ok()) << c.what;
    if (!p.ok()) {
      EXPECT_FALSE(p.error().same(end_of_stream())) << c.what;
    }
  }
}

// The sink's error text comes back unchanged from write.
TEST(StreamWriter, WriteErrorIsReturned) {
  struct FailingWriter : ByteWriter {
    Status write_all(std::span<const std::uint8_t>) override { return Error("broken pipe"); }
  } out;
  StreamWriter w(out);
  Status s = w.write(R_PACKET{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "broken pipe");
}

// Fields print in R_PACKET order, byte fields as decimal lists in brackets and COMMAND by name, so
// SRC "AB" shows as [65 66].
TEST(PacketLogText, ShowsEveryField) {
  R_PACKET p;
  p.SRC = to_bytes("AB");
  p.SIG = {1, 2, 3};
  p.COMMAND = MessageType::KEY_ERROR;
  EXPECT_EQ(log_text(p), "{[65 66] [] [1 2 3] KEY_ERROR []}");
}

}  // namespace
