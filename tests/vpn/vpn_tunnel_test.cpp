// The tunnel module against a real WireGuard gateway: Debian's wireguard-go
// in a network namespace this test creates and removes (gateway/gateway.sh),
// reached over a veth pair with a private /30. Needs root.
#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <map>

#include "mervo-vpn/vpn.h"
#include "platform/codec.h"
#include "platform/wireguard/crypto.h"
#include "tests/support/temp_dir.h"

#ifndef MERVO_SOURCE_DIR
#error "MERVO_SOURCE_DIR must name the source tree"
#endif

namespace mervo::vpn {
namespace {

using namespace std::chrono_literals;

struct CommandResult {
  // Stays -1 when popen fails. Otherwise it holds the wait status from pclose, which is 0 only for
  // a normal exit with code 0.
  int status = -1;
  std::string output;
};

// Runs a fixed command line of this test (no outside input reaches it).
CommandResult run(const std::string& command) {
  CommandResult result;
  // stderr is merged into the output so that failed commands show their messages in assertion
  // output.
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  result.status = ::pclose(pipe);
  return result;
}

// Splits text into lines and each line at its first '=', so "a=b=c" gives key a with value "b=c".
// Lines without '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const auto line = text.substr(start, end - start);
    if (const auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    start = end + 1;
  }
  return values;
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// Returns an empty string when everything the test needs is present, otherwise a reason for the
// skip.
std::string why_not_runnable() {
  if (::geteuid() != 0) return "needs root (network namespace, TUN device, veth pair)";
  for (const char* tool : {"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/bin/python3"}) {
    if (::access(tool, X_OK) != 0) return std::string("needs ") + tool;
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  if (run("command -v ip").status != 0) return "needs iproute2";
  return "";
}

class RealGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = why_not_runnable(); !reason.empty()) GTEST_SKIP() << "real gateway test skipped: " << reason;
    const int pid = static_cast<int>(::getpid());
    // The namespace name and the addresses are derived from the process id.
    namespace_ = "mvh6-" + std::to_string(pid % 100000);
    // A private /30 of our own between the root namespace and the gateway's.
    const int third = 100 + pid % 100, fourth = 4 * ((pid / 100) % 64);
    veth_ = "10.213." + std::to_string(third) + "." + std::to_string(fourth) + "/30";
    std::filesystem::permissions(state_.path(), std::filesystem::perms::owner_all);
    // A file to fetch in bulk, served by the gateway's HTTP service.
    big_ = random_bytes(3 * 1024 * 1024);
    std::filesystem::create_directories(state_.file("www"));
    testing::write_text(state_.file("www/big.bin"), std::string(big_.begin(), big_.end()));

    // The script takes its settings from environment variables passed through env.
    env_ = "MERVO_GW_NS=" + namespace_ + " MERVO_GW_STATE=" + state_.path() + " MERVO_GW_VETH=" + veth_ +
           " MERVO_GW_PORT=13231 ";
    const auto started = run("timeout 60 env " + env_ + script() + " start");
    // Set before the status is checked, so TearDown runs the stop step even when start failed
    // partway.
    started_ = true;
    ASSERT_EQ(started.status, 0) << started.output;
    // The script prints key=value lines; gateway_pubkey, endpoint_host, endpoint_port and
    // interface are read from them.
    info_ = key_values(started.output);
    ASSERT_FALSE(info_["gateway_pubkey"].empty()) << started.output;
    ASSERT_FALSE(info_["endpoint_host"].empty()) << started.output;

    // Our pad as a peer of the gateway, with a pre-shared key.
    const Bytes pad_private = random_bytes(32);
    wg::Key k{};
    std::copy(pad_private.begin(), pad_private.end(), k.begin());
    const auto pad_public = wg::public_key_of(k);
    const Bytes psk = random_bytes(32);
    const auto psk_file = state_.file("psk");
    testing::write_text(psk_file, base64_encode(psk) + "\n");
    ::chmod(psk_file.c_str(), 0600);
    const auto added = run("timeout 10 wg set " + info_["interface"] + " peer " +
                           base64_encode(Bytes(pad_public.begin(), pad_public.end())) + " preshared-key " + psk_file +
                           " allowed-ips 100.64.1.2/32");
    ASSERT_EQ(added.status, 0) << added.output;

    // gateway_pubkey is used as printed, already in base64 form.
    config_ = Config{base64_encode(pad_private), "100.64.1.2/32", info_["gateway_pubkey"], base64_encode(psk),
                     "100.64.0.0/10", info_["endpoint_host"] + ":" + info_["endpoint_port"], "30"};
  }

  void TearDown() override {
    // A skipped SetUp never sets started_, so nothing is stopped for it.
    if (started_) {
      const auto stopped = run("timeout 60 env " + env_ + script() + " stop");
      EXPECT_EQ(stopped.status, 0) << stopped.output;
    }
  }

  static std::string script() { return std::string(MERVO_SOURCE_DIR) + "/gateway/gateway.sh"; }

