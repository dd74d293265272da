// Parsing and checking without a network: address pool, registration request,
// JSON answers, percent-decoding, flags, gateway configuration text, storage.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "directory/address_pool.h"
#include "directory/directory_service.h"
#include "directory/gateway_control.h"
#include "directory/options.h"
#include "directory/pad_record.h"
#include "directory/sqlite_store.h"
#include "tests/directory/test_support.h"

namespace mervo::directory {
namespace {

using testing::random_pad_address;
using testing::random_wg_key;
using testing::registration_body;

TEST(AddressPoolTest, SkipsNetworkGatewayAndBroadcast) {
  struct Case {
    const char* cidr;
    const char* first;
    const char* last;
  };
  for (const Case& c : {Case{"100.64.0.0/10", "100.64.0.2", "100.127.255.254"},
                        Case{"127.0.10.0/24", "127.0.10.2", "127.0.10.254"},
                        Case{"10.0.0.0/30", "10.0.0.2", "10.0.0.2"}}) {
    auto pool = AddressPool::parse(c.cidr);
    ASSERT_TRUE(pool.ok()) << c.cidr;
    EXPECT_EQ(ipv4_text(pool->first()), c.first);
    EXPECT_EQ(ipv4_text(pool->last()), c.last);
    EXPECT_EQ(pool->text(), c.cidr);
  }
  EXPECT_EQ(ipv4_text(AddressPool::parse("100.64.0.0/10")->gateway()), "100.64.0.1");
}

// Refused: empty text, a missing or empty prefix, prefixes /31 and /7, host bits set, an octet
// above 255, too few or too many octets, leading zeros in an octet or prefix, letters, and
// trailing junk.
TEST(AddressPoolTest, RefusesMalformedPools) {
  for (const char* cidr : {"", "100.64.0.0", "100.64.0.0/", "100.64.0.0/31", "100.64.0.0/7", "100.64.0.1/10",
                           "256.0.0.0/8", "1.2.3/24", "1.2.3.4.5/24", "01.2.3.0/24", "1.2.3.0/024", "a.b.c.d/8",
                           "1.2.3.0/24x"}) {
    EXPECT_FALSE(AddressPool::parse(cidr).ok()) << cidr;
  }
}

TEST(RegistrationRequestTest, AcceptsWellFormedRequest) {
  const std::string padaddr = random_pad_address(), pub = random_wg_key(), shared = random_wg_key();
  // Non-ASCII UTF-8 in the alias must come back unchanged.
  auto request = parse_registration_request(registration_body(padaddr, "Zoë 🚀", pub, shared));
  ASSERT_TRUE(request.ok()) << request.error().text();
  EXPECT_EQ(request->padaddr, padaddr);
  EXPECT_EQ(request->alias, "Zoë 🚀");
  EXPECT_EQ(request->wg_pub_key, pub);
  EXPECT_EQ(request->wg_shared_key, shared);
}

// Each body must be refused with a reason that names the faulty field, and no reason may contain
// the shared key's value.
TEST(RegistrationRequestTest, RefusesEachFaultAndNamesTheKey) {
  const std::string padaddr = random_pad_address(), pub = random_wg_key(), shared = random_wg_key();
  // 31 random bytes encode to an address shorter than a valid one.
  const std::string short_address = base58_encode(testing::random_bytes(31));
  std::string noncanonical_key = random_wg_key();
  // Character 42 is the last one before the '=' padding of a 32-byte key and carries low bits a
  // decoder drops. If decoding and re-encoding still gives back the same text, the next line
  // changes it again.
  noncanonical_key[42] = noncanonical_key[42] == 'A' ? 'B' : 'A';  // low bits that a decoder drops
  if (base64_encode(*base64_decode(noncanonical_key)) == noncanonical_key) noncanonical_key[42] ^= 1;
  struct Case {
    std::string body;
    const char* names;
  };
  // Cases cover a bad prefix, a short address and an extra leading character for padaddr. For
  // alias they cover empty, 65 characters, newline, NUL, a C1 control and DEL. For keys they cover
  // non-base64 text, 31 bytes, the altered key, an empty shared key and a number.
  const Case cases[] = {
      {"not json", "JSON"},
      {"[1,2]", "object"},
      {"{\"alias\":\"a\",\"wg_pub_key\":\"" + pub + "\",\"wg_shared_key\":\"" + shared + "\"}", "padaddr"},
      {registration_body("0OIl" + padaddr.substr(4), "a", pub, shared), "padaddr"},
      {registration_body(short_address, "a", pub, shared), "padaddr"},
      {registration_body("1" + padaddr, "a", pub, shared), "padaddr"},
      {registration_body(padaddr, "", pub, shared), "alias"},
      {registration_body(padaddr, std::string(65, 'x'), pub, shared), "alias"},
      {registration_body(padaddr, "line\nbreak", pub, shared), "alias"},
      {registration_body(padaddr, std::string("nul\0", 4), pub, shared), "alias"},
      {registration_body(padaddr, "c1\u0085", pub, shared), "alias"},
      {registration_body(padaddr, "del\x7f", pub, shared), "alias"},
      {registration_body(padaddr, "a", "not base64!", shared), "wg_pub_key"},
      {registration_body(padaddr, "a", base64_encode(testing::random_bytes(31)), shared), "wg_pub_key"},
      {registration_body(padaddr, "a", noncanonical_key, shared), "wg_pub_key"},
      {registration_body(padaddr, "a", pub, ""), "wg_shared_key"},
      {"{\"padaddr\":\"" + padaddr + "\",\"alias\":\"a\",\"wg_pub_key\":\"" + pub + "\",\"wg_shared_key\":42}", "wg_shared_key"},
  };
  for (const auto& c : cases) {
    auto request = parse_registration_request(c.body);
    ASSERT_FALSE(request.ok()) << c.body;
    EXPECT_NE(request.error().text().find(c.names), std::string::npos) << request.error().text();
    EXPECT_EQ(request.error().text().find(shared), std::string::npos) << "a key value leaked into the reason";
  }
}

// The 64-character limit counts code points: 64 "é" are 128 bytes and still pass, while 65 fail.
TEST(RegistrationRequestTest, AliasCountsCharactersNotBytes) {
  std::string sixty_four, sixty_five;
  for (int i = 0; i < 64; ++i) sixty_four += "é";
  sixty_five = sixty_four + "é";
  EXPECT_TRUE(is_alias(sixty_four));
  EXPECT_FALSE(is_alias(sixty_five));
  EXPECT_TRUE(is_alias(std::string(64, 'a')));
}

// The expected strings fix key order and quote escaping. connaddr is the tunnel address plus ":"
// and the pad port, and an empty search gives an empty array.
TEST(JsonAnswersTest, KeysInTheOrderPadsAndPageRead) {
  PadRecord record{"Addr1", "Al \"ice\"", "pub", "secret", *parse_ipv4("100.64.0.7")};
  EXPECT_EQ(pad_json(record, 2000), R"({"padaddr":"Addr1","connaddr":"100.64.0.7:2000","alias":"Al \"ice\""})");
  EXPECT_EQ(registration_response_json(record, "GW="), R"({"vpnip":"100.64.0.7","wg_server_pub_key":"GW="})");
  EXPECT_EQ(search_answer_json({record}), R"({"addressbook":[{"alias":"Al \"ice\"","padaddress":"Addr1"}]})");
  EXPECT_EQ(search_answer_json({}), R"({"addressbook":[]})");
  EXPECT_EQ(vpn_endpoint_json("gw.example.net"), R"({"server":"gw.example.net"})");
}

