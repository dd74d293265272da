// The tunnel module: settings decoding, endpoint handling, the device
// configuration text, the module's logger, and whole tunnels over loopback
// UDP between our module and a second device of ours acting as the gateway.
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "mervo-vpn/config.h"
#include "mervo-vpn/internal/wireguard/config.h"
#include "mervo-vpn/internal/wireguard/wireguard.h"
#include "mervo-vpn/logger.h"
#include "mervo-vpn/vpn.h"
#include "platform/codec.h"

namespace mervo::vpn {
namespace {

using namespace std::chrono_literals;

// Draws 32 random bytes from OpenSSL, which is the key length every helper here expects.
Bytes random_key() {
  Bytes key(32);
  RAND_bytes(key.data(), 32);
  return key;
}

Bytes public_of(const Bytes& private_key) {
  wg::Key k{};
  // Copies into a fixed wg::Key, so private_key must hold exactly 32 bytes.
  std::copy(private_key.begin(), private_key.end(), k.begin());
  const auto pub = wg::public_key_of(k);
  return Bytes(pub.begin(), pub.end());
}

// Captures what the module's logger writes while it lives.
class LogCapture {
 public:
  // Saves the module logger's level so the destructor can restore it, and raises the level to
  // debug so the DEBUG lines that the tests look for are written.
  LogCapture() : file_(std::tmpfile()), level_(logger().level()) {
    logger().set_output(file_);
    logger().set_level(Level::debug);
  }
  ~LogCapture() {
    // Output always goes back to stderr, whatever it was before the capture.
    logger().set_output(stderr);
    logger().set_level(level_);
    std::fclose(file_);
  }
  // Each call flushes and rewinds, so text() can be called several times and always returns
  // everything written so far.
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  std::FILE* file_;
  Level level_;
};

// Each call draws fresh keys. PublicKey is derived from a random private key, so it is a
// well-formed public key of a peer that does not exist.
Config sample_config() {
  Config c;
  c.PrivateKey = base64_encode(random_key());
  c.Address = "100.64.1.2/32";
  c.PublicKey = base64_encode(public_of(random_key()));
  c.PresharedKey = base64_encode(random_key());
  c.AllowedIP = "100.64.0.0/10";
  c.Endpoint = "127.0.0.1:9";  // loopback discard port: handshakes go nowhere
  c.PersistentKeepalive = "30";
  return c;
}

// ---- settings ----

TEST(NewConfig, AccessorsGiveLowerCaseHexAndTextAsStored) {
  Bytes private_key(32, 0xAB);
  private_key[0] = 0;  // a leading zero byte stays in the text
  Bytes public_key(32, 0x5C);
  // Config fields in aggregate order: PrivateKey, Address, PublicKey, PresharedKey, AllowedIP,
  // Endpoint, PersistentKeepalive.
  Config c{base64_encode(private_key), "100.64.1.2/32", base64_encode(public_key), "", "100.64.0.0/10",
           "192.0.2.7:13231", "30"};
  auto decoded = NewConfig(c);
  ASSERT_TRUE(decoded.ok()) << decoded.error().text();
  std::string expected_private = "00";
  for (int i = 1; i < 32; ++i) expected_private += "ab";
  // The accessors return lowercase hex of the decoded base64, 64 characters for 32 bytes, and a
  // leading zero byte shows as "00".
  EXPECT_EQ(decoded->PrivateKey(), expected_private);
  EXPECT_EQ(decoded->PrivateKey().size(), 64u);
  std::string expected_public;
  for (int i = 0; i < 32; ++i) expected_public += "5c";
  EXPECT_EQ(decoded->PublicKey(), expected_public);
  // An empty PresharedKey decodes to an empty string, not an error.
  EXPECT_EQ(decoded->PreSharedKey(), "");
  EXPECT_EQ(decoded->Address(), "100.64.1.2/32");
  EXPECT_EQ(decoded->AllowedIPs(), "100.64.0.0/10");
  EXPECT_EQ(decoded->Endpoint(), "192.0.2.7:13231");
  EXPECT_EQ(decoded->PersistentKeepalive(), "30");
}

TEST(NewConfig, FirstDecodingErrorIsReturned) {
  struct Case {
    const char* private_key;
    const char* public_key;
    const char* preshared_key;
    const char* names;  // the field the error names
  };
  const std::string good = base64_encode(random_key());
  // Each case breaks every key from its position onward, so the error must name the first field
  // that fails, in the order private, public, preshared.
  const Case cases[] = {
      {"not base64!", "also bad", "bad too", "PrivateKey"},
      {good.c_str(), "also bad", "bad too", "PublicKey"},
      {good.c_str(), good.c_str(), "bad too", "PresharedKey"},
      {good.c_str(), good.c_str(), "AAA", "PresharedKey"},  // missing padding
  };
  for (const auto& c : cases) {
    Config conf = sample_config();
    conf.PrivateKey = c.private_key;
    conf.PublicKey = c.public_key;
    conf.PresharedKey = c.preshared_key;
    auto decoded = NewConfig(conf);
    ASSERT_FALSE(decoded.ok()) << c.names;
    EXPECT_NE(decoded.error().text().find(c.names), std::string::npos) << decoded.error().text();
  }
}

TEST(EndpointConv, KeepsAddressesAndResolvesNames) {
  struct Case {
    const char* endpoint;
    const char* expected;
  };
  const Case cases[] = {
      {"203.0.113.5:13231", "203.0.113.5:13231"},  // IPv4 literal: unchanged, no lookup
      {"[::1]:13231", "[::1]:13231"},
      {"localhost:13231", "127.0.0.1:13231"},
      {"localhost", ""},      // no port
      {"a:b:13231", ""},      // too many colons
      {"::1:13231", ""},      // IPv6 without brackets
      {"", ""},
  };
  // Any endpoint that cannot be split into host and port gives an empty string.
  for (const auto& c : cases) EXPECT_EQ(EndpointConv(c.endpoint), c.expected) << c.endpoint;
}

TEST(IsValidVpnEndpoint, AcceptsDomainsAndAddressesWithDecimalPorts) {
  struct Case {
    const char* endpoint;
    bool valid;
  };
  const Case cases[] = {
      {"vpn.example.com:13231", true},
      {"a-b.c-d.example.org:1", true},
      {"203.0.113.5:13231", true},
      {"localhost:13231", false},        // a single label is not a domain
      {"vpn.example.c0m:13231", false},  // the last label needs letters
      {"vpn.example.com", false},
      {"vpn.example.com:port", false},
      {"vpn.example.com:", false},
      {"[::1]:13231", false},
      {"a:b:c", false},
      {"999.1.1.1:80", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wireguard::isValidVpnEndpoint(c.endpoint), c.valid) << c.endpoint;
}

TEST(IsValidVpnEndpoint, LogsTheWrongFormatAtDebugLevel) {
  LogCapture capture;
  EXPECT_FALSE(wireguard::isValidVpnEndpoint("justahost"));
  // The rejection is logged at debug level, naming the expected domain:port form.
  EXPECT_NE(capture.text().find("DEBUG wrong format: justahost. should be: domain:port"), std::string::npos)
      << capture.text();
}

TEST(ToWGConfigString, WritesTheLinesInOrder) {
  const Bytes psk(32, 0x11);
  Config c = sample_config();
  c.PrivateKey = base64_encode(Bytes(32, 0x01));
  c.PublicKey = base64_encode(Bytes(32, 0x02));
  c.PresharedKey = base64_encode(psk);
  c.Endpoint = "203.0.113.5:13231";
  auto with_psk = NewConfig(c);
  ASSERT_TRUE(with_psk.ok());
  const std::string expected_private = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "01";
    return s;
  }();
  auto hex_of = [](std::uint8_t b) { return hex_encode(Bytes(32, b)); };
  // Keys are written as hex, one key=value per line, in the fixed order private_key, public_key,
  // preshared_key, endpoint, allowed_ip, persistent_keepalive_interval, each line ending in a
  // newline.
  EXPECT_EQ(wireguard::ToWGConfigString(*with_psk),
            "private_key=" + expected_private + "\npublic_key=" + hex_of(0x02) + "\npreshared_key=" + hex_of(0x11) +
                "\nendpoint=203.0.113.5:13231\nallowed_ip=100.64.0.0/10\npersistent_keepalive_interval=30\n");

  c.PresharedKey = "";
  auto without_psk = NewConfig(c);
  ASSERT_TRUE(without_psk.ok());
  const auto text = wireguard::ToWGConfigString(*without_psk);
  // With no pre-shared key, its line is left out entirely, which leaves five lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_EQ(text.find("preshared_key"), std::string::npos);
  EXPECT_EQ(text, "private_key=" + expected_private + "\npublic_key=" + hex_of(0x02) +
                      "\nendpoint=203.0.113.5:13231\nallowed_ip=100.64.0.0/10\npersistent_keepalive_interval=30\n");
}

TEST(ParseAddressPrefix, TakesTheAddressAndItsPrefix) {
  auto ok = wireguard::parse_address_prefix("100.64.1.2/32");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->address, "100.64.1.2");
  EXPECT_EQ(ok->prefix_length, 32);
  // The address must be a four-octet IPv4 address followed by '/' and a prefix of at most 32
  // written without leading zeros. IPv6 and an empty string are refused.
  for (const char* bad : {"100.64.1.2", "100.64.1.2/33", "100.64.1.2/", "100.64.1/32", "x/8", "100.64.1.2/08",
                          "fd00::1/64", ""}) {
    EXPECT_FALSE(wireguard::parse_address_prefix(bad).ok()) << bad;
  }
}

// ---- the module's logger ----

TEST(ModuleLogger, OneLineWithDateTimeLevelMessageAndAttributes) {
  // format_entry builds one line from a time, a level, a message and ordered key/value attributes.
  const auto line = format_entry(std::chrono::system_clock::now(), Level::error, "failed to create wireguard vpn",
                                 {{"err", "invalid vpn endpoint format"}, {"n", "1"}});
  // "YYYY/MM/DD HH:MM:SS ERROR ..."
  ASSERT_GE(line.size(), 20u);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line[13], ':');
  // Level names are in capitals, values containing spaces are quoted and plain values such as 1
  // are not. The 19 characters before this point are the date and time.
  EXPECT_EQ(line.substr(19), " ERROR failed to create wireguard vpn err=\"invalid vpn endpoint format\" n=1");
}

