// The directory against a real WireGuard gateway daemon (wireguard-go) in a
// network namespace that this test creates with gateway/gateway.sh and removes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <sstream>

#include "tests/directory/process_support.h"
#include "tests/directory/test_support.h"

namespace mervo::directory {
namespace {

using testing::ChildProcess;
using testing::http_call;
using testing::random_pad_address;
using testing::registration_body;

// Runs a shell command (bounded by `timeout`) and returns its standard output.
std::string run(const std::string& command, int* exit_code = nullptr) {
  std::string output;
  // timeout 90 ends any hung command; if popen fails the output is empty and exit_code is left as
  // the caller set it.
  FILE* pipe = ::popen(("timeout 90 " + command).c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  int status = ::pclose(pipe);
  // A command killed by a signal, including by timeout, reports -1.
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Asks the shell whether the tool is on PATH, discarding its output.
bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// One peer as the gateway reports it; fields are kept as the dump text.
struct PeerState {
  std::string preshared_key;
  std::string allowed_ips;
};

class GatewayProvisioningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without root the namespace cannot be made, so the test is skipped rather than failed; the
    // missing-tool check below skips likewise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace for the gateway";
    for (const char* tool : {"wireguard-go", "wg", "ip", "python3"}) {
      if (!have(tool)) GTEST_SKIP() << tool << " is missing (install wireguard-go wireguard-tools iproute2)";
    }
    // The pid-derived tag keeps namespace names and the veth /30 subnet apart between test
    // processes; tag % 250 keeps the octet in 0..249.
    const int tag = static_cast<int>(::getpid() % 100000);
    namespace_ = "mdt" + std::to_string(tag);
    environment_ = "env MERVO_GW_NS=" + namespace_ + " MERVO_GW_STATE=" + dir_.file("gateway-state") +
                   " MERVO_GW_VETH=10.214." + std::to_string(tag % 250) + ".0/30 ";
    start_gateway();
  }

  void TearDown() override {
    // namespace_ is empty when SetUp skipped early, so no stop is run for a gateway that was never
    // started.
    if (!namespace_.empty()) run(environment_ + "bash " MERVO_GATEWAY_SCRIPT " stop 2>&1");
  }

  // The script's "key=value" output lines fill info_, which later supplies the socket, public key,
  // endpoint host and interface name.
  void start_gateway() {
    int exit_code = -1;
    std::string output = run(environment_ + "bash " MERVO_GATEWAY_SCRIPT " start 2>&1", &exit_code);
    ASSERT_EQ(exit_code, 0) << output;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (auto equals = line.find('='); equals != std::string::npos) info_[line.substr(0, equals)] = line.substr(equals + 1);
    }
    ASSERT_FALSE(info_["gateway_pubkey"].empty()) << output;
    ASSERT_FALSE(info_["wg_socket"].empty()) << output;
  }

  void stop_gateway() {
    int exit_code = -1;
    std::string output = run(environment_ + "bash " MERVO_GATEWAY_SCRIPT " stop 2>&1", &exit_code);
    ASSERT_EQ(exit_code, 0) << output;
  }

  // Listening on port 0 lets the system choose; the port is read after the last ':' of the
  // announced line, and stays 0 if that line never comes, which the callers check.
  std::unique_ptr<ChildProcess> start_directory(std::uint16_t& port) {
    auto directory = std::make_unique<ChildProcess>(std::vector<std::string>{
        MERVO_DIRECTORY_BINARY, "--listen", "127.0.0.1:0", "--db", dir_.file("pads.db"), "--wg-socket", info_["wg_socket"],
        "--gateway-pubkey", info_["gateway_pubkey"], "--endpoint-host", info_["endpoint_host"]});
    auto line = directory->wait_for_line("mervo-directory listening on 127.0.0.1:");
    port = line ? static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1))) : 0;
    return directory;
  }

  // Peers of the gateway by public key, from `wg show <if> dump`.
  std::map<std::string, PeerState> gateway_peers() {
    // In the dump each peer line starts with public key, preshared key, endpoint and allowed IPs,
    // which are the four fields read.
    std::map<std::string, PeerState> peers;
    std::istringstream lines(run("wg show " + info_["interface"] + " dump"));
    std::string line;
    // The first line describes the interface and is skipped.
    std::getline(lines, line);  // the interface itself
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string public_key, preshared_key, endpoint, allowed_ips;
      fields >> public_key >> preshared_key >> endpoint >> allowed_ips;
      peers[public_key] = PeerState{preshared_key, allowed_ips};
    }
    return peers;
  }

  testing::TempDir dir_;
  std::string namespace_;
  std::string environment_;
  std::map<std::string, std::string> info_;
};

// Real keys from the wg tools, so the gateway daemon accepts them as peers.
struct TunnelPad {
  std::string padaddr = random_pad_address();
  std::string private_key = trimmed(run("wg genkey"));
  std::string public_key = trimmed(run("echo " + private_key + " | wg pubkey"));
  std::string preshared_key = trimmed(run("wg genpsk"));
};

TEST_F(GatewayProvisioningTest, RegisteredPadsBecomePeersAndComeBackAfterRestarts) {
  std::uint16_t port = 0;
  auto directory = start_directory(port);
  ASSERT_NE(port, 0) << directory->output();
  EXPECT_EQ(http_call(port, "GET", "/mervo-pad/getvpn").body, R"({"server":")" + info_["endpoint_host"] + R"("})");

  TunnelPad first, second;
  for (const TunnelPad* pad : {&first, &second}) {
    auto answer = http_call(port, "POST", "/mervo-pad/register",
                            registration_body(pad->padaddr, "tunnel pad", pad->public_key, pad->preshared_key));
    ASSERT_EQ(answer.status, 201) << answer.body;
    EXPECT_EQ(testing::json_text(answer.body, "wg_server_pub_key"), info_["gateway_pubkey"]);
  }
  auto expect_both_peers = [&] {
    auto peers = gateway_peers();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[first.public_key].preshared_key, first.preshared_key);
    EXPECT_EQ(peers[first.public_key].allowed_ips, "100.64.0.2/32");
    EXPECT_EQ(peers[second.public_key].preshared_key, second.preshared_key);
    EXPECT_EQ(peers[second.public_key].allowed_ips, "100.64.0.3/32");
  };
  expect_both_peers();
  EXPECT_EQ(directory->stop(), 0);

  // A restarted gateway has forgotten its peers; a restarted directory adds them again.
  stop_gateway();
  start_gateway();
  EXPECT_TRUE(gateway_peers().empty());
  directory = start_directory(port);
  ASSERT_NE(port, 0) << directory->output();
  expect_both_peers();
  EXPECT_EQ(directory->stop(), 0);
}

}  // namespace
}  // namespace mervo::directory
