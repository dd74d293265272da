// Fixed values of the protocol, checked against vectors derived independently
// (derive_vectors.py: Python's hashlib, hmac and `cryptography`).
#include <gtest/gtest.h>

#include "harness.h"
#include "platform/wireguard/address.h"
#include "platform/wireguard/handshake.h"
#include "platform/wireguard/messages.h"
#include "platform/wireguard/replay.h"

namespace mervo::wg {
namespace {

// Reads the text two characters at a time as base-16 bytes, so "0a1b" gives {0x0a, 0x1b}. A
// trailing odd character is dropped because the loop needs i + 1 < size. Empty text gives empty
// Bytes, and a pair that std::stoi cannot parse throws.
Bytes from_hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

// Every byte of the key is the same value, so each role below gets a distinct key that a separate
// derivation can rebuild exactly.
Key key_of(std::uint8_t byte) {
  Key k;
  k.fill(byte);
  return k;
}

// Whole datagrams as hex, compared with testing::to_hex output, so the text must match that
// function's letter case and have no separators.
constexpr std::string_view kInitiationVector =
    "01000000040302017b0d47d93427f8311160781c7c733fd89f88970aef490d8aa0ee19a4cb8a1b1481e498317da959fba4666957"
    "2516a5e6c021bfa620bb6c56ca0082e1feae14988c2c64d024c617734a263f76a008df04d0f94bad8ee75ec2e1c2697f88dd12db"
    "2181317e303a4dba1c7cb591726d5de80ca96e4cc979cfeb1a173ecb00000000000000000000000000000000";
constexpr std::string_view kResponseVector =
    "02000000d0c0b0a004030201ff2ee45601ec1b67310c7790404585ae697331eee1c1f8cf2419731c1fff3e6bfbde3994033367da"
    "6638bde9979fa8b44d740de17c8e6827051675f43a36953100000000000000000000000000000000";
constexpr std::string_view kKeepaliveVector = "04000000d0c0b0a00000000000000000f1bce9fd9651b3f6b50c00179cbd1e01";
// The initiation carries kInitiatorIndex as sender, and the response and keepalive are addressed
// with kResponderIndex.
constexpr std::uint32_t kInitiatorIndex = 0x01020304;
constexpr std::uint32_t kResponderIndex = 0xa0b0c0d0;

// The twelve decoded bytes are copied from the start of t. The string must keep that length for
// the copy to fill t exactly.
Tai64n fixed_timestamp() {
  Tai64n t;
  Bytes b = from_hex("400000006553f1000000002a");
  std::copy(b.begin(), b.end(), t.begin());
  return t;
}

// Every later vector is derived from these two starting values, so a change here changes all the
// handshake bytes below.
TEST(WireguardVectors, ConstructionAndIdentifierHashes) {
  EXPECT_EQ(testing::to_hex(initial_chaining_key()), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(testing::to_hex(initial_hash()), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

// The message is 116 bytes holding 0, 1, …, 115, which is kInitiationMac1Offset (4+4+32+48+28).
// This is the span the first MAC covers in an initiation.
TEST(WireguardVectors, Mac1OfAKnownMessage) {
  Bytes message(116);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(testing::to_hex(mac(mac1_key_for(key_of(0x22)), message)), "43e3a8f3ddb645860048b134060d4c7b");
}

TEST(WireguardVectors, PublicKeysOfFixedPrivateKeys) {
  EXPECT_EQ(testing::to_hex(public_key_of(key_of(0x11))), "7b4e909bbe7ffe44c465a220037d608ee35897d31ef972f07f74892cb0f73f13");
  EXPECT_EQ(testing::to_hex(public_key_of(key_of(0x22))), "0faa684ed28867b97f4a6a2dee5df8ce974e76b7018e3f22a1c4cf2678570f20");
}

TEST(WireguardVectors, Tai64nIsBigEndianSecondsFromTheTaiLabelThenNanoseconds) {
  EXPECT_EQ(testing::to_hex(tai64n(1700000000LL * 1000000000 + 42)), "400000006553f10a0000002a");
}

// The whole handshake with fixed keys, byte for byte, and the first transport message.
TEST(WireguardVectors, HandshakeWithFixedKeysMatchesIndependentDerivation) {
  // The static keys are 0x11 and 0x22, the ephemerals 0x33 and 0x44, and the preshared key 0x55.
  // The initiator precomputes the static-static secret, and the responder recomputes it from its
  // own side at step 84.
  const Key s_i = key_of(0x11), s_r = key_of(0x22), e_i = key_of(0x33), e_r = key_of(0x44), psk = key_of(0x55);
  const Key p_i = public_key_of(s_i), p_r = public_key_of(s_r);
  const Key static_shared = *dh(s_i, p_r);

  NoiseState initiator;
  // make_initiation fills `initiator`, and open_response reads that same state later. It must stay
  // alive and unchanged between the two calls.
  Initiation init = make_initiation(s_i, p_i, p_r, static_shared, e_i, fixed_timestamp(), kInitiatorIndex, initiator);
  Bytes init_bytes = encode(init);
  // The MAC is keyed from the receiver's public key p_r and written into the encoded bytes. This
  // happens before the hex comparison, because the vector includes those MAC bytes.
  write_macs(init_bytes, kInitiationMac1Offset, mac1_key_for(p_r), nullptr);
  ASSERT_EQ(testing::to_hex(init_bytes), kInitiationVector);

  // The responder side parses the reference vector, not init_bytes. This checks the receive path
  // against the independently derived bytes.
  auto parsed = parse_message(from_hex(kInitiationVector));
  ASSERT_TRUE(parsed.ok());
  const auto& received = std::get<Initiation>(*parsed);
  EXPECT_TRUE(mac_valid(init_bytes, kInitiationMac1Offset, mac1_key_for(p_r)));
  // The order is forced. Opening the static key yields initiator_static, and only with it can
  // dh(s_r, p_i) be formed to decrypt the timestamp.
  auto opened = open_initiation_static(s_r, responder_hash(p_r), received);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->initiator_static, p_i);
  ASSERT_TRUE(open_initiation_timestamp(*dh(s_r, p_i), received, *opened));
  EXPECT_EQ(opened->timestamp, fixed_timestamp());

  SessionKeys responder_keys;
  auto response = make_response(*opened, e_r, psk, kResponderIndex, responder_keys);
  ASSERT_TRUE(response.has_value());
  // make_response is not given the initiator's index, so receiver is set afterwards. It must be
  // set before encode and write_macs, since the MAC covers that field.
  response->receiver = received.sender;
  Bytes response_bytes = encode(*response);
  write_macs(response_bytes, kResponseMac1Offset, mac1_key_for(p_i), nullptr);
  ASSERT_EQ(testing::to_hex(response_bytes), kResponseVector);

  // The initiator reuses its saved state, the same ephemeral and the same psk. Success yields keys
  // mirrored to the responder's: send matches receive and receive matches send.
  auto initiator_keys = open_response(initiator, e_i, s_i, psk, *response);
  ASSERT_TRUE(initiator_keys.has_value());
  EXPECT_EQ(initiator_keys->send, responder_keys.receive);
  EXPECT_EQ(initiator_keys->receive, responder_keys.send);

  // A keepalive is 32 bytes: a 16-byte header plus the 16-byte seal of an empty payload at counter
  // 0, written right after the header.
  Bytes keepalive(kTransportMinSize);
  encode_transport_header(kResponderIndex, 0, keepalive.data());
  PacketCipher(initiator_keys->send, true).seal(0, ByteView(), keepalive.data() + kTransportHeaderSize);
  EXPECT_EQ(testing::to_hex(keepalive), kKeepaliveVector);
}

// Only the preshared key differs, 0x56 instead of 0x55, so the failed open_response is caused by
// it alone.
TEST(WireguardVectors, WrongPresharedKeyFailsTheResponse) {
  const Key s_i = key_of(0x11), s_r = key_of(0x22);
  const Key p_i = public_key_of(s_i), p_r = public_key_of(s_r);
  NoiseState initiator;
  Initiation init = make_initiation(s_i, p_i, p_r, *dh(s_i, p_r), key_of(0x33), fixed_timestamp(), 1, initiator);
  auto opened = open_initiation_static(s_r, responder_hash(p_r), init);
  ASSERT_TRUE(opened && open_initiation_timestamp(*dh(s_r, p_i), init, *opened));
  SessionKeys keys;
  auto response = make_response(*opened, key_of(0x44), key_of(0x55), 2, keys);
  ASSERT_TRUE(response.has_value());
  EXPECT_FALSE(open_response(initiator, key_of(0x33), s_i, key_of(0x56), *response).has_value());
}

// An initiation has mac1 at 116 and mac2 at 132, ending at 148. A response has mac1 at 60 and mac2
// at 76, ending at 92.
TEST(WireguardMessages, SizesAndOffsets) {
  EXPECT_EQ(encode(Initiation{}).size(), 148u);
  EXPECT_EQ(encode(Response{}).size(), 92u);
  EXPECT_EQ(encode(CookieReply{}).size(), 64u);
  EXPECT_EQ(kTransportMinSize, 32u);
  EXPECT_EQ(kInitiationMac1Offset, 4u + 4 + 32 + 48 + 28);
  EXPECT_EQ(kInitiationMac2Offset, kInitiationMac1Offset + 16);
  EXPECT_EQ(kResponseMac1Offset, 4u + 4 + 4 + 32 + 16);
  EXPECT_EQ(kResponseMac2Offset, kResponseMac1Offset + 16);

  Initiation i;
  i.sender = 0x11223344;
  i.ephemeral.fill(0xee);
  i.mac2.fill(0x22);
  Bytes b = encode(i);
  EXPECT_EQ(b[0], 1);
  // The sender sits in bytes 4–7 with the low byte first. The 32-byte ephemeral fills bytes 8–39.
  EXPECT_EQ(b[4], 0x44);  // little-endian sender
  EXPECT_EQ(b[7], 0x11);
  EXPECT_EQ(b[8], 0xee);
  EXPECT_EQ(b[39], 0xee);
  EXPECT_EQ(b[kInitiationMac2Offset], 0x22);

  // A 40-byte datagram with a 16-byte header leaves 24 sealed bytes for the view.
  Bytes t(40);
  encode_transport_header(0x01020304, 0x0807060504030201ULL, t.data());
  auto parsed = parse_message(t);
  ASSERT_TRUE(parsed.ok());
  const auto& view = std::get<TransportView>(*parsed);
  EXPECT_EQ(view.receiver, 0x01020304u);
  EXPECT_EQ(view.counter, 0x0807060504030201ULL);
  EXPECT_EQ(view.sealed.size(), 24u);
}

// Each case breaks a valid message in exactly one way, and each must be refused.
TEST(WireguardMessages, ParserRefusesMalformedDatagrams) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes reserved = encode(Initiation{});
  // Any nonzero byte among the three after the type byte makes the message invalid.
  reserved[2] = 1;
  Bytes short_initiation = encode(Initiation{});
  short_initiation.pop_back();
  Bytes long_response = encode(Response{});
  long_response.push_back(0);
  // 31 is one byte below kTransportMinSize.
  Bytes short_transport(31, 0);
  short_transport[0] = 4;
  Bytes unknown(64, 0);
  unknown[0] = 5;
  const Case cases[] = {
      {"empty", {}},
      {"three bytes", {1, 0, 0}},
      {"reserved byte set", reserved},
      {"initiation one short", short_initiation},
      {"response one long", long_response},
      {"transport below minimum", short_transport},
      {"unknown type", unknown},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_message(c.bytes).ok()) << c.name;
}

// Counters more than kWindow behind the highest are refused, while exactly kWindow behind is still
// accepted. may_accept reports false for a counter already recorded.
TEST(WireguardReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  ReplayWindow w;
  EXPECT_TRUE(w.accept(0));
  EXPECT_FALSE(w.accept(0));
  EXPECT_TRUE(w.accept(5));
  EXPECT_TRUE(w.accept(3));  // late but inside the window
  EXPECT_FALSE(w.accept(3));
  EXPECT_TRUE(w.accept(10000));
  EXPECT_FALSE(w.accept(10000 - ReplayWindow::kWindow - 1));  // too old
  EXPECT_TRUE(w.accept(10000 - 2048));                        // 2048 behind is still fine
  EXPECT_TRUE(w.accept(10000 - ReplayWindow::kWindow));
  EXPECT_FALSE(w.may_accept(10000 - 2048));
  // A jump far ahead clears the whole ring.
  EXPECT_TRUE(w.accept(1'000'000));
  // After the jump, only counters within the window of 1,000,000 count, so 10000 is now too old.
  EXPECT_TRUE(w.accept(1'000'000 - 64));
  EXPECT_FALSE(w.accept(10000));
}

TEST(WireguardAddresses, PrefixesEndpointsAndInnerHeaders) {
  // Host bits are cleared: /10 keeps the first octet and the top two bits of the second. 64
  // (01000000) and 127 (01111111) share those bits, but 128 (10000000) does not.
  auto p = IpPrefix::parse("100.64.1.2/10");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->text(), "100.64.0.0/10");
  EXPECT_TRUE(p->contains(IpAddress::v4(100, 127, 255, 255)));
  EXPECT_FALSE(p->contains(IpAddress::v4(100, 128, 0, 0)));
  EXPECT_FALSE(p->contains(*IpAddress::parse("::1")));
  auto v6 = IpPrefix::parse("fd00::/8");
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6->contains(*IpAddress::parse("fd12::5")));
  // The bad inputs are: no length, length above 32, not an address, length above 128, and an empty
  // length.
  for (const char* bad : {"100.64.0.0", "100.64.0.0/33", "x/3", "::/129", "1.2.3.4/"}) {
    EXPECT_FALSE(IpPrefix::parse(bad).ok()) << bad;
  }

