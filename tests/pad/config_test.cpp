// Loading the configuration and defaults files, and the address book folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pad/ab.h"
#include "pad/config.h"
#include "platform/codec.h"
#include "tests/support/http_fixture.h"
#include "tests/support/temp_dir.h"

using namespace mervo;
using mervo::testing::HttpFixture;
using mervo::testing::read_text;
using mervo::testing::TempDir;
using mervo::testing::write_text;

namespace {

struct ExitCalled {
  int code;
};

class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    state.exPath = dir.path();
    state.builtin_directory_url = directory.base_url() + "/mervo-pad/";
    state.exit_process = [](int code) { throw ExitCalled{code}; };
    directory.answer("/mervo-pad/getvpn", {200, R"({"server":"gw.example.org"})"});
  }
  TempDir dir;
  HttpFixture directory;
  PadState state;
};

const char* kConfig =
    "[mynode]\r\n"
    "AddressBookFolder    = nodes.ab\r\n"
    "Username             = alice\r\n"
    "NodeAddress          = 5Hue\r\n"
    "PrivateKey           = sealed\r\n"
    "IpAddressAndPort     = 100.64.0.7:2000\r\n"
    "WebClientHostAndPort = 127.0.0.1:8080\r\n"
    "DnsUrl               = http://dir.example:8020/mervo-pad/\r\n"
    "\r\n"
    "[vpn]\r\n"
    "Address             = 100.64.0.7/32\r\n"
    "PrivateKey          = priv=\r\n"
    "PublicKey           = pub=\r\n"
    "PresharedKey        = psk=\r\n"
    "AllowedIPs          = 100.64.0.0/10\r\n"
    "Endpoint            = ignored.example:13231\r\n"
    "PersistentKeepalive = 30\r\n";

TEST_F(ConfigLoad, NoFilesGiveNoConfigAndBuiltInDefaults) {
  loadConfig(state);
  EXPECT_EQ(state.mynode.get().Status, PadStatus::NOCONFIG);
  auto c = state.node_config.get();
  EXPECT_EQ(c.AddressBookFolder, "nodes.ab");
  EXPECT_EQ(c.IpAddressAndPort, ":2000");
  EXPECT_EQ(c.WebClientHostAndPort, ":8080");
  EXPECT_EQ(c.DnsUrl, state.builtin_directory_url);
  EXPECT_EQ(state.vpncfg.get().Endpoint, "");
  EXPECT_TRUE(directory.requests().empty());
}

TEST_F(ConfigLoad, AddressFlagIsTheHostOfTheBuiltInDefaults) {
  state.vpn_address = "127.0.0.5";
  load_default_config(state);
  EXPECT_EQ(state.node_config.get().WebClientHostAndPort, "127.0.0.5:8080");
  EXPECT_EQ(state.node_config.get().IpAddressAndPort, "127.0.0.5:2000");
}

TEST_F(ConfigLoad, DefaultsFileKeysMissingAreEmptyNotBuiltIn) {
  write_text(dir.file("mervo-pad.conf.default"), "[mynode]\r\nDnsUrl = http://x:8020/mervo-pad/\r\n");
  load_default_config(state);
  auto c = state.node_config.get();
  EXPECT_EQ(c.DnsUrl, "http://x:8020/mervo-pad/");
  EXPECT_EQ(c.AddressBookFolder, "");
  EXPECT_EQ(c.IpAddressAndPort, "");
  EXPECT_EQ(c.WebClientHostAndPort, "");
}

TEST_F(ConfigLoad, ConfigurationFileFillsEveryRecord) {
  write_text(dir.file("mervo-pad.conf"), kConfig);
  loadConfig(state);
  auto node = state.mynode.get();
  EXPECT_EQ(node.Status, PadStatus::OFFLINE);
  EXPECT_EQ(node.address_text(), "5Hue");
  EXPECT_TRUE(node.Pub.empty());
  EXPECT_EQ(node.IpAddressAndPort, "100.64.0.7:2000");
  auto c = state.node_config.get();
  EXPECT_EQ(c.Username, "alice");
  EXPECT_EQ(c.PrivateKey, "sealed");
  EXPECT_EQ(c.DnsUrl, "http://dir.example:8020/mervo-pad/");
  auto vpn = state.vpncfg.get();
  EXPECT_EQ(vpn.Endpoint, "gw.example.org:13231");  // the file's Endpoint is never read
  EXPECT_EQ(vpn.AllowedIP, "100.64.0.0/10");
  EXPECT_EQ(vpn.PresharedKey, "psk=");
  EXPECT_EQ(vpn.PersistentKeepalive, "30");
  ASSERT_EQ(directory.requests().size(), 1u);
  EXPECT_EQ(directory.requests()[0], "GET /mervo-pad/getvpn");
}