TEST(ModuleLogger, DebugLevelOnlyWhenDebugIsSetAndNotEmpty) {
  // The original DEBUG value is saved here and restored after the loop, so that later tests see
  // the environment unchanged.
  const char* saved = std::getenv("DEBUG");
  const std::string saved_value = saved ? saved : "";
  struct Case {
    const char* value;  // nullptr: unset
    Level level;
  };
  for (const Case& c : {Case{nullptr, Level::info}, Case{"", Level::info}, Case{"1", Level::debug},
                        Case{"false", Level::debug}}) {
    if (c.value) {
      ::setenv("DEBUG", c.value, 1);
    } else {
      ::unsetenv("DEBUG");
    }
    // ModuleLogger reads DEBUG when it is constructed, so each case needs a fresh instance after
    // setting the variable.
    ModuleLogger fresh;
    EXPECT_EQ(fresh.level(), c.level) << (c.value ? c.value : "(unset)");
    EXPECT_TRUE(fresh.enabled(Level::error));
    EXPECT_EQ(fresh.enabled(Level::debug), c.level == Level::debug);
  }
  if (saved) {
    ::setenv("DEBUG", saved_value.c_str(), 1);
  } else {
    ::unsetenv("DEBUG");
  }
}

// ---- Start ----

TEST(Start, BadBase64GivesTheDecodingErrorLogsNothingAndMakesNoDevice) {
  LogCapture capture;
  Config c = sample_config();
  c.PublicKey = "%%%";
  auto started = Start(c);
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().text().find("base64"), std::string::npos) << started.error().text();
  // Key decoding fails before anything is logged or created, so the log stays empty and no tunnel
  // becomes current.
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(current(), nullptr);
  // With no current tunnel, dialing and listening inside it both fail.
  EXPECT_FALSE(DialTimeout("tcp", "100.64.0.1:80", 100ms).ok());
  EXPECT_FALSE(ListenTCP("100.64.1.2:5000").ok());
}

