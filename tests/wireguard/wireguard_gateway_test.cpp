// Our engine against a real wireguard-go gateway: a network namespace made by
// the test, a veth pair with a private /30 to it, wireguard-go inside with
// 100.64.0.1/10, and a plain UDP socket here driving the engine through a
// handshake and one ICMP echo answered by the namespace's kernel.
// Needs root and wireguard-go; skips otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

// Passed to posix_spawnp so children inherit this process's environment.
extern char** environ;

namespace mervo::wg {
namespace {

using namespace std::chrono_literals;

// status stays -1 when the pipe or the spawn fails, or the child does not exit normally.
struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a program (no shell) and collects its standard output.
CommandResult run(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output is the pipe's write end; the read end is closed in the child.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copy of the write end so read returns end-of-file once the child exits.
  close(pipe_fds[1]);
  CommandResult result;
  char buffer[512];
  // Reads until end-of-file, and not at all when the spawn failed.
  for (ssize_t n; spawned == 0 && (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) result.output.append(buffer, n);
  close(pipe_fds[0]);
  if (spawned != 0) return result;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1 instead of an exit code.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Only these fixed directories are checked; PATH is not searched.
bool tool_exists(const char* name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
    if (access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Internet checksum: big-endian 16-bit words are summed, an odd last byte counts as the high byte
// of a word, carries are folded back in, and the result is complemented; for example a sum of
// 0x1fffe folds to 0xffff and gives 0.
std::uint16_t checksum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (length % 2) sum += static_cast<std::uint32_t>(data[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Turns the helper's IPv4 packet into an ICMP echo request with the given id and sequence, then
// recomputes both checksums.
Bytes icmp_echo(IpAddress source, IpAddress destination, std::uint16_t id, std::uint16_t sequence) {
  Bytes p = testing::ipv4_packet(source, destination, "mervo echo payload");
  // Protocol 1 is ICMP.
  p[9] = 1;  // ICMP
  p[4] = 0x12;
  p[6] = 0x40;  // don't fragment
  std::uint8_t* icmp = p.data() + 20;
  // The helper left an 8-byte UDP header; ICMP uses the same 8 bytes.
  icmp[0] = 8;
  icmp[1] = 0;
  // The checksum field must be zero while the checksum is computed over it.
  icmp[2] = icmp[3] = 0;
  icmp[4] = static_cast<std::uint8_t>(id >> 8);
  icmp[5] = static_cast<std::uint8_t>(id);
  icmp[6] = static_cast<std::uint8_t>(sequence >> 8);
  icmp[7] = static_cast<std::uint8_t>(sequence);
  // The ICMP checksum covers everything after the 20-byte IP header, payload included.
  const std::uint16_t icmp_sum = checksum(icmp, p.size() - 20);
  icmp[2] = static_cast<std::uint8_t>(icmp_sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(icmp_sum);
  // The IP header checksum is computed only after the protocol and flag bytes above are set.
  const std::uint16_t ip_sum = checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(ip_sum >> 8);
  p[11] = static_cast<std::uint8_t>(ip_sum);
  return p;
}

// Talks to wireguard-go's control socket in the "key=value" protocol.
std::string control(const std::string& interface_name, const std::string& request) {
  // wireguard-go listens for control requests on a Unix socket named after the interface.
  const std::string path = "/var/run/wireguard/" + interface_name + ".sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "";
  }
  (void)!write(fd, request.data(), request.size());
  std::string reply;
  char buffer[1024];
  pollfd p{fd, POLLIN, 0};
  // A reply also ends with a blank line; each read waits at most 2 seconds, so a silent gateway
  // cannot hang the test.
  while (reply.find("\n\n") == std::string::npos && poll(&p, 1, 2000) > 0) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, n);
  }
  close(fd);
  return reply;
}

class WireguardGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both skips return before any namespace or link exists, so TearDown has nothing to remove.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (!tool_exists("wireguard-go") || !tool_exists("ip")) GTEST_SKIP() << "wireguard-go or ip missing";
    // Names carry the process id so runs at the same time do not clash; four digits keep interface
    // names within the kernel's length limit.
    const int tag = getpid() % 10000;
    ns_ = "mervo-h4-" + std::to_string(getpid());
    interface_ = "wgh4g" + std::to_string(tag);
    veth_host_ = "vh4h" + std::to_string(tag);
    veth_ns_ = "vh4n" + std::to_string(tag);
    // Picks a third octet from 100 to 249 so parallel runs tend to get different /30 subnets.
    const int third = 100 + tag % 150;
    host_ip_ = "10.211." + std::to_string(third) + ".1";
    gateway_ip_ = "10.211." + std::to_string(third) + ".2";

    ASSERT_EQ(run({"ip", "netns", "add", ns_}).status, 0);
    // Each flag is set right after its step succeeds, so TearDown removes only what was made even
    // when a later assertion stops SetUp.
    made_namespace_ = true;
    ASSERT_EQ(run({"ip", "link", "add", veth_host_, "type", "veth", "peer", "name", veth_ns_}).status, 0);
    made_veth_ = true;
    // Moving one end of the veth into the namespace gives the host and the gateway a direct link.
    ASSERT_EQ(run({"ip", "link", "set", veth_ns_, "netns", ns_}).status, 0);
    ASSERT_EQ(run({"ip", "addr", "add", host_ip_ + "/30", "dev", veth_host_}).status, 0);
    ASSERT_EQ(run({"ip", "link", "set", veth_host_, "up"}).status, 0);
    ASSERT_EQ(run({"ip", "-n", ns_, "addr", "add", gateway_ip_ + "/30", "dev", veth_ns_}).status, 0);
    ASSERT_EQ(run({"ip", "-n", ns_, "link", "set", veth_ns_, "up"}).status, 0);
    ASSERT_EQ(run({"ip", "-n", ns_, "link", "set", "lo", "up"}).status, 0);
    // The gateway address must leave through our veth, never the default route.
    const CommandResult route = run({"ip", "route", "get", gateway_ip_});
    // If the route to the gateway left by another device, the datagrams would not reach the
    // namespace.
    ASSERT_NE(route.output.find("dev " + veth_host_), std::string::npos) << route.output;

    std::vector<std::string> argv = {"ip", "netns", "exec", ns_, "env",
                                     "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", "-f",
                                     interface_};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&gateway_pid_, args[0], nullptr, nullptr, args.data(), environ), 0);
    const std::string socket_path = "/var/run/wireguard/" + interface_ + ".sock";
    // Waits up to 5 seconds, 100 checks 50 ms apart, for the control socket to appear.
    for (int i = 0; i < 100 && !std::filesystem::exists(socket_path); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(socket_path)) << "wireguard-go did not start";
  }

  void TearDown() override {
    if (gateway_pid_ > 0) {
      // Asks politely first, waits up to 2.5 seconds, then kills and reaps the process.
      kill(gateway_pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 50 && waitpid(gateway_pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      if (waitpid(gateway_pid_, &status, WNOHANG) == 0) {
        kill(gateway_pid_, SIGKILL);
        waitpid(gateway_pid_, &status, 0);
      }
    }
    // Deleting the host end of a veth pair also removes its peer; the namespace goes last.
    if (made_veth_) (void)run({"ip", "link", "del", veth_host_});
    if (made_namespace_) (void)run({"ip", "netns", "del", ns_});
  }

  std::string ns_, interface_, veth_host_, veth_ns_, host_ip_, gateway_ip_;
  bool made_namespace_ = false, made_veth_ = false;
  pid_t gateway_pid_ = -1;
};

// A UDP socket on the host side of the veth that carries one engine's datagrams.
class Link {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back.
  Link(Device& device, const std::string& host_ip) : device_(device) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, host_ip.c_str(), &local.sin_addr);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    socklen_t length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~Link() { close(fd_); }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }

  void send_all(const Output& out) {
    for (const auto& d : out.datagrams) {
      // Counts initiations so a test can tell whether this side ever started a handshake.
      initiations_sent += type_of(d.bytes) == kTypeInitiation;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      // Copies only four address bytes, so the destination must be IPv4.
      std::memcpy(&to.sin_addr, d.to.ip.bytes.data(), 4);
      to.sin_port = htons(d.to.port);
      sendto(fd_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // Packets the device decrypted for the tunnel are kept so the test can look for the echo
    // reply.
    for (const Bytes& packet : out.packets) delivered.push_back(packet);
  }

  // Runs the socket and the timer until `done` holds or 10 seconds pass.
  template <class Done>
  bool run_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::uint8_t buffer[2048];
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 100 ms for a datagram, so the device's timers are ticked about ten times a
      // second even on a silent link.
      if (poll(&p, 1, 100) > 0) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n > 0) {
          Endpoint source;
          std::memcpy(source.ip.bytes.data(), &from.sin_addr, 4);
          source.port = ntohs(from.sin_port);
          // The sender's address is passed as the endpoint, which lets the device learn where to
          // answer.
          send_all(device_.receive_datagram(ByteView(buffer, static_cast<std::size_t>(n)), source));
        }
      }
      send_all(device_.tick());
    }
    return done();
  }