TEST(PercentDecodeTest, DecodesEscapesAndRefusesBrokenOnes) {
  // '+' stays as is rather than becoming a space, and lowercase hex escapes are accepted.
  EXPECT_EQ(percent_decode("a%20b%2Fc%2fd+e"), "a b/c/d+e");
  EXPECT_EQ(percent_decode(""), "");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
  // A '%' without two hex digits after it makes the whole decode fail.
  for (const char* broken : {"%", "%2", "%zz", "abc%4", "%g0"}) EXPECT_FALSE(percent_decode(broken)) << broken;
}

// The helper copies the literals into a vector so tests can write flag lists inline.
Result<CommandLine> parse_flags(std::initializer_list<std::string_view> args) {
  std::vector<std::string_view> list(args);
  return parse_command_line(list);
}

// With no flags, the defaults hold. The second call sets every flag, mixing "--flag value",
// "--flag=value" and the single-dash "-pool", and the bracketed IPv6 listen host comes back
// without brackets.
TEST(OptionsTest, DefaultsAndEveryFlag) {
  auto defaults = parse_flags({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->options.listen_host, "127.0.0.1");
  EXPECT_EQ(defaults->options.listen_port, 8020);
  EXPECT_EQ(defaults->options.pool, "100.64.0.0/10");
  EXPECT_EQ(defaults->options.pad_port, 2000u);
  EXPECT_TRUE(defaults->options.wg_socket.empty());
  EXPECT_FALSE(defaults->options.debug);

  const std::string key = random_wg_key();
  auto all = parse_flags({"--listen", "[::1]:9000", "--db=/tmp/x.db", "-pool", "127.0.10.0/24", "--pad-port", "3000",
                          "--gateway-pubkey", key, "--endpoint-host", "gw.example", "--wg-socket", "/run/wg.sock",
                          "--debug"});
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(all->options.listen_host, "::1");
  EXPECT_EQ(all->options.listen_port, 9000);
  EXPECT_EQ(all->options.db_path, "/tmp/x.db");
  EXPECT_EQ(all->options.pool, "127.0.10.0/24");
  EXPECT_EQ(all->options.pad_port, 3000u);
  EXPECT_EQ(all->options.gateway_pubkey, key);
  EXPECT_EQ(all->options.endpoint_host, "gw.example");
  EXPECT_EQ(all->options.wg_socket, "/run/wg.sock");
  EXPECT_TRUE(all->options.debug);
  EXPECT_TRUE(parse_flags({"--help"})->help);
}

// Each list must fail: an unknown flag, a missing value, a listen address without a port, port
// 70000, prefix /33, pad port 0, a malformed key, and a stray positional word.
TEST(OptionsTest, RefusesBadFlagsAndValues) {
  for (auto args : std::vector<std::vector<std::string_view>>{{"--nope"},
                                                              {"--listen"},
                                                              {"--listen", "127.0.0.1"},
                                                              {"--listen", "127.0.0.1:70000"},
                                                              {"--pool", "1.2.3.4/33"},
                                                              {"--pad-port", "0"},
                                                              {"--gateway-pubkey", "short"},
                                                              {"stray"}}) {
    EXPECT_FALSE(parse_command_line(args).ok()) << args[0];
  }
}

TEST(GatewayControlTest, PeerTextCarriesHexKeysAndOneAllowedAddress) {
  // Uniform key bytes make the expected hex easy to read. The text follows the WireGuard
  // configuration protocol: key=value lines, keys in hex, and a blank line at the end.
  Bytes pub(32, 0xab), shared(32, 0x01);
  PadRecord pad{"addr", "alias", base64_encode(pub), base64_encode(shared), *parse_ipv4("100.64.0.9")};
  auto text = add_peers_text({&pad, 1});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "set=1\npublic_key=" + hex_encode(pub) + "\npreshared_key=" + hex_encode(shared) +
                       "\nreplace_allowed_ips=true\nallowed_ip=100.64.0.9/32\n\n");
  EXPECT_EQ(*remove_peer_text(pad), "set=1\npublic_key=" + hex_encode(pub) + "\nremove=true\n\n");
  // A shared key that is not base64 makes building the peer text fail.
  pad.wg_shared_key = "broken";
  EXPECT_FALSE(add_peers_text({&pad, 1}).ok());
}