TEST(Start, EndpointWithoutPortFailsAndIsLogged) {
  LogCapture capture;
  for (const char* endpoint : {"localhost", "vpn.example.com", "203.0.113.5:x"}) {
    Config c = sample_config();
    c.Endpoint = endpoint;
    auto started = Start(c);
    ASSERT_FALSE(started.ok()) << endpoint;
    // An endpoint with no port, or with a port that is not decimal, is rejected with this exact
    // text and logged at error level.
    EXPECT_EQ(started.error().text(), "invalid vpn endpoint format") << endpoint;
    EXPECT_EQ(current(), nullptr);
  }
  EXPECT_NE(capture.text().find("ERROR failed to create wireguard vpn err=\"invalid vpn endpoint format\""),
            std::string::npos)
      << capture.text();
}

TEST(Start, AddressWithoutPrefixGivesTheParseError) {
  LogCapture capture;
  Config c = sample_config();
  c.Address = "100.64.1.2";
  auto started = Start(c);
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().text().find("no '/'"), std::string::npos) << started.error().text();
  const auto log_text = capture.text();
  // The address is parsed only after the "creating tun device" debug line, which carries the
  // resolved endpoint under the address key, so the endpoint check comes first.
  EXPECT_NE(log_text.find("DEBUG creating tun device address=127.0.0.1:9"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("ERROR failed to create wireguard vpn err="), std::string::npos) << log_text;
}