  auto e = Endpoint::parse("[2001:db8::1]:13231");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->text(), "[2001:db8::1]:13231");
  // The bad inputs are: no port, a host name, port 0, a port above 65535, a bracketless IPv6
  // address, and a non-numeric port.
  for (const char* bad : {"1.2.3.4", "host.example:13231", "1.2.3.4:0", "1.2.3.4:65536", "::1:80", "1.2.3.4:x"}) {
    EXPECT_FALSE(Endpoint::parse(bad).ok()) << bad;
  }

  Bytes packet = testing::ipv4_packet(IpAddress::v4(1, 2, 3, 4), IpAddress::v4(5, 6, 7, 8), "abc");
  packet.resize(packet.size() + 13, 0);  // padding after the declared length
  auto inner = inspect_ip_packet(packet);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->source, IpAddress::v4(1, 2, 3, 4));
  EXPECT_EQ(inner->destination, IpAddress::v4(5, 6, 7, 8));
  // The reported length is the header's declared 31, not the 44-byte buffer that includes the
  // padding.
  EXPECT_EQ(inner->length, 31u);
  // Byte 3 is the low byte of the big-endian total-length field. It now declares 200, more than
  // the 44 bytes present.
  packet[3] = 200;  // declares more than there is
  EXPECT_FALSE(inspect_ip_packet(packet).has_value());
}

}  // namespace
}  // namespace mervo::wg