  std::vector<Bytes> delivered;
  int initiations_sent = 0;

 private:
  static std::uint8_t type_of(const Bytes& b) { return b.empty() ? 0 : b[0]; }
  Device& device_;
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

const IpAddress kPadIp = IpAddress::v4(100, 64, 0, 2);
const IpAddress kGatewayTunnelIp = IpAddress::v4(100, 64, 0, 1);

bool has_echo_reply(const std::vector<Bytes>& packets, std::uint16_t id) {
  for (const Bytes& packet : packets) {
    auto inner = inspect_ip_packet(packet);
    // Matches an ICMP (protocol 1) echo reply (type 0 at offset 20) from the gateway's tunnel
    // address whose id, at offsets 24 and 25, equals the request's; a 20-byte IP header is
    // assumed.
    if (inner && inner->source == kGatewayTunnelIp && packet[9] == 1 && packet[20] == 0 && packet[24] == (id >> 8) &&
        packet[25] == (id & 0xff)) {
      return true;
    }
  }
  return false;
}

TEST_F(WireguardGatewayTest, PadInitiatesHandshakeAndPingsThroughRealWireguardGo) {
  SystemPlatform platform;
  const Key gateway_private = testing::random_key(platform);
  const Key pad_private = testing::random_key(platform);
  const Key psk = testing::random_key(platform);
  // The listen port is derived from the process id to avoid clashes between runs.
  const int port = 20000 + getpid() % 20000;

  // The gateway gets its private key, port and the pad as its peer with the same preshared key,
  // allowed only the pad's tunnel address.
  const std::string reply = control(interface_, "set=1\nprivate_key=" + testing::hex(gateway_private) +
                                                    "\nlisten_port=" + std::to_string(port) + "\npublic_key=" +
                                                    testing::hex(public_key_of(pad_private)) + "\npreshared_key=" +
                                                    testing::hex(psk) + "\nallowed_ip=100.64.0.2/32\n\n");
  // wireguard-go reports success with errno=0 in its reply.
  ASSERT_NE(reply.find("errno=0"), std::string::npos) << reply;
  // The gateway's tunnel address lets the namespace kernel answer the echo sent to it.
  ASSERT_EQ(run({"ip", "-n", ns_, "addr", "add", "100.64.0.1/10", "dev", interface_}).status, 0);
  ASSERT_EQ(run({"ip", "-n", ns_, "link", "set", interface_, "up"}).status, 0);

  Device device(platform);
  const Endpoint gateway = *Endpoint::parse(gateway_ip_ + ":" + std::to_string(port));
  ASSERT_TRUE(device
                  .configure("private_key=" + testing::hex(pad_private) + "\npublic_key=" +
                             testing::hex(public_key_of(gateway_private)) + "\npreshared_key=" + testing::hex(psk) +
                             "\nendpoint=" + gateway.text() + "\nallowed_ip=100.64.0.0/10\n"
                             "persistent_keepalive_interval=25\n")
                  .ok());
  Link link(device, host_ip_);
  ASSERT_TRUE(link.bound());
  link.send_all(device.start());
  // The echo is queued while the handshake started by start() is still running.
  link.send_all(device.send_ip_packet(icmp_echo(kPadIp, kGatewayTunnelIp, 0x4d56, 1)));
  EXPECT_TRUE(link.run_until([&] { return has_echo_reply(link.delivered, 0x4d56); }))
      << "no echo reply through the tunnel";
  EXPECT_TRUE(device.peers()[0].has_session);
  const std::string state = control(interface_, "get=1\n\n");
  EXPECT_NE(state.find("last_handshake_time_sec="), std::string::npos);
  // A last handshake time other than 0 shows the gateway itself recorded a completed handshake.
  EXPECT_EQ(state.find("last_handshake_time_sec=0\n"), std::string::npos) << state;
}

TEST_F(WireguardGatewayTest, RealWireguardGoInitiatesAndWeAnswerAsResponder) {
  SystemPlatform platform;
  const Key gateway_private = testing::random_key(platform);
  const Key pad_private = testing::random_key(platform);
  const int port = 20000 + getpid() % 20000;

  Device device(platform);
  ASSERT_TRUE(device
                  .configure("private_key=" + testing::hex(pad_private) + "\npublic_key=" +
                             testing::hex(public_key_of(gateway_private)) + "\nallowed_ip=100.64.0.0/10\n")
                  .ok());
  Link link(device, host_ip_);
  ASSERT_TRUE(link.bound());

  ASSERT_EQ(run({"ip", "-n", ns_, "addr", "add", "100.64.0.1/10", "dev", interface_}).status, 0);
  ASSERT_EQ(run({"ip", "-n", ns_, "link", "set", interface_, "up"}).status, 0);
  // With an endpoint and a persistent keepalive, wireguard-go starts the handshake itself.
  const std::string reply = control(
      interface_, "set=1\nprivate_key=" + testing::hex(gateway_private) + "\nlisten_port=" + std::to_string(port) +
                      "\npublic_key=" + testing::hex(public_key_of(pad_private)) + "\nendpoint=" + host_ip_ + ":" +
                      std::to_string(link.port()) + "\npersistent_keepalive_interval=1\nallowed_ip=100.64.0.2/32\n\n");
  ASSERT_NE(reply.find("errno=0"), std::string::npos) << reply;

  // The session must exist before the echo is sent, so the packet goes straight out instead of
  // waiting in the queue.
  ASSERT_TRUE(link.run_until([&] { return device.peers()[0].has_session; })) << "no session from wireguard-go";
  link.send_all(device.send_ip_packet(icmp_echo(kPadIp, kGatewayTunnelIp, 0x4d57, 1)));
  EXPECT_TRUE(link.run_until([&] { return has_echo_reply(link.delivered, 0x4d57); }));
  // No initiations went out through this link, so the session came from answering wireguard-go.
  EXPECT_EQ(link.initiations_sent, 0);  // we only ever answered
}

}  // namespace
}  // namespace mervo::wg