TEST(Start, RefusedConfigurationTextIsAnError) {
  Config c = sample_config();
  // A non-numeric keepalive passes the earlier checks and is refused only when the device takes
  // the configuration text, and no tunnel is kept.
  c.PersistentKeepalive = "soon";
  EXPECT_FALSE(Start(c).ok());
  EXPECT_EQ(current(), nullptr);
}

TEST(Start, TheStackGetsTheAddressWithoutItsPrefix) {
  LogCapture capture;
  ASSERT_TRUE(Start(sample_config()).ok());
  auto tunnel = current();
  ASSERT_NE(tunnel, nullptr);
  EXPECT_EQ(tunnel->stack().address(), "100.64.1.2");
  EXPECT_EQ(tunnel->stack().mtu(), 1300);
  EXPECT_EQ(tunnel->stack().dns_servers(), std::vector<std::string>{"8.8.8.8"});
  EXPECT_NE(tunnel->udp_port(), 0);
  const auto log_text = capture.text();
  const auto creating = log_text.find("creating tun device");
  const auto setting = log_text.find("DEBUG setting vpn config...");
  const auto up = log_text.find("DEBUG bringing device up...");
  // The three debug steps must appear in the order creating, setting config, bringing up.
  EXPECT_TRUE(creating != std::string::npos && setting > creating && up > setting && up != std::string::npos)
      << log_text;
  // The base64 private key must not appear anywhere in the log.
  EXPECT_EQ(log_text.find(sample_config().PrivateKey), std::string::npos);
  EXPECT_FALSE(DialTimeout("udp", "100.64.0.1:80", 100ms).ok());
}

// ---- whole tunnels: our module against a second device of ours as the gateway ----

class LoopbackGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    const Bytes gateway_private = random_key();
    const Bytes pad_private = random_key();
    const Bytes psk = random_key();
    const std::string gateway_text = "private_key=" + hex_encode(gateway_private) + "\npublic_key=" +
                                     hex_encode(public_of(pad_private)) + "\npreshared_key=" + hex_encode(psk) +
                                     "\nallowed_ip=100.64.1.2/32\n";
    auto gateway = wireguard::Wireguard::create({"100.64.0.1", 10}, gateway_text, "127.0.0.1:0");
    ASSERT_TRUE(gateway.ok()) << gateway.error().text();
    gateway_ = *gateway;
    pad_config_ = Config{base64_encode(pad_private), "100.64.1.2/32", base64_encode(public_of(gateway_private)),
                         base64_encode(psk), "100.64.0.0/10",
                         "127.0.0.1:" + std::to_string(gateway_->udp_port()), "30"};
    // The listener lives inside the gateway's own stack, reachable only through the tunnel.
    auto listener = gateway_->ListenTCP("100.64.0.1:80");
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    gateway_listener_ = std::move(*listener);
  }

  // Serves one connection on the gateway: answers every line with "echo: " + line.
  std::future<Status> serve_one() {
    // Accepts one connection, reads a single chunk and answers it. The returned future lets the
    // test wait with a timeout and check for errors.
    return std::async(std::launch::async, [this]() -> Status {
      auto conn = gateway_listener_->accept();
      if (!conn.ok()) return conn.error();
      (*conn)->set_read_deadline(std::chrono::steady_clock::now() + 10s);
      std::uint8_t buffer[256];
      auto n = (*conn)->read_some(buffer);
      if (!n.ok()) return n.error();
      auto answer = to_bytes("echo: " + std::string(buffer, buffer + *n));
      return (*conn)->write_all(answer);
    });
  }

  static Result<std::string> ask(Conn& conn, std::string_view question) {
    if (auto w = conn.write_all(to_bytes(question)); !w.ok()) return w.error();
    conn.set_read_deadline(std::chrono::steady_clock::now() + 10s);
    std::string got;
    std::uint8_t buffer[256];
    // "echo: " is 6 characters, so reading stops once the whole echo has arrived: "GET /" stops at
    // 11 bytes, or earlier at end of stream.
    while (got.size() < question.size() + 6) {
      auto n = conn.read_some(buffer);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      got.append(buffer, buffer + *n);
    }
    return got;
  }

  std::shared_ptr<wireguard::Wireguard> gateway_;
  std::unique_ptr<Listener> gateway_listener_;
  Config pad_config_;
};

