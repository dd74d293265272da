// Two pads chat through the real gateway every few seconds for longer than
// the tunnel's rekey time, so each side's tunnel renews its session keys at
// least once while messages keep flowing; not one message may be lost.
#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <sstream>

#include "tests/tunnel/tunnel_harness.h"

namespace mervo::testing::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Latest handshake time (seconds since the epoch) of each gateway peer, by public key.
std::map<std::string, long> latest_handshakes(const std::string& dump) {
  std::map<std::string, long> handshakes;
  std::istringstream lines(dump);
  std::string line;
  std::getline(lines, line);  // the interface itself
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string public_key, preshared_key, endpoint, allowed_ips;
    long latest = 0;
    fields >> public_key >> preshared_key >> endpoint >> allowed_ips >> latest;
    handshakes[public_key] = latest;
  }
  return handshakes;
}

TEST(TunnelLongChat, NoMessageIsLostAcrossRekeys) {
  if (auto missing = missing_requirement(); !missing.empty()) GTEST_SKIP() << missing;
  TunnelChat c("mtl", 218, MERVO_PAD_BINARY, MERVO_DIRECTORY_BINARY);
  ASSERT_EQ(c.failure(), "");

  const auto first_handshakes = latest_handshakes(c.gateway.dump());
  ASSERT_EQ(first_handshakes.size(), 2u);
  std::map<std::string, std::set<long>> seen;  // distinct handshake times of each peer
  for (const auto& [key, time] : first_handshakes) seen[key].insert(time);

  // 200 s: more than the 120 s after which the initiator of a session starts a new one.
  const auto end = Clock::now() + 200s;
  int sent = 0;
  int failed = 0;
  while (Clock::now() < end) {
    ++sent;
    const bool from_a = sent % 2 == 1;
    Pad& to = from_a ? c.b : c.a;
    WsClient& api = from_a ? *c.a_api : *c.b_api;
    WsClient& events = from_a ? *c.b_events : *c.a_events;
    const std::string text = "message " + std::to_string(sent);
    auto reply = send_chat(api, to.address, text);
    EXPECT_EQ(reply, code::MSG_ACK) << text;
    if (reply != code::MSG_ACK) {
      ++failed;
      continue;
    }
    auto event = read_event(events, 20s);
    ASSERT_TRUE(event) << text << "\n" << to.log();
    EXPECT_EQ(event->text, text);
    for (const auto& [key, time] : latest_handshakes(c.gateway.dump())) seen[key].insert(time);
    std::this_thread::sleep_for(3s);
  }
  std::cout << "[ tunnel ] " << sent << " messages over 200 s, " << failed << " not delivered\n";
  EXPECT_EQ(failed, 0);
  // Each pad made at least one handshake after its first: its session was renewed.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [key, times] : seen) EXPECT_GE(times.size(), 2u) << "peer " << key << " never rekeyed";
  EXPECT_EQ(c.a.count_in_log("keepalive ping failed"), 0u);
  EXPECT_EQ(c.b.count_in_log("keepalive ping failed"), 0u);
}

}  // namespace
}  // namespace mervo::testing::tunnel
