/*
 * Tests the text configuration format: parse_config_text turns "key=value" lines into a private
 * key plus a list of peers, and Device::configure applies such text to a device. Each public_key
 * line opens a new peer, and the endpoint, allowed_ip, preshared_key and keepalive lines after it
 * attach to that peer. The tests check the decoded key bytes, how lines group into peers, the
 * error text for each kind of bad line, that errors do not repeat key digits, and that a refused
 * text leaves the device as it was.
 */
#include <gtest/gtest.h>

#include "harness.h"

namespace mervo::wg {
namespace {

// Each key is 64 lower-case hex digits, which decode to 32 bytes, so kKeyA decodes to 32 bytes of
// 0xaa.
const std::string kKeyA(64, 'a');
// The leading "00" makes byte 0 decode to 0x00 and the rest to 0x11, so the test can see that hex
// pairs are read in order.
const std::string kKeyB = "00" + std::string(62, '1');
const std::string kKeyC(64, '3');

TEST(WireguardConfig, AcceptsTheSixKeysThePadWrites) {
  auto config = parse_config_text("private_key=" + kKeyA + "\npublic_key=" + kKeyB + "\npreshared_key=" + kKeyC +
                                  "\nendpoint=203.0.113.7:13231\nallowed_ip=100.64.0.0/10\n"
                                  "persistent_keepalive_interval=30\n");
  ASSERT_TRUE(config.ok()) << config.error().text();
  ASSERT_TRUE(config->private_key.has_value());
  // Two 'a' digits give 0xaa, so each byte comes from one pair of hex digits.
  EXPECT_EQ((*config->private_key)[0], 0xaa);
  ASSERT_EQ(config->peers.size(), 1u);
  const PeerConfig& peer = config->peers[0];
  EXPECT_EQ(peer.public_key[0], 0x00);
  EXPECT_EQ(peer.public_key[1], 0x11);
  // Index 31 is the last byte of the 32-byte key, so the whole 64-digit string was consumed.
  EXPECT_EQ((*peer.preshared_key)[31], 0x33);
  EXPECT_EQ(peer.endpoint->text(), "203.0.113.7:13231");
  ASSERT_EQ(peer.allowed_ips.size(), 1u);
  EXPECT_EQ(peer.allowed_ips[0].text(), "100.64.0.0/10");
  EXPECT_EQ(peer.persistent_keepalive, 30);
}

TEST(WireguardConfig, RepeatsAllowedIpAndAcceptsTwoPeers) {
  // The blank line and the trailing "\r\n" must both be tolerated, and the second public_key line
  // starts a second peer.
  auto config = parse_config_text("private_key=" + kKeyA + "\npublic_key=" + kKeyB +
                                  "\nallowed_ip=100.64.0.0/10\nallowed_ip=fd00::/8\n\npublic_key=" + kKeyC +
                                  "\nallowed_ip=10.0.0.0/8\r\n");
  ASSERT_TRUE(config.ok()) << config.error().text();
  ASSERT_EQ(config->peers.size(), 2u);
  // Repeated allowed_ip lines add to the current peer rather than replacing the earlier value.
  EXPECT_EQ(config->peers[0].allowed_ips.size(), 2u);
  EXPECT_EQ(config->peers[1].allowed_ips[0].text(), "10.0.0.0/8");
}

TEST(WireguardConfig, RefusesBadLinesWithAnErrorThatNamesThem) {
  struct Case {
    std::string text;
    std::string error_contains;
  };
  const std::string peer = "public_key=" + kKeyB + "\n";
  // Each text must be refused, and its error must contain the given substring; a peer line comes
  // first wherever the bad key is only legal inside a peer.
  const Case cases[] = {
      {"listen_port=51820\n", "unknown configuration key: listen_port"},
      {peer + "replace_peers=true\n", "unknown configuration key: replace_peers"},
      {"private_key=" + std::string(64, 'A') + "\n", "private_key: not a key"},       // upper-case hex
      {"private_key=" + std::string(63, 'a') + "\n", "private_key: not a key"},       // too short
      {"public_key=" + std::string(62, 'a') + "zz\n", "public_key: not a key"},        // not hex
      {peer + "preshared_key=" + kKeyA + "0\n", "preshared_key: not a key"},           // too long
      {"endpoint=1.2.3.4:5\n", "endpoint: comes before any public_key"},
      {peer + "endpoint=gateway.example:13231\n", "endpoint is not an address"},
      {peer + "allowed_ip=100.64.0.0\n", "allowed_ip is not an address"},
      {peer + "persistent_keepalive_interval=-1\n", "persistent_keepalive_interval"},
      {peer + "persistent_keepalive_interval=70000\n", "persistent_keepalive_interval"},
      {"private_key\n", "has no '='"},
  };
  for (const Case& c : cases) {
    auto config = parse_config_text(c.text);
    ASSERT_FALSE(config.ok()) << c.text;
    // The substring search lets error messages carry extra context, as long as they name the
    // offending key.
    EXPECT_NE(config.error().text().find(c.error_contains), std::string::npos)
        << c.text << " gave: " << config.error().text();
  }
}

TEST(WireguardConfig, ErrorsNeverEchoAKey) {
  // The key is 63 valid digits plus a non-hex 'Q', so parsing fails at the last character after
  // reading almost the whole secret.
  const std::string secret = std::string(63, 'a') + "Q";
  auto config = parse_config_text("private_key=" + secret + "\n");
  ASSERT_FALSE(config.ok());
  // Finding no run of 'a' digits shows the error names the key but does not quote its value.
  EXPECT_EQ(config.error().text().find("aaaa"), std::string::npos);
}

TEST(WireguardConfig, DeviceRefusesBadTextAndKeepsItsState) {
  testing::FakePlatform platform;
  Device device(platform);
  ASSERT_TRUE(device.configure("private_key=" + kKeyA + "\npublic_key=" + kKeyB + "\n").ok());
  const Key before = device.public_key();
  // The unknown fwmark line comes after valid new keys, so configure must check the whole text
  // before applying any of it.
  Status s = device.configure("private_key=" + kKeyC + "\npublic_key=" + kKeyC + "\nfwmark=1\n");
  ASSERT_FALSE(s.ok());
  // An unchanged public key and a single peer show that none of the refused text was applied.
  EXPECT_EQ(device.public_key(), before);
  EXPECT_EQ(device.peers().size(), 1u);
}

}  // namespace
}  // namespace mervo::wg