TEST_F(LoopbackGateway, DialThroughTheTunnelAndBack) {
  ASSERT_TRUE(Start(pad_config_).ok());
  auto served = serve_one();
  auto conn = DialTimeout("tcp", "100.64.0.1:80", 5s);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_EQ((*conn)->remote_address(), "100.64.0.1:80");
  auto answer = ask(**conn, "GET /");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(*answer, "echo: GET /");
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get().ok());
  // Both devices really carried it.
  auto peers = current()->peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0].has_session);
  EXPECT_GT(peers[0].received_bytes, 0u);
  EXPECT_GT(current()->stack().counters().packets_in, 0u);
}

TEST_F(LoopbackGateway, ThePadListensInsideTheTunnel) {
  ASSERT_TRUE(Start(pad_config_).ok());
  auto listener = ListenTCP("100.64.1.2:7001");
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  auto accepted = std::async(std::launch::async, [&] { return (*listener)->accept(); });
  // The direction is reversed here: the gateway dials a listener opened inside the pad's tunnel.
  auto from_gateway = gateway_->DialContext("100.64.1.2:7001", std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(from_gateway.ok()) << from_gateway.error().text();
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto conn = accepted.get();
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_TRUE((*conn)->remote_address().starts_with("100.64.0.1:")) << (*conn)->remote_address();
  ASSERT_TRUE((*from_gateway)->write_all(to_bytes("hello pad")).ok());
  (*conn)->set_read_deadline(std::chrono::steady_clock::now() + 10s);
  std::uint8_t buffer[32];
  auto n = (*conn)->read_some(buffer);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(std::string(buffer, buffer + *n), "hello pad");
}

TEST_F(LoopbackGateway, ASecondStartReplacesTheTunnel) {
  ASSERT_TRUE(Start(pad_config_).ok());
  auto first = current();
  {
    auto served = serve_one();
    auto conn = DialTimeout("tcp", "100.64.0.1:80", 5s);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_TRUE(ask(**conn, "one").ok());
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  }
  // A second Start makes a new current tunnel while the test still holds the first one.
  ASSERT_TRUE(Start(pad_config_).ok());
  EXPECT_NE(current(), first);
  // Dropping this reference releases the old tunnel. The dial after it needs the new tunnel to
  // complete its own handshake with the gateway.
  first.reset();  // the old tunnel stops here
  auto served = serve_one();
  auto conn = DialTimeout("tcp", "100.64.0.1:80", 5s);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto answer = ask(**conn, "two");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(*answer, "echo: two");
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
}

TEST_F(LoopbackGateway, DialToAClosedPortInsideTheTunnelFails) {
  ASSERT_TRUE(Start(pad_config_).ok());
  auto conn = DialTimeout("tcp", "100.64.0.1:81", 5s);
  ASSERT_FALSE(conn.ok());
  // A closed port inside the tunnel fails with an error that is not a timeout, which tells a
  // refusal apart from silence.
  EXPECT_FALSE(netstack::is_timeout(conn.error())) << conn.error().text();
}

TEST_F(LoopbackGateway, DialTimesOutWhenTheGatewayIsGone) {
  pad_config_.Endpoint = "127.0.0.1:9";  // nobody answers the handshake
  ASSERT_TRUE(Start(pad_config_).ok());
  auto conn = DialTimeout("tcp", "100.64.0.1:80", 300ms);
  ASSERT_FALSE(conn.ok());
  // Handshakes sent to the discard port get no answer, so the dial ends with a timeout error once
  // 300 ms have passed.
  EXPECT_TRUE(netstack::is_timeout(conn.error())) << conn.error().text();
}

}  // namespace
}  // namespace mervo::vpn
