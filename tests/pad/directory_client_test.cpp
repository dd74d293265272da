// The pad's requests to the directory service, against a scripted HTTP server on loopback.
#include <gtest/gtest.h>

#include "pad/ab.h"
#include "pad/newnode.h"
#include "platform/codec.h"
#include "tests/support/http_fixture.h"

using namespace mervo;
using mervo::testing::FixtureAnswer;
using mervo::testing::HttpFixture;

namespace {

const std::string kAddress = base58_encode(Bytes(32, 7));
const std::string kOther = base58_encode(Bytes(32, 9));

class DirectoryClient : public ::testing::Test {
 protected:
  void SetUp() override {
    NodeConfig config;
    config.DnsUrl = fixture.base_url() + "/mervo-pad/";
    state.node_config.set(config);
  }
  std::string record(const std::string& address) {
    return R"({"padaddr":")" + address + R"(","connaddr":"100.64.0.9:2000","alias":"bob","extra":1})";
  }
  HttpFixture fixture;
  PadState state;
};

TEST_F(DirectoryClient, FindNodeByAddressFetchesOnceAndKeepsTheRecord) {
  fixture.answer("/mervo-pad/pad/" + kAddress, {200, record(kAddress)});
  NodePtr first = FindNodeByAddress(state, kAddress);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Username, "bob");
  EXPECT_EQ(first->IpAddressAndPort, "100.64.0.9:2000");
  EXPECT_EQ(first->address_text(), kAddress);
  EXPECT_EQ(first->Pub, Bytes(32, 7));
  first->update_skey([](SessionKeys& k) { k.Key[0] = 42; });

  NodePtr second = FindNodeByAddress(state, kAddress);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->skey().Key[0], 42);
  EXPECT_EQ(fixture.requests().size(), 1u);
}

TEST_F(DirectoryClient, FindNodeByAddressGivesNullForEveryFailure) {
  struct Case {
    const char* what;
    FixtureAnswer answer;
  };
  const Case cases[] = {
      {"404", {404, record(kAddress)}},
      {"500", {500, record(kAddress)}},
      {"not JSON", {200, "<html>"}},
      {"alias not text", {200, R"({"padaddr":")" + kAddress + R"(","alias":5})"}},
      {"another pad's record", {200, record(kOther)}},
      {"too slow", {200, record(kAddress), std::chrono::milliseconds(1500)}},
  };
  for (const auto& c : cases) {
    fixture.answer("/mervo-pad/pad/" + kAddress, c.answer);
    EXPECT_EQ(FindNodeByAddress(state, kAddress), nullptr) << c.what;
  }
  EXPECT_EQ(state.address_book.size(), 0u);
}

TEST_F(DirectoryClient, ConnectAddressIgnoresTheStatus) {
  fixture.answer("/mervo-pad/pad/" + kAddress, {404, R"({"error":"unknown pad"})"});
  auto missing = getNodeIpAddressAndPort(state, kAddress);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "");

  fixture.answer("/mervo-pad/pad/" + kAddress, {200, record(kAddress)});
  EXPECT_EQ(*getNodeIpAddressAndPort(state, kAddress), "100.64.0.9:2000");

  fixture.answer("/mervo-pad/pad/" + kAddress, {200, record(kAddress), std::chrono::milliseconds(1500)});
  EXPECT_FALSE(getNodeIpAddressAndPort(state, kAddress).ok());
}

TEST_F(DirectoryClient, SearchSendsOneEncodedSegmentAndReturnsTheBodyAsItIs) {
  fixture.answer("/mervo-pad/searchPADs/*", {500, "{\"oops\":true}"});
  EXPECT_EQ(ab_search(state, "a b/c"), "{\"oops\":true}");
  EXPECT_EQ(ab_search(state, ""), "{\"oops\":true}");
  auto requests = fixture.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET /mervo-pad/searchPADs/a%20b%2Fc");
  EXPECT_EQ(requests[1], "GET /mervo-pad/searchPADs/");

  fixture.answer("/mervo-pad/searchPADs/*", {200, "{}", std::chrono::milliseconds(1500)});
  EXPECT_EQ(ab_search(state, "slow"), "");
}

TEST_F(DirectoryClient, RegistrationPostsTheFourKeysInOrder) {
  fixture.answer("/mervo-pad/register", {500, R"({"vpnip":"100.64.0.7","wg_server_pub_key":"K="})"});
  auto answer = RequestRegistration(state, RegistrationRequest{"addr", "alice", "pub", "psk"});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->VPNAddress, "100.64.0.7");
  EXPECT_EQ(answer->VPNServerPublicKey, "K=");
  ASSERT_EQ(fixture.bodies().size(), 1u);
  EXPECT_EQ(fixture.bodies()[0], R"({"padaddr":"addr","alias":"alice","wg_pub_key":"pub","wg_shared_key":"psk"})");

  fixture.answer("/mervo-pad/register", {201, "{}"});
  auto empty = RequestRegistration(state, RegistrationRequest{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->VPNAddress, "");

  fixture.answer("/mervo-pad/register", {201, "not json"});
  EXPECT_FALSE(RequestRegistration(state, RegistrationRequest{}).ok());
  fixture.answer("/mervo-pad/register", {201, "{}", std::chrono::milliseconds(1500)});
  EXPECT_FALSE(RequestRegistration(state, RegistrationRequest{}).ok());
}

TEST_F(DirectoryClient, TunnelEndpoint) {
  fixture.answer("/mervo-pad/getvpn", {200, R"({"server":"vpn.example.org"})"});
  EXPECT_EQ(*getVpnEndpoint(fixture.base_url() + "/mervo-pad/getvpn"), "vpn.example.org");
  fixture.answer("/mervo-pad/getvpn", {500, R"({"error":"x"})"});
  EXPECT_EQ(*getVpnEndpoint(fixture.base_url() + "/mervo-pad/getvpn"), "");
  fixture.answer("/mervo-pad/getvpn", {200, "nope"});
  EXPECT_FALSE(getVpnEndpoint(fixture.base_url() + "/mervo-pad/getvpn").ok());
}

TEST(DirectoryClientOffline, UnreachableDirectoryFailsFast) {
  PadState state;
  NodeConfig config;
  config.DnsUrl = "http://127.0.0.1:1/mervo-pad/";
  state.node_config.set(config);
  EXPECT_EQ(FindNodeByAddress(state, kAddress), nullptr);
  EXPECT_EQ(ab_search(state, "abc"), "");
  EXPECT_FALSE(getNodeIpAddressAndPort(state, kAddress).ok());
}

}  // namespace