TEST(GatewayControlTest, ParsesTheDaemonsAnswer) {
  EXPECT_EQ(*parse_errno_answer("errno=0\n\n"), 0);
  EXPECT_EQ(*parse_errno_answer("errno=-22\n\n"), -22);
  // The answer must be exactly "errno=<integer>" followed by a blank line; a missing blank line,
  // an empty or non-numeric value, another key name and a trailing space are all refused.
  for (const char* bad : {"", "errno=0\n", "errno=\n\n", "errno=x\n\n", "error=0\n\n", "errno=0 \n\n"}) {
    EXPECT_FALSE(parse_errno_answer(bad).ok()) << bad;
  }
}

class SqliteStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string path = dir.file("pads.db");
  AddressPool pool = *AddressPool::parse("127.0.10.0/29");  // .2 to .6

  PadRecord pad_at(const char* address, std::string alias = "pad") {
    return PadRecord{random_pad_address(), std::move(alias), random_wg_key(), random_wg_key(), *parse_ipv4(address)};
  }
};

// A freshly created database file must be readable and writable by its owner only.
TEST_F(SqliteStoreTest, NewFileIsPrivateAndVersioned) {
  auto store = SqliteStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error().text();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(SqliteStore::current_schema_version(), 1);
}

TEST_F(SqliteStoreTest, NextFreeAddressFillsUpThenFindsGaps) {
  auto store = std::move(*SqliteStore::open(path));
  EXPECT_EQ(ipv4_text(**store->next_free_address(pool)), "127.0.10.2");
  ASSERT_TRUE(store->insert(pad_at("127.0.10.2")).ok());
  ASSERT_TRUE(store->insert(pad_at("127.0.10.6")).ok());  // the top of the pool
  EXPECT_EQ(ipv4_text(**store->next_free_address(pool)), "127.0.10.3");
  ASSERT_TRUE(store->insert(pad_at("127.0.10.3")).ok());
  ASSERT_TRUE(store->insert(pad_at("127.0.10.5")).ok());
  EXPECT_EQ(ipv4_text(**store->next_free_address(pool)), "127.0.10.4");
  ASSERT_TRUE(store->insert(pad_at("127.0.10.4")).ok());
  EXPECT_FALSE(store->next_free_address(pool)->has_value());
  // An address outside the pool (an older, other pool) does not count.
  ASSERT_TRUE(store->insert(pad_at("127.0.11.9")).ok());
  EXPECT_FALSE(store->next_free_address(pool)->has_value());
}