  // Writes an HTTP/1.0 request and reads the whole answer (the server closes).
  static Result<std::string> http_get(Conn& conn, const std::string& path) {
    // HTTP/1.0 makes the server close after its answer, so the loop below reads until end of
    // stream, within a 30 s deadline.
    if (auto w = conn.write_all(to_bytes("GET " + path + " HTTP/1.0\r\n\r\n")); !w.ok()) return w.error();
    conn.set_read_deadline(std::chrono::steady_clock::now() + 30s);
    std::string answer;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      auto n = conn.read_some(buffer);
      if (!n.ok()) return n.error();
      if (*n == 0) return answer;
      answer.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  testing::TempDir state_;
  std::string namespace_, veth_, env_;
  bool started_ = false;
  std::map<std::string, std::string> info_;
  Bytes big_;
  Config config_;
};

TEST_F(RealGateway, HttpAnswerThroughTheTunnel) {
  // The route to the endpoint leaves through our veth, never the default route.
  const auto route = run("ip route get " + info_["endpoint_host"]);
  // The gateway's veth end in the root namespace is named "vh-" followed by the namespace name.
  ASSERT_NE(route.output.find("dev vh-" + namespace_), std::string::npos) << route.output;

  ASSERT_TRUE(Start(config_).ok());
  // The first dial also waits for the handshake; the pad's gateway probe gives it one second.
  auto conn = DialTimeout("tcp", "100.64.0.1:80", 1s);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto answer = http_get(**conn, "/");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_TRUE(answer->starts_with("HTTP/1.0 200")) << answer->substr(0, 200);
  EXPECT_NE(answer->find("big.bin"), std::string::npos);  // the directory listing
  (*conn)->close();

  // The gateway knows our pad now.
  const auto shown = run("timeout 10 wg show " + info_["interface"] + " latest-handshakes");
  // latest-handshakes succeeding only shows that wg can query the interface; the handshake itself
  // was shown by the dial above.
  EXPECT_EQ(shown.status, 0) << shown.output;
}

TEST_F(RealGateway, ProbeWritesFiveBytesAndCloses) {
  ASSERT_TRUE(Start(config_).ok());
  // Three short connections in a row, each writing "GET /" and closing, check that the tunnel
  // stays usable between probes.
  for (int probe = 0; probe < 3; ++probe) {
    auto conn = DialTimeout("tcp", "100.64.0.1:80", 1s);
    ASSERT_TRUE(conn.ok()) << "probe " << probe << ": " << conn.error().text();
    EXPECT_TRUE((*conn)->write_all(to_bytes("GET /")).ok());
    (*conn)->close();
  }
}

TEST_F(RealGateway, BulkDownloadArrivesIntact) {
  ASSERT_TRUE(Start(config_).ok());
  auto conn = DialTimeout("tcp", "100.64.0.1:80", 1s);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto answer = http_get(**conn, "/big.bin");
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  // The body starts after the first blank line. Its size is checked before the bytes so that
  // std::mismatch never reads past big_.
  const auto body_at = answer->find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  const std::string text = answer->substr(body_at + 4);
  const Bytes body(text.begin(), text.end());
  ASSERT_EQ(body.size(), big_.size());
  const auto mismatch = std::mismatch(body.begin(), body.end(), big_.begin());
  EXPECT_TRUE(mismatch.first == body.end()) << "first difference at byte " << (mismatch.first - body.begin());
}

TEST_F(RealGateway, TheGatewaySideReachesThePadListener) {
  ASSERT_TRUE(Start(config_).ok());
  auto listener = ListenTCP("100.64.1.2:7001");
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  // Our first packet tells the gateway where we are.
  auto probe = DialTimeout("tcp", "100.64.0.1:80", 1s);
  ASSERT_TRUE(probe.ok()) << probe.error().text();
  (*probe)->close();

  auto accepted = std::async(std::launch::async, [&] { return (*listener)->accept(); });
  const auto sent = run("timeout 20 ip netns exec " + namespace_ +
                        " /usr/bin/python3 -c \"import socket; s = socket.create_connection(('100.64.1.2', 7001), 10);"
                        " s.sendall(b'hello from the gateway'); s.close()\"");
  ASSERT_EQ(sent.status, 0) << sent.output;
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto conn = accepted.get();
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_TRUE((*conn)->remote_address().starts_with("100.64.0.1:")) << (*conn)->remote_address();
  (*conn)->set_read_deadline(std::chrono::steady_clock::now() + 10s);
  std::string got;
  std::uint8_t buffer[64];
  // 22 is the length of "hello from the gateway", so reading stops once the whole message has
  // arrived, or at end of stream.
  while (got.size() < 22) {
    auto n = (*conn)->read_some(buffer);
    ASSERT_TRUE(n.ok()) << n.error().text();
    if (*n == 0) break;
    got.append(buffer, buffer + *n);
  }
  EXPECT_EQ(got, "hello from the gateway");
}

}  // namespace
}  // namespace mervo::vpn
