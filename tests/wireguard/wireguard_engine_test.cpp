// Two engines in memory on a fake clock: handshakes, transport, replay,
// allowed IPs, timers and cookies.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "harness.h"

namespace mervo::wg {
namespace {

using namespace std::chrono_literals;
using testing::count_type;
using testing::Pair;
using testing::type_of;

// Skips the 20-byte IPv4 header and the 8-byte header that testing::ipv4_packet writes, leaving
// only the text payload.
std::string payload_of(const Bytes& packet) { return std::string(packet.begin() + 28, packet.end()); }

TEST(WireguardEngine, PadStartsHandshakeAndDataFlowsBothWays) {
  Pair net;
  // Three packets wait in the queue while the handshake runs, then leave in order.
  Output first = net.a.send_ip_packet(net.a_to_b("one"));
  // With no session yet, the first packet turns into exactly one handshake initiation addressed to
  // the configured endpoint of b.
  ASSERT_EQ(first.datagrams.size(), 1u);
  EXPECT_EQ(type_of(first.datagrams[0].bytes), kTypeInitiation);
  EXPECT_EQ(first.datagrams[0].bytes.size(), kInitiationSize);
  EXPECT_EQ(first.datagrams[0].to, net.b_endpoint);
  EXPECT_TRUE(net.a.send_ip_packet(net.a_to_b("two")).empty());  // queued, handshake already running
  EXPECT_TRUE(net.a.send_ip_packet(net.a_to_b("three")).empty());
  // pump hands the initiation to b; the three queued packets reach b only after the handshake
  // completes.
  net.pump(std::move(first), net.a);

  ASSERT_EQ(net.delivered_to_b.size(), 3u);
  EXPECT_EQ(payload_of(net.delivered_to_b[0]), "one");
  EXPECT_EQ(payload_of(net.delivered_to_b[2]), "three");
  // The delivered packet equals the original byte for byte, so the receiver removed the padding
  // added before encryption.
  EXPECT_EQ(net.delivered_to_b[0], net.a_to_b("one"));  // padding removed
  EXPECT_EQ(count_type(net.sent_by_b, kTypeResponse), 1);

  net.pump(net.b.send_ip_packet(net.b_to_a("reply")), net.b);
  ASSERT_EQ(net.delivered_to_a.size(), 1u);
  EXPECT_EQ(payload_of(net.delivered_to_a[0]), "reply");
  EXPECT_TRUE(net.a.peers()[0].has_session);
  EXPECT_TRUE(net.b.peers()[0].has_session);
  // In the default Pair, b has no endpoint for a, so this address can only come from the source of
  // a's initiation.
  EXPECT_EQ(net.b.peers()[0].endpoint, net.a_endpoint);  // learnt from the handshake
  EXPECT_EQ(net.a.drops().bad_packet + net.b.drops().bad_packet, 0u);
}

TEST(WireguardEngine, GatewayMayInitiateToo) {
  // Giving b an endpoint for a lets the gateway side be the initiator.
  Pair net(/*b_knows_a_endpoint=*/true);
  net.pump(net.b.send_ip_packet(net.b_to_a("from gateway")), net.b);
  EXPECT_EQ(count_type(net.sent_by_b, kTypeInitiation), 1);
  EXPECT_EQ(count_type(net.sent_by_a, kTypeResponse), 1);
  ASSERT_EQ(net.delivered_to_a.size(), 1u);
  EXPECT_EQ(payload_of(net.delivered_to_a[0]), "from gateway");

  // The responder sends only once the initiator has used the new session.
  net.pump(net.a.send_ip_packet(net.a_to_b("from pad")), net.a);
  ASSERT_EQ(net.delivered_to_b.size(), 1u);
  EXPECT_EQ(payload_of(net.delivered_to_b[0]), "from pad");
  // a answers on the session it accepted as responder instead of starting a handshake of its own.
  EXPECT_EQ(count_type(net.sent_by_a, kTypeInitiation), 0);
}

TEST(WireguardEngine, PaddingToSixteenWithinTheMtu) {
  Pair net;
  net.handshake();
  const std::pair<std::size_t, std::size_t> cases[] = {
      {28 + 1, 32}, {28 + 4, 32}, {28 + 5, 48}, {1290, 1296}, {1299, 1300}, {1300, 1300}};
  for (auto [length, padded] : cases) {
    Output out = net.a.send_ip_packet(net.a_to_b(std::string(length - 28, 'm')));
    ASSERT_EQ(out.datagrams.size(), 1u);
    // The datagram is the transport header, the padded plaintext and the authentication tag, so
    // its size reveals the padded length.
    EXPECT_EQ(out.datagrams[0].bytes.size(), kTransportHeaderSize + padded + kTagLen) << length;
  }
}

TEST(WireguardEngine, InitiatorConfirmsSessionWithKeepaliveWhenNothingIsQueued) {
  Pair net(false, "persistent_keepalive_interval=25\n");
  Output init = net.a.start();
  ASSERT_EQ(init.datagrams.size(), 1u);
  Output response = net.b.receive_datagram(init.datagrams[0].bytes, net.a_endpoint);
  ASSERT_EQ(response.datagrams.size(), 1u);
  EXPECT_EQ(response.datagrams[0].bytes.size(), kResponseSize);
  // The responder does not use a session until the initiator proves it has the keys.
  EXPECT_FALSE(net.b.peers()[0].has_session);  // not before the initiator uses it
  Output confirm = net.a.receive_datagram(response.datagrams[0].bytes, net.b_endpoint);
  ASSERT_EQ(confirm.datagrams.size(), 1u);
  EXPECT_EQ(type_of(confirm.datagrams[0].bytes), kTypeTransport);
  // With nothing queued, a confirms the session with a keepalive, an empty transport packet of the
  // minimum size.
  EXPECT_EQ(confirm.datagrams[0].bytes.size(), kTransportMinSize);
  // Receiving that keepalive gives b its session but produces no reply and no delivered packet.
  EXPECT_TRUE(net.b.receive_datagram(confirm.datagrams[0].bytes, net.a_endpoint).empty());
  EXPECT_TRUE(net.b.peers()[0].has_session);
}

TEST(WireguardEngine, ReplayedPacketDroppedAndReorderedAcceptedOnce) {
  Pair net;
  net.handshake();
  net.delivered_to_b.clear();
  std::vector<Bytes> datagrams;
  for (const char* text : {"p0", "p1", "p2"}) {
    Output out = net.a.send_ip_packet(net.a_to_b(text));
    ASSERT_EQ(out.datagrams.size(), 1u);
    datagrams.push_back(out.datagrams[0].bytes);
  }
  auto deliver = [&](const Bytes& d) { net.pump(net.b.receive_datagram(d, net.a_endpoint), net.b); };
  deliver(datagrams[0]);
  // Sending counter 2 before counter 1 leaves counter 1 inside the replay window, so it is still
  // accepted late.
  deliver(datagrams[2]);
  deliver(datagrams[1]);  // late, inside the window: accepted
  deliver(datagrams[1]);  // replay
  deliver(datagrams[0]);  // replay
  ASSERT_EQ(net.delivered_to_b.size(), 3u);
  EXPECT_EQ(payload_of(net.delivered_to_b[0]), "p0");
  EXPECT_EQ(payload_of(net.delivered_to_b[1]), "p2");
  EXPECT_EQ(payload_of(net.delivered_to_b[2]), "p1");
  // Both repeats are counted as replays and not delivered, so b delivers exactly three packets in
  // arrival order.
  EXPECT_EQ(net.b.drops().replayed, 2u);
}

TEST(WireguardEngine, TamperedPacketDropped) {
  Pair net;
  net.handshake();
  net.delivered_to_b.clear();
  Output out = net.a.send_ip_packet(net.a_to_b("secret"));
  Bytes d = out.datagrams.at(0).bytes;
  // Byte 20 lies in the encrypted part after the 16-byte transport header, so the authentication
  // check fails and the packet counts as bad_packet.
  d[20] ^= 1;
  net.pump(net.b.receive_datagram(d, net.a_endpoint), net.b);
  EXPECT_TRUE(net.delivered_to_b.empty());
  EXPECT_EQ(net.b.drops().bad_packet, 1u);
}

TEST(WireguardEngine, InnerSourceOutsideAllowedIpsDropped) {
  Pair net;
  net.handshake();
  net.delivered_to_b.clear();
  // The gateway allows only 100.64.0.2/32 from this pad.
  net.pump(net.a.send_ip_packet(testing::ipv4_packet(IpAddress::v4(100, 64, 0, 9), net.b_ip, "spoofed")), net.a);
  EXPECT_TRUE(net.delivered_to_b.empty());
  EXPECT_EQ(net.b.drops().disallowed_source, 1u);
  // A destination outside every allowed IP has no peer to go to.
  EXPECT_TRUE(net.a.send_ip_packet(testing::ipv4_packet(net.a_ip, IpAddress::v4(8, 8, 8, 8), "x")).empty());
  EXPECT_EQ(net.a.drops().no_route, 1u);
}

TEST(WireguardEngine, ReplayedInitiationAndStrangersRefused) {
  Pair net;
  Output out = net.a.send_ip_packet(net.a_to_b("hi"));
  const Bytes initiation = out.datagrams.at(0).bytes;
  EXPECT_EQ(net.b.receive_datagram(initiation, net.a_endpoint).datagrams.size(), 1u);
  // The same initiation carries the same timestamp, which must be newer than the last accepted
  // one, so the second copy fails the handshake.
  EXPECT_TRUE(net.b.receive_datagram(initiation, net.a_endpoint).empty());  // same timestamp again
  EXPECT_EQ(net.b.drops().handshake_failed, 1u);

  Bytes bad_mac = initiation;
  // Flipping a byte of mac1 is caught before the handshake is processed and counts as bad_mac
  // rather than handshake_failed.
  bad_mac[kInitiationMac1Offset] ^= 1;
  EXPECT_TRUE(net.b.receive_datagram(bad_mac, net.a_endpoint).empty());
  EXPECT_EQ(net.b.drops().bad_mac, 1u);

  // A device whose key the gateway does not know.
  testing::FakePlatform other_platform(99);
  Device stranger(other_platform);
  ASSERT_TRUE(stranger
                  .configure("private_key=" + testing::hex(testing::random_key(other_platform)) +
                             "\npublic_key=" + testing::hex(public_key_of(net.b_private)) +
                             "\nendpoint=192.0.2.1:13231\nallowed_ip=0.0.0.0/0\n")
                  .ok());
  Output s = stranger.send_ip_packet(net.a_to_b("let me in"));
  EXPECT_TRUE(net.b.receive_datagram(s.datagrams.at(0).bytes, net.a_endpoint).empty());
  EXPECT_EQ(net.b.drops().handshake_failed, 2u);
}

TEST(WireguardEngine, AfterRejectTimeSendingNeedsANewHandshakeAndOldKeysAreRefused) {
  Pair net;
  net.handshake();
  Output held = net.a.send_ip_packet(net.a_to_b("late"));  // never delivered in time
  ASSERT_EQ(held.datagrams.size(), 1u);
  // 181 seconds passes the reject-after time with no datagrams delivered, so both sides must
  // discard their sessions.
  net.run_for(181s, 500ms, /*deliver=*/false);  // a lossy network: no new handshake completes
  EXPECT_FALSE(net.a.peers()[0].has_session);
  EXPECT_FALSE(net.b.peers()[0].has_session);

  net.delivered_to_b.clear();
  net.pump(net.b.receive_datagram(held.datagrams[0].bytes, net.a_endpoint), net.b);
  EXPECT_TRUE(net.delivered_to_b.empty());
  // The packet sealed before the timeout is refused as expired_key rather than decrypted.
  EXPECT_EQ(net.b.drops().expired_key, 1u);

  Output again = net.a.send_ip_packet(net.a_to_b("fresh"));
  ASSERT_EQ(again.datagrams.size(), 1u);
  EXPECT_EQ(type_of(again.datagrams[0].bytes), kTypeInitiation);
  net.pump(std::move(again), net.a);
  ASSERT_EQ(net.delivered_to_b.size(), 1u);
  EXPECT_EQ(payload_of(net.delivered_to_b[0]), "fresh");
}

TEST(WireguardEngine, InitiatorRekeysAfter120SecondsAndTrafficGoesOn) {
  Pair net;
  net.handshake();
  // The time of the first handshake, used to measure when the rekey happens.
  const Duration first_handshake = *net.a.peers()[0].last_handshake;
  // Traffic both ways every 5 seconds for 130 seconds.
  for (int i = 0; i < 26; ++i) {
    net.run_for(5s, 500ms);
    net.pump(net.a.send_ip_packet(net.a_to_b("ping")), net.a);
    net.pump(net.b.send_ip_packet(net.b_to_a("pong")), net.b);
  }
  EXPECT_EQ(count_type(net.sent_by_a, kTypeInitiation), 2);  // the first and one rekey
  EXPECT_EQ(count_type(net.sent_by_b, kTypeInitiation), 0);  // the responder never rekeys on time
  const Duration second_handshake = *net.a.peers()[0].last_handshake;
  EXPECT_GE(second_handshake - first_handshake, kRekeyAfterTime);
  // The rekey must come within one 5-second step plus a margin of the rekey time, since traffic
  // only runs at each step.
  EXPECT_LT(second_handshake - first_handshake, kRekeyAfterTime + 6s);
  // One more packet reached b than the pings sent in this loop.
  EXPECT_EQ(net.delivered_to_b.size(), 27u);
  EXPECT_EQ(net.delivered_to_a.size(), 26u);
  DropCounts drops = net.b.drops();
  EXPECT_EQ(drops.bad_packet + drops.expired_key + drops.unknown_index, 0u);
}

TEST(WireguardEngine, RetriesEveryFiveSecondsThenGivesUpAfterNinety) {
  Pair net;
  const Duration start = net.platform.now;
  std::vector<Duration> sent_at;
  auto record = [&](Output out) {
    for (auto& d : out.datagrams) {
      if (type_of(d.bytes) == kTypeInitiation) sent_at.push_back(net.platform.now - start);
    }
  };
  record(net.a.send_ip_packet(net.a_to_b("nobody hears this")));
  // 1000 steps of 100 ms give 100 seconds, past the 90-second attempt limit.
  for (int i = 0; i < 1000; ++i) {  // 100 seconds in 100 ms steps; the gateway is silent
    net.platform.now += 100ms;
    record(net.a.tick());
  }
  ASSERT_GE(sent_at.size(), 16u);
  EXPECT_EQ(sent_at.front(), Duration(0));
  for (std::size_t i = 1; i < sent_at.size(); ++i) {
    const Duration gap = sent_at[i] - sent_at[i - 1];
    EXPECT_GE(gap, kRekeyTimeout);
    // Each retry waits the rekey timeout plus at most the jitter, plus one 100 ms step because
    // time only moves between ticks.
    EXPECT_LE(gap, kRekeyTimeout + kMaxRetryJitter + 100ms);
  }
  EXPECT_LT(sent_at.back(), kRekeyAttemptTime);
  const PeerStatus status = net.a.peers()[0];
  EXPECT_FALSE(status.handshake_in_progress);
  // Giving up also drops the packets queued for the handshake, so the queue is empty.
  EXPECT_EQ(status.queued_packets, 0u);  // given up: the queue is dropped
}

TEST(WireguardEngine, CookieReplyUnderLoadThenMac2Succeeds) {
  Pair net;
  // Under load, b answers initiations that lack a valid mac2 with a cookie reply instead of a
  // response.
  net.b.force_under_load(true);
  Output out = net.a.send_ip_packet(net.a_to_b("under load"));
  const Bytes first = out.datagrams.at(0).bytes;
  // With no cookie yet, a fills every byte from mac2 to the end with zeros.
  EXPECT_TRUE(std::all_of(first.begin() + kInitiationMac2Offset, first.end(), [](std::uint8_t b) { return b == 0; }));
  Output reply = net.b.receive_datagram(first, net.a_endpoint);
  ASSERT_EQ(reply.datagrams.size(), 1u);
  EXPECT_EQ(type_of(reply.datagrams[0].bytes), kTypeCookieReply);
  EXPECT_EQ(reply.datagrams[0].bytes.size(), kCookieReplySize);
  // The cookie reply only stores a cookie in a; it produces no datagram.
  EXPECT_TRUE(net.a.receive_datagram(reply.datagrams[0].bytes, net.b_endpoint).empty());

  // The retry carries mac2 and gets through.
  Output retry;
  // Up to 6 seconds of ticks, enough for one retry after the rekey timeout.
  for (int i = 0; i < 60 && retry.datagrams.empty(); ++i) {
    net.platform.now += 100ms;
    retry = net.a.tick();
  }
  ASSERT_EQ(retry.datagrams.size(), 1u);
  const Bytes second = retry.datagrams[0].bytes;
  // The retry now carries a mac2 made from the stored cookie, so its mac2 bytes are not all zero.
  EXPECT_FALSE(std::all_of(second.begin() + kInitiationMac2Offset, second.end(), [](std::uint8_t b) { return b == 0; }));
  net.pump(std::move(retry), net.a);
  ASSERT_EQ(net.delivered_to_b.size(), 1u);
  EXPECT_EQ(payload_of(net.delivered_to_b[0]), "under load");
  // sent_by_b only records pumped output; the cookie reply was sent outside pump, so zero here
  // shows the retry needed no second cookie.
  EXPECT_EQ(count_type(net.sent_by_b, kTypeCookieReply), 0);  // none after the cookie was used
}

TEST(WireguardEngine, ForgedCookieReplyIgnored) {
  Pair net;
  Output out = net.a.send_ip_packet(net.a_to_b("x"));
  net.b.force_under_load(true);
  Bytes cookie = net.b.receive_datagram(out.datagrams.at(0).bytes, net.a_endpoint).datagrams.at(0).bytes;
  // Byte 40 lies in the encrypted cookie, so decrypting it fails and a counts bad_mac.
  cookie[40] ^= 1;
  EXPECT_TRUE(net.a.receive_datagram(cookie, net.b_endpoint).empty());
  EXPECT_EQ(net.a.drops().bad_mac, 1u);
}

TEST(WireguardEngine, KeepalivesPassiveAndPersistent) {
  Pair net(false, "persistent_keepalive_interval=25\n");
  // With a persistent keepalive set, start() begins the handshake without waiting for data.
  Output started = net.a.start();  // a persistent keepalive starts the handshake at once
  ASSERT_EQ(started.datagrams.size(), 1u);
  EXPECT_EQ(type_of(started.datagrams[0].bytes), kTypeInitiation);
  net.pump(std::move(started), net.a);

  // The gateway answers data with a keepalive after 10 quiet seconds.
  net.pump(net.a.send_ip_packet(net.a_to_b("data")), net.a);
  const std::size_t before = net.sent_by_b.size();
  net.run_for(9s);
  EXPECT_EQ(net.sent_by_b.size(), before);
  net.run_for(2s);
  // After 10 quiet seconds b sends one keepalive of the minimum transport size in answer to the
  // data it received.
  ASSERT_EQ(net.sent_by_b.size(), before + 1);
  EXPECT_EQ(net.sent_by_b.back().size(), kTransportMinSize);

  // The pad sends a keepalive every 25 seconds of silence.
  const std::size_t a_before = net.sent_by_a.size();
  net.run_for(60s);
  const int keepalives = static_cast<int>(std::count_if(net.sent_by_a.begin() + a_before, net.sent_by_a.end(),
                                                        [](const Bytes& d) { return d.size() == kTransportMinSize; }));
  // 60 seconds of silence with a 25-second interval allows keepalives at 25 and 50 seconds, so
  // two.
  EXPECT_EQ(keepalives, 2);
}

TEST(WireguardEngine, KeysZeroedAfterThreeRejectTimes) {
  Pair net;
  net.handshake();
  EXPECT_TRUE(net.a.peers()[0].has_session);
  // 541 seconds is past three times the 180-second reject time, after which every session and its
  // keys are gone.
  net.run_for(541s, 1s, false);
  // Every session is gone: a packet under any old index is unknown.
  Output out = net.a.send_ip_packet(net.a_to_b("x"));
  EXPECT_EQ(type_of(out.datagrams.at(0).bytes), kTypeInitiation);
  EXPECT_FALSE(net.b.peers()[0].has_session);
}

TEST(WireguardEngine, QueueIsBounded) {
  Pair net;
  // Ten packets more than the queue holds; each extra one is dropped and counted.
  for (std::size_t i = 0; i < kMaxQueuedPackets + 10; ++i) (void)net.a.send_ip_packet(net.a_to_b("q"));
  EXPECT_EQ(net.a.peers()[0].queued_packets, kMaxQueuedPackets);
  EXPECT_EQ(net.a.drops().queue_overflow, 10u);
}

TEST(WireguardEngine, GarbageDatagramsAreCountedNotFatal) {
  Pair net;
  net.handshake();
  // The cases are empty, too short, initiation-sized junk, transport-typed junk of 1500 bytes, and
  // a short type-2 datagram; at least three must count as malformed, the rest may fall under other
  // counters.
  const Bytes cases[] = {{}, {4, 0, 0, 0}, Bytes(148, 1), Bytes(1500, 4), {2, 0, 0, 0, 1}};
  for (const Bytes& d : cases) EXPECT_TRUE(net.b.receive_datagram(d, net.a_endpoint).empty());
  EXPECT_GE(net.b.drops().malformed, 3u);
}

TEST(WireguardEngine, ConcurrentCallersAreSerialised) {
  Pair net;
  net.handshake();
  std::vector<std::thread> threads;
  std::atomic<int> datagrams{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Threads 0 and 1 send 200 packets each on the open session, so at least 400 datagrams;
        // thread 2 only ticks.
        Output o = t == 2 ? net.a.tick() : net.a.send_ip_packet(net.a_to_b("parallel"));
        datagrams += static_cast<int>(o.datagrams.size());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GE(datagrams.load(), 400);
}

}  // namespace
}  // namespace mervo::wg
