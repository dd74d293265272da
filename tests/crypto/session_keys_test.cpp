// Session keys: validity, one exchange run in memory through the send seam, failures.
#include "pad/session_keys.h"

#include <gtest/gtest.h>

#include "pad/crypto.h"
#include "pad/identity.h"
#include "platform/stream.h"

using namespace mervo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool all_zero(const std::array<std::uint8_t, 32>& key) {
  return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(KeyExist, FreshRecordHasNoKey) {
  Node n;
  EXPECT_FALSE(key_exist(n));
  // A default time_point is the clock's epoch; a record that has never had a key is invalid even
  // then.
  EXPECT_FALSE(key_exist(n, Clock::time_point{}));
}

TEST(KeyExist, ValidExactlyAtTtlAndNotAfter) {
  Node n;
  Clock::time_point ttl = Clock::now() + 600s;
  n.update_skey([&](SessionKeys& s) { s.Ttl = ttl; });
  EXPECT_TRUE(key_exist(n, ttl - 1s));
  EXPECT_TRUE(key_exist(n, ttl));
  // Clock::duration(1) is one tick, so the key is valid through Ttl inclusive and stops being
  // valid just after it.
  EXPECT_FALSE(key_exist(n, ttl + Clock::duration(1)));
  // With no time given, a Ttl 600 s ahead counts as valid.
  EXPECT_TRUE(key_exist(n));
}

// Two pads in one process: each holds its identity and its record of the
// other; the send seam carries the KEY_INIT through the real stream encoding
// and signature check, and the listener side answers with rekey_reply.
struct TwoPads {
  struct Side {
    Guarded<AuthKeys> keys;
    NodePtr self = std::make_shared<Node>();
    // A separate Node from the other side's self; the exchange writes session keys into these
    // records.
    NodePtr peer;  // this pad's record of the other pad
  };
  Side a;
  Side b;

  TwoPads() {
    for (Side* s : {&a, &b}) {
      auto generated = GenerateKeys("pw");
      PadState state;
      EXPECT_TRUE(load_keys(state, generated->PrivateKey, "pw").ok());
      s->keys.set(state.mykeys.get());
      s->self->Address = to_bytes(generated->NodeAddress);
      s->self->Pub = *base58_decode(generated->NodeAddress);
    }
    // Copies, not shared pointers, so each side's record of the other is independent and the test
    // sees keys reach both sides.
    a.peer = std::make_shared<Node>(*b.self);
    b.peer = std::make_shared<Node>(*a.self);
  }

  FindNodeFn finder_of(Side& s) {
    // Only the one peer is known, so a packet from any other address fails check_sign.
    return [&s](std::string_view address) { return s.peer->address_text() == address ? s.peer : nullptr; };
  }

  static Bytes write_packet(const Side& from, const Node& to, MessageType cmd, const Bytes& data) {
    R_PACKET p{from.self->Address, to.Address, *sign(from.keys, SIGN_PACKET{cmd, data}), cmd, data};
    stream::BytesWriter out;
    stream::StreamWriter writer(out);
    EXPECT_TRUE(writer.write(p).ok());
    return out.bytes();
  }

  // What the listener of `to` does with one request; gives the answer's bytes.
  Bytes serve(Side& to, const Bytes& request) {
    auto p = stream::decode_packet(request);
    EXPECT_TRUE(p.ok());
    EXPECT_TRUE(check_sign(*p, finder_of(to)));
    EXPECT_EQ(p->COMMAND, MessageType::KEY_INIT);
    auto own_pem = rekey_reply(*to.peer, p->DATA);
    // When rekey_reply fails, the answer is an empty TEXT packet, which the seam turns into "OK".
    if (!own_pem) return write_packet(to, *to.peer, MessageType::TEXT, {});
    return write_packet(to, *to.peer, MessageType::KEY_REPLY, *own_pem);
  }

  SendFn send_from(Side& from, Side& to) {
    return [this, &from, &to](Node& peer, MessageType cmd, const Bytes& data) -> std::pair<Bytes, Status> {
      Bytes answer = serve(to, write_packet(from, peer, cmd, data));
      auto reply = stream::decode_packet(answer);
      if (!reply) return {{}, reply.error()};
      // The answer must pass the initiator's signature check too, as a real reply would.
      if (!check_sign(*reply, finder_of(from))) return {{}, Error("answer fails its check")};
      if (reply->COMMAND == MessageType::KEY_REPLY) return {reply->DATA, {}};
      // Any other command yields "OK", which rekey_init cannot decode as PEM and so fails (see
      // NotAPemAnswerGivesThePemError).
      return {to_bytes("OK"), {}};
    };
  }
};

TEST(KeyExchange, BothSidesHoldTheSameKey) {
  TwoPads pads;
  Clock::time_point before = Clock::now();
  Status s = rekey_init(*pads.a.peer, pads.send_from(pads.a, pads.b));
  Clock::time_point after = Clock::now();
  ASSERT_TRUE(s.ok()) << s.error().text();

  SessionKeys at_a = pads.a.peer->skey();
  SessionKeys at_b = pads.b.peer->skey();
  EXPECT_EQ(at_a.Key, at_b.Key);
  EXPECT_FALSE(all_zero(at_a.Key));
  EXPECT_EQ(at_a.Priv.size(), 32u);
  EXPECT_EQ(at_a.Pub.size(), 32u);
  EXPECT_NE(at_a.Pub, at_b.Pub);
  for (const auto& keys : {at_a, at_b}) {
    // The exact moment is unknown, so Ttl is bounded by 600 s after the times taken before and
    // after the exchange.
    EXPECT_GE(keys.Ttl, before + 600s);
    EXPECT_LE(keys.Ttl, after + 600s);
  }
  EXPECT_TRUE(key_exist(*pads.a.peer));
  EXPECT_TRUE(key_exist(*pads.b.peer));

  // The key seals in one direction and opens in the other.
  auto text = decrypt(encrypt("hi", at_a.Key), pads.b.peer->skey().Key);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "hi");
}