TEST_F(ConfigLoad, EmptyConfigurationFileStillCountsAsLoaded) {
  write_text(dir.file("mervo-pad.conf"), "");
  loadConfig(state);
  EXPECT_EQ(state.mynode.get().Status, PadStatus::OFFLINE);
  EXPECT_EQ(state.node_config.get().AddressBookFolder, "");
  EXPECT_EQ(directory.requests().size(), 1u);
}

TEST_F(ConfigLoad, FailedEndpointQueryEndsTheProcess) {
  write_text(dir.file("mervo-pad.conf"), kConfig);
  directory.answer("/mervo-pad/getvpn", {200, "not json"});
  try {
    loadConfig(state);
    FAIL() << "the process should end";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.code, 1);
  }
}

std::string contact(const std::string& alias, const std::string& address, const std::string& ip) {
  return "[node]\r\nUsername         = " + alias + "\r\nNodeAddress      = " + address +
         "\r\nIpAddressAndPort = " + ip + "\r\n";
}

TEST_F(ConfigLoad, AddressBookLoadsNodeFilesInByteOrderAndSkipsBrokenOnes) {
  const std::string a = base58_encode(Bytes(32, 1)), b = base58_encode(Bytes(32, 2));
  write_text(dir.file("nodes.ab/b.node"), contact("bob", b, "127.0.0.2:2000"));
  write_text(dir.file("nodes.ab/a.node"), contact("ann", a, ""));
  write_text(dir.file("nodes.ab/c.txt"), contact("txt", "x", ""));
  write_text(dir.file("nodes.ab/D.NODE"), contact("caps", "y", ""));
  write_text(dir.file("nodes.ab/broken.node"), "this is not a settings file\r\n");
  write_text(dir.file("nodes.ab/dup.node"), contact("bobby", b, "127.0.0.3:2000"));
  load_address_book(state, dir.file("nodes.ab"));
  auto list = state.address_book.contacts().AddressBook;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Username, "ann");
  EXPECT_EQ(list[1].Username, "bob");
  EXPECT_EQ(list[2].Username, "bobby");
  EXPECT_EQ(state.address_book.size(), 2u);
  EXPECT_EQ(state.address_book.find(b)->IpAddressAndPort, "127.0.0.3:2000");  // the later file wins
  EXPECT_EQ(state.address_book.find(a)->Pub, Bytes(32, 1));

  load_address_book(state, dir.file("missing"));
  EXPECT_TRUE(state.address_book.contacts().AddressBook.empty());
  EXPECT_EQ(state.address_book.size(), 0u);
}

TEST_F(ConfigLoad, SavingAndDeletingContacts) {
  NodeConfig config;
  config.AddressBookFolder = "nodes.ab";
  config.DnsUrl = directory.base_url() + "/mervo-pad/";
  state.node_config.set(config);
  std::filesystem::create_directories(dir.file("nodes.ab"));
  const std::string address = base58_encode(Bytes(32, 3));
  directory.answer("/mervo-pad/pad/" + address,
                   {200, R"({"padaddr":")" + address + R"(","connaddr":"100.64.0.3:2000","alias":"carl"})"});

  ASSERT_TRUE(ab_save(state, Contact{"carl", address}).ok());
  ASSERT_TRUE(ab_save(state, Contact{"carlos", address}).ok());
  std::string path = dir.file("nodes.ab/" + address + ".node");
  EXPECT_EQ(read_text(path), contact("carlos", address, "100.64.0.3:2000"));
  struct stat st{};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(state.address_book.find(address), nullptr);  // not known until the book is loaded again

  const std::string unknown = base58_encode(Bytes(32, 4));
  directory.answer("/mervo-pad/pad/" + unknown, {404, R"({"error":"not found"})"});
  ASSERT_TRUE(ab_save(state, Contact{"nobody", unknown}).ok());
  EXPECT_EQ(read_text(dir.file("nodes.ab/" + unknown + ".node")), contact("nobody", unknown, ""));

  for (std::string bad : {"", "../evil", "a/b", "a\\b", "..", "0OIl"}) {
    auto saved = ab_save(state, Contact{"x", bad});
    ASSERT_FALSE(saved.ok()) << bad;
    EXPECT_EQ(saved.error().text(), "wrong NodeAddress");
    EXPECT_FALSE(ab_delete(state, Contact{"x", bad}).ok()) << bad;
  }

  const std::string slow = base58_encode(Bytes(32, 5));
  directory.answer("/mervo-pad/pad/" + slow, {200, "{}", std::chrono::milliseconds(1500)});
  auto timed_out = ab_save(state, Contact{"slow", slow});
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().text(), "wrong NodeAddress");
  EXPECT_FALSE(std::filesystem::exists(dir.file("nodes.ab/" + slow + ".node")));

  EXPECT_TRUE(ab_delete(state, Contact{"whatever", address}).ok());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(ab_delete(state, Contact{"carl", address}).ok());  // never saved (any more)
}

}  // namespace
