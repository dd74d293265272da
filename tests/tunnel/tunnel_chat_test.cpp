// Two pads chat through the real WireGuard gateway: each brings its tunnel up
// after sign-up, probes the gateway, listens inside the tunnel, and the chat
// messages go pad to gateway to pad. The gateway is then restarted (same key,
// peers provisioned again by a restarted directory) and chat resumes once the
// handshakes are redone.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "tests/tunnel/tunnel_harness.h"

namespace mervo::testing::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kGatewayError = "Connection gateway error";

// Sends `prefix #n` from `api` to `to` until one is answered 67 or `limit`
// has passed; the text that was delivered, or "" when none was.
std::string send_until_delivered(WsClient& api, const std::string& to, const std::string& prefix,
                                 std::chrono::seconds limit, int* attempts) {
  const auto end = Clock::now() + limit;
  for (*attempts = 1; Clock::now() < end; ++*attempts) {
    const std::string text = prefix + " #" + std::to_string(*attempts);
    auto reply = send_chat(api, to, text);
    if (reply == code::MSG_ACK) return text;
    if (!reply) return {};  // the command channel itself broke
    std::this_thread::sleep_for(1s);
  }
  return {};
}

// Lines of `wg show dump` for peers with a completed handshake.
int peers_with_handshake(const std::string& dump) {
  std::istringstream lines(dump);
  std::string line;
  std::getline(lines, line);  // the interface itself
  int count = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string public_key, preshared_key, endpoint, allowed_ips, latest_handshake;
    fields >> public_key >> preshared_key >> endpoint >> allowed_ips >> latest_handshake;
    if (!latest_handshake.empty() && latest_handshake != "0") ++count;
  }
  return count;
}

class TunnelChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = missing_requirement(); !missing.empty()) GTEST_SKIP() << missing;
    chat_ = std::make_unique<TunnelChat>("mtn", 216, MERVO_PAD_BINARY, MERVO_DIRECTORY_BINARY);
    ASSERT_EQ(chat_->failure(), "");
  }
  void TearDown() override { chat_.reset(); }  // pads, directory, then the gateway and its namespace

  std::unique_ptr<TunnelChat> chat_;
};

TEST_F(TunnelChatTest, PadsChatThroughTheGatewayAndAgainAfterItRestarts) {
  TunnelChat& c = *chat_;
  // Both tunnels came up and the first gateway probe of each worked.
  EXPECT_EQ(c.a.count_in_log(kGatewayError), 0u) << c.a.log();
  EXPECT_EQ(c.b.count_in_log(kGatewayError), 0u) << c.b.log();
  EXPECT_EQ(peers_with_handshake(c.gateway.dump()), 2) << c.gateway.dump();

  EXPECT_EQ(send_chat(*c.a_api, c.b.address, "hello bob, through the tunnel"), code::MSG_ACK) << c.a.log();
  auto to_b = read_event(*c.b_events);
  ASSERT_TRUE(to_b) << c.b.log();
  EXPECT_EQ(to_b->padaddress, c.a.address);
  EXPECT_EQ(to_b->text, "hello bob, through the tunnel");
  // The message came from A's tunnel address, through the gateway.
  EXPECT_NE(c.b.log().find("new connection address=100.64."), std::string::npos) << c.b.log();

  EXPECT_EQ(send_chat(*c.b_api, c.a.address, "hi alice"), code::MSG_ACK) << c.b.log();
  auto to_a = read_event(*c.a_events);
  ASSERT_TRUE(to_a) << c.a.log();
  EXPECT_EQ(to_a->padaddress, c.b.address);
  EXPECT_EQ(to_a->text, "hi alice");

  const std::string key_before = c.gateway.info("gateway_pubkey");
  std::string why;
  ASSERT_TRUE(c.restart_gateway(&why)) << why;
  EXPECT_EQ(c.gateway.info("gateway_pubkey"), key_before);

  // The first sends may fail (667) until both pads have redone their handshakes.
  const auto restarted = Clock::now();
  int attempts = 0;
  const std::string delivered = send_until_delivered(*c.a_api, c.b.address, "after the restart", 120s, &attempts);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - restarted);
  ASSERT_NE(delivered, "") << "no message arrived within 120 s of the restart\n" << c.a.log() << c.b.log();
  std::cout << "[ tunnel ] first message after the gateway restart delivered after " << took.count() << " s, "
            << attempts << " send(s)\n";
  RecordProperty("seconds_to_recover", static_cast<int>(took.count()));
  std::vector<std::string> earlier;
  auto after = read_event_with_text(*c.b_events, delivered, 30s, &earlier);
  ASSERT_TRUE(after) << c.b.log();
  EXPECT_EQ(after->padaddress, c.a.address);
  // A send answered 667 never shows on B's page later as well.
  EXPECT_TRUE(earlier.empty()) << earlier.front();

  EXPECT_EQ(send_chat(*c.b_api, c.a.address, "back after the restart"), code::MSG_ACK) << c.b.log();
  auto back = read_event(*c.a_events);
  ASSERT_TRUE(back) << c.a.log();
  EXPECT_EQ(back->text, "back after the restart");
}

}  // namespace
}  // namespace mervo::testing::tunnel