TEST(KeyExchange, NewExchangeReplacesAllFourFields) {
  TwoPads pads;
  ASSERT_TRUE(rekey_init(*pads.a.peer, pads.send_from(pads.a, pads.b)).ok());
  SessionKeys first = pads.a.peer->skey();
  ASSERT_TRUE(rekey_init(*pads.b.peer, pads.send_from(pads.b, pads.a)).ok());
  SessionKeys second_a = pads.a.peer->skey();
  SessionKeys second_b = pads.b.peer->skey();
  EXPECT_EQ(second_a.Key, second_b.Key);
  EXPECT_NE(second_a.Key, first.Key);
  EXPECT_NE(second_a.Priv, first.Priv);
  EXPECT_NE(second_a.Pub, first.Pub);
  // GE, not GT, because the clock may not advance between the two exchanges.
  EXPECT_GE(second_a.Ttl, first.Ttl);
}

TEST(KeyExchange, SentKeyIs113BytesOfPem) {
  Node peer;
  Bytes sent;
  MessageType sent_cmd{};
  Status s = rekey_init(peer, [&](Node&, MessageType cmd, const Bytes& data) -> std::pair<Bytes, Status> {
    sent = data;
    sent_cmd = cmd;
    return {to_bytes("NOT OK"), Error("dial tcp: connection refused")};
  });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(sent_cmd, MessageType::KEY_INIT);
  // The same 113-byte PEM form that EcdhPem checks in crypto_test.
  EXPECT_EQ(sent.size(), 113u);
  auto pub = decode_ecdh_pub(sent);
  ASSERT_TRUE(pub.ok());
  EXPECT_EQ(*pub, peer.skey().Pub);
}