// A second record sharing the pad address, the WireGuard public key or the tunnel address is each
// refused with ErrTaken. Afterwards only the first record remains, with its shared key unchanged.
TEST_F(SqliteStoreTest, InsertRefusesTakenAddressKeyOrTunnelAddress) {
  auto store = std::move(*SqliteStore::open(path));
  PadRecord first = pad_at("127.0.10.2");
  ASSERT_TRUE(store->insert(first).ok());
  PadRecord same_address = pad_at("127.0.10.3");
  same_address.padaddr = first.padaddr;
  PadRecord same_key = pad_at("127.0.10.4");
  same_key.wg_pub_key = first.wg_pub_key;
  PadRecord same_ip = pad_at("127.0.10.2");
  for (const auto& clash : {same_address, same_key, same_ip}) {
    auto status = store->insert(clash);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().same(ErrTaken()));
  }
  EXPECT_EQ(store->all()->size(), 1u);
  EXPECT_EQ(store->find(first.padaddr)->value().wg_shared_key, first.wg_shared_key);
  EXPECT_EQ(store->find_by_wg_pub_key(first.wg_pub_key)->value().padaddr, first.padaddr);
  EXPECT_FALSE(store->find("nobody")->has_value());
}

TEST_F(SqliteStoreTest, RefusesDatabaseFromANewerProgram) {
  ASSERT_TRUE(SqliteStore::open(path).ok());
  {
    // A raw connection writes version 99 into schema_version and is closed before the store
    // reopens the file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO schema_version(version) VALUES(99)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto reopened = SqliteStore::open(path);
  ASSERT_FALSE(reopened.ok());
  EXPECT_NE(reopened.error().text().find("newer"), std::string::npos);
}

// open does not create missing parent folders, so this path fails.
TEST_F(SqliteStoreTest, OpenFailsInAMissingFolder) {
  EXPECT_FALSE(SqliteStore::open(dir.file("missing/pads.db")).ok());
}

}  // namespace
}  // namespace mervo::directory