SessionKeys old_keys() {
  SessionKeys old;
  old.Priv = Bytes(32, 1);
  old.Pub = Bytes(32, 2);
  old.Key.fill(0xAB);
  old.Ttl = Clock::now() + 123s;
  return old;
}

void expect_key_and_ttl_kept_pair_replaced(const Node& n, const SessionKeys& old, const char* what) {
  SessionKeys now = n.skey();
  EXPECT_EQ(now.Key, old.Key) << what;
  EXPECT_EQ(now.Ttl, old.Ttl) << what;
  EXPECT_NE(now.Priv, old.Priv) << what;
  EXPECT_NE(now.Pub, old.Pub) << what;
  EXPECT_EQ(now.Pub.size(), 32u) << what;
}

// u-coordinates of points of small order: the shared secret with them is all zero.
std::vector<Bytes> low_order_points() {
  Bytes zero(32, 0);
  Bytes one(32, 0);
  one[0] = 1;
  Bytes order8{0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
               0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
  Bytes p_minus_1(32, 0xff);
  p_minus_1[0] = 0xec;
  p_minus_1[31] = 0x7f;
  return {zero, one, order8, p_minus_1};
}

TEST(KeyExchange, FailedInitKeepsKeyAndTtlButReplacesPair) {
  struct Case {
    const char* what;
    std::pair<Bytes, Status> answer;
  };
  std::vector<Case> cases = {
      {"peer unreachable", {to_bytes("NOT OK"), Error("dial tcp: i/o timeout")}},
      {"answer other than KEY_REPLY", {to_bytes("OK"), Status{}}},
      {"empty answer", {Bytes{}, Status{}}},
  };
  // Each point is encoded as valid PEM, so the refusal has to come from the key value and not from
  // its form.
  for (const Bytes& point : low_order_points()) cases.push_back({"low-order peer key", {*encode_ecdh_pub(point), Status{}}});
  for (const auto& c : cases) {
    Node peer;
    SessionKeys old = old_keys();
    peer.set_skey(old);
    Status s = rekey_init(peer, [&](Node&, MessageType, const Bytes&) { return c.answer; });
    ASSERT_FALSE(s.ok()) << c.what;
    if (!c.answer.second.ok()) {
      // An error from the send seam comes back from rekey_init unchanged.
      EXPECT_TRUE(s.error().same(c.answer.second.error())) << c.what;
    }
    // Even on failure, the old key and Ttl stay in place while the key pair is replaced, so a new
    // pair is made before the answer is checked.
    expect_key_and_ttl_kept_pair_replaced(peer, old, c.what);
  }
}

TEST(KeyExchange, NotAPemAnswerGivesThePemError) {
  Node peer;
  Status s = rekey_init(peer, [](Node&, MessageType, const Bytes&) { return std::pair<Bytes, Status>{to_bytes("OK"), Status{}}; });
  ASSERT_FALSE(s.ok());
  // The bytes of the answer are decoded as PEM whatever they are, so "OK" gives the PEM error.
  EXPECT_EQ(s.error().text(), "failed to decode PEM block");
}

TEST(KeyExchange, FailedReplyKeepsKeyAndTtl) {
  std::vector<std::pair<const char*, Bytes>> cases = {
      {"not PEM", to_bytes("garbage")},
      {"empty", Bytes{}},
      {"Ed25519 key", to_bytes("-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n-----END PUBLIC KEY-----\n")},
  };
  for (const Bytes& point : low_order_points()) cases.emplace_back("low-order peer key", *encode_ecdh_pub(point));
  for (const auto& [what, pem] : cases) {
    Node peer;
    SessionKeys old = old_keys();
    peer.set_skey(old);
    // rekey_reply fails in every one of these cases, yet the key pair is still replaced, just as
    // in rekey_init.
    auto reply = rekey_reply(peer, pem);
    EXPECT_FALSE(reply.ok()) << what;
    expect_key_and_ttl_kept_pair_replaced(peer, old, what);
  }
}

}  // namespace
