// Figures of two pads through the real WireGuard gateway (root only):
//
//   round trip   request 66 on A's page to reply 67, session key already agreed,
//                with the message pushed to B's page on the way
//   memory       VmRSS of each pad with its tunnel up and idle
//   bulk ours    TCP bulk transfer between two processes that each run the
//                tunnel module, through the gateway
//   bulk wg-go   the same transfer between two namespaces each with a kernel
//                TUN driven by wireguard-go, through the same gateway
//
// Run: tunnel_bench [--messages N] [--megabytes M]
// The bench re-executes itself as the receiving end of the bulk transfer
// ("tunnel_bench sink <private key> <gateway key> <endpoint> <bytes>").
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <numeric>
#include <sstream>

#include "mervo-vpn/vpn.h"
#include "platform/codec.h"
#include "platform/wireguard/crypto.h"
#include "tests/tunnel/tunnel_harness.h"

namespace {

using namespace mervo;
using namespace mervo::testing::tunnel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kSinkAddress = "100.64.3.2";
constexpr const char* kSourceAddress = "100.64.3.1";
constexpr int kSinkPort = 5001;

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// The private key is copied into a wg::Key, and its public key is returned as base64, the form the
// `wg set` command lines below take.
std::string public_of(const Bytes& private_key) {
  wg::Key k{};
  std::copy(private_key.begin(), private_key.end(), k.begin());
  const auto pub = wg::public_key_of(k);
  return base64_encode(Bytes(pub.begin(), pub.end()));
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- the receiving process of our bulk transfer ----

// Accepts one connection, reads `expected` bytes, answers with the count as text.
int run_sink(const std::string& private_key, const std::string& gateway_key, const std::string& endpoint,
             std::size_t expected) {
  vpn::Config config{private_key, std::string(kSinkAddress) + "/32", gateway_key, "", "100.64.0.0/10", endpoint, "30"};
  if (auto started = vpn::Start(config); !started) {
    std::cerr << "sink: " << started.error().text() << "\n";
    return 1;
  }
  auto listener = vpn::ListenTCP(std::string(kSinkAddress) + ":" + std::to_string(kSinkPort));
  if (!listener) return 1;
  // The parent polls this process's output for this text, so std::endl flushes it before accept
  // blocks.
  std::cout << "sink ready" << std::endl;
  auto conn = (*listener)->accept();
  if (!conn) return 1;
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::size_t total = 0;
  (*conn)->set_read_deadline(Clock::now() + 300s);
  // Reading stops at `expected` bytes, at end of stream, or on an error. `total` may then be
  // short, and the parent's comparison catches that.
  while (total < expected) {
    auto n = (*conn)->read_some(buffer);
    if (!n || *n == 0) break;
    total += *n;
  }
  (void)(*conn)->write_all(to_bytes(std::to_string(total)));
  (*conn)->close();
  // The process, and with it the tunnel, stays up for half a second after close, so the answer can
  // still leave through the gateway.
  std::this_thread::sleep_for(500ms);
  return 0;
}

// ---- round trip and memory ----

void print_stats(const char* what, std::vector<double> samples) {
  if (samples.empty()) {
    std::cout << what << ": no samples\n";
    return;
  }
  // After sorting, the median is samples[n/2] and p90 is samples[n*9/10]. For n = 50 these are
  // samples[25] and samples[45].
  std::sort(samples.begin(), samples.end());
  const double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
  std::printf("%-44s n=%zu  median %.2f ms  mean %.2f ms  p90 %.2f ms  min %.2f ms  max %.2f ms\n", what,
              samples.size(), samples[samples.size() / 2], mean, samples[samples.size() * 9 / 10], samples.front(),
              samples.back());
}

bool round_trips(TunnelChat& c, int messages) {
  // The first message agrees the session key.
  if (send_chat(*c.a_api, c.b.address, "warm-up") != code::MSG_ACK || !read_event(*c.b_events)) return false;
  std::vector<double> samples;
  for (int i = 0; i < messages; ++i) {
    const std::string text = "round trip " + std::to_string(i);
    // Only send_chat is timed. Waiting for B's event comes after `took`, so the sample is request
    // to reply on A's socket.
    const auto start = Clock::now();
    auto reply = send_chat(*c.a_api, c.b.address, text);
    const auto took = Clock::now() - start;
    if (reply != code::MSG_ACK || !read_event(*c.b_events)) {
      std::cout << "message " << i << " failed\n";
      return false;
    }
    samples.push_back(milliseconds(took));
  }
  print_stats("message round trip 66 -> 67 through tunnel", samples);
  return true;
}

void memory(TunnelChat& c) {
  // Five idle seconds pass before VmRSS is read, so the figure reflects the tunnel at rest rather
  // than just after the round trips.
  std::this_thread::sleep_for(5s);  // idle: only keepalives
  std::printf("%-44s A %ld KiB  B %ld KiB\n", "pad VmRSS, tunnel up and idle", resident_kib(c.a.pid()),
              resident_kib(c.b.pid()));
}

// ---- bulk: ours ----

double bulk_ours(const Gateway& gateway, const std::string& self, std::size_t bytes) {
  const Bytes sink_key = random_bytes(32), source_key = random_bytes(32);
  const std::string interface = gateway.info("interface");
  int status = 0;
  // Both new peers are registered on the gateway's interface with their /32, so the gateway
  // forwards each tunnel address to the right peer.
  run_shell("wg set " + interface + " peer " + public_of(sink_key) + " allowed-ips " + kSinkAddress + "/32", &status);
  run_shell("wg set " + interface + " peer " + public_of(source_key) + " allowed-ips " + kSourceAddress + "/32",
            &status);
  const std::string endpoint = gateway.info("endpoint_host") + ":" + gateway.info("endpoint_port");
  // The child re-executes this binary with five arguments after its own name, which matches main's
  // argc == 6 sink check.
  Child sink(self, {"sink", base64_encode(sink_key), gateway.info("gateway_pubkey"), endpoint, std::to_string(bytes)});
  // The wait is capped at 10 s. If "sink ready" never shows up, the code carries on and the dial
  // retries below are left to fail.
  const auto ready_by = Clock::now() + 10s;
  while (sink.output().find("sink ready") == std::string::npos && Clock::now() < ready_by)
    std::this_thread::sleep_for(20ms);
  vpn::Config config{base64_encode(source_key), std::string(kSourceAddress) + "/32", gateway.info("gateway_pubkey"),
                     "", "100.64.0.0/10", endpoint, "30"};
  if (auto started = vpn::Start(config); !started) return 0;
  // The sink's tunnel handshakes when its keepalive starts; give the dial a few tries.
  Result<std::unique_ptr<Conn>> conn = Error("not dialled");
  // It tries up to ten dials of 2 s each. The first ones can fail while the sink's tunnel has not
  // handshaken yet.
  for (int i = 0; i < 10 && !conn; ++i) conn = vpn::DialTimeout("tcp", std::string(kSinkAddress) + ":5001", 2s);
  if (!conn) {
    std::cout << "bulk (ours): " << conn.error().text() << "\n" << sink.output();
    return 0;
  }
  // `bytes` is a whole number of MiB, so it is a multiple of 64 KiB. With 64 MiB, 1024 chunks are
  // sent and the total equals `bytes` exactly.
  const Bytes chunk = random_bytes(64 * 1024);
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
    if (!(*conn)->write_all(chunk)) return 0;
  }
  std::vector<std::uint8_t> answer(64);
  (*conn)->set_read_deadline(Clock::now() + 120s);
  auto n = (*conn)->read_some(answer);
  // The clock stops only after the sink's count arrives, so the figure covers delivery of every
  // byte, not just local buffering.
  const auto took = Clock::now() - start;
  (*conn)->close();
  if (!n || std::string(answer.begin(), answer.begin() + static_cast<long>(*n)) != std::to_string(bytes)) return 0;
  // The result is in decimal megabytes per second. For example, 64 MiB (67 108 864 bytes) in 2 s
  // gives 33.6 MB/s.
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(took).count();
}

// ---- bulk: wireguard-go with kernel TUN devices ----

// A namespace with a wireguard-go client of the gateway, linked to the
// gateway's namespace by a veth pair of its own.
struct WgGoClient {
  std::string ns, interface, tunnel_address, host_side, gateway_side;
  std::unique_ptr<Child> daemon;
  const Gateway& gateway;
  Bytes key = random_bytes(32);

  // Example: index 1 and tag 4321 give namespace "mbc1-4321" and tunnel address 100.64.4.1. The
  // veth net is 10.219.225. with host .5 and gateway .6. Index 2 gets .9 and .10, so each client
  // has its own /30.
  WgGoClient(const Gateway& gw, int index, int tag) : gateway(gw) {
    ns = "mbc" + std::to_string(index) + "-" + std::to_string(tag);
    interface = "wbc" + std::to_string(index) + "-" + std::to_string(tag % 10000);
    tunnel_address = "100.64.4." + std::to_string(index);
    const std::string net = "10.219." + std::to_string(tag % 256) + ".";
    host_side = net + std::to_string(4 * index + 1);
    gateway_side = net + std::to_string(4 * index + 2);
  }
  // The daemon is released before the namespace it runs in is deleted.
  ~WgGoClient() {
    daemon.reset();
    run_shell("ip netns del " + ns);
  }

  bool start() {
    int status = 0;
    // The veth names come from a hash of the namespace reduced mod 100000, so they stay at most 8
    // characters, within Linux's 15-character interface name limit.
    const std::string veth_here = "vc" + std::to_string(std::hash<std::string>{}(ns) % 100000), veth_gw = veth_here + "g";
    std::string out = run_shell("ip netns add " + ns, &status);
    if (status != 0) return report(out);
    run_shell("ip -n " + ns + " link set lo up");
    out = run_shell("ip link add " + veth_here + " netns " + ns + " type veth peer name " + veth_gw + " netns " +
                        gateway.namespace_name(),
                    &status);
    if (status != 0) return report(out);
    run_shell("ip -n " + ns + " addr add " + host_side + "/30 dev " + veth_here);
    run_shell("ip -n " + ns + " link set " + veth_here + " up");
    run_shell("ip -n " + gateway.namespace_name() + " addr add " + gateway_side + "/30 dev " + veth_gw);
    run_shell("ip -n " + gateway.namespace_name() + " link set " + veth_gw + " up");
    // wireguard-go runs in the foreground inside the namespace. On Linux it declines to start
    // without this environment variable.
    daemon = std::make_unique<Child>("/usr/bin/ip",
                                     std::vector<std::string>{"netns", "exec", ns, "env",
                                                              "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1",
                                                              "wireguard-go", "-f", interface});
    const auto by = Clock::now() + 5s;
    // It waits up to 5 s for the control socket that `wg` talks to. If the socket never appears,
    // the failure shows up at the `wg set` below.
    while (::access(("/var/run/wireguard/" + interface + ".sock").c_str(), F_OK) != 0 && Clock::now() < by)
      std::this_thread::sleep_for(50ms);
    const std::string key_file = "/tmp/" + interface + ".key";
    {
      // `wg set` reads the private key from a file. The file is created with mode 0600 and removed
      // right after use.
      const int fd = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      const std::string text = base64_encode(key);
      const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      if (!written) return false;
    }
    // The endpoint is the gateway's side of this client's own veth pair, not the gateway's usual
    // endpoint host.
    out = run_shell("wg set " + interface + " private-key " + key_file + " peer " + gateway.info("gateway_pubkey") +
                        " endpoint " + gateway_side + ":" + gateway.info("endpoint_port") +
                        " allowed-ips 100.64.0.0/10 persistent-keepalive 25",
                    &status);
    std::remove(key_file.c_str());
    if (status != 0) return report(out);
    run_shell("ip -n " + ns + " addr add " + tunnel_address + "/32 dev " + interface);
    run_shell("ip -n " + ns + " link set " + interface + " mtu 1300 up");
    run_shell("ip -n " + ns + " route add 100.64.0.0/10 dev " + interface);
    out = run_shell("wg set " + gateway.info("interface") + " peer " + public_of(key) + " allowed-ips " +
                        tunnel_address + "/32",
                    &status);
    // It returns true on success. Otherwise report prints the output and yields false.
    return status == 0 || report(out);
  }
  bool report(const std::string& out) {
    std::cout << "wireguard-go client " << ns << ": " << out << "\n";
    return false;
  }
};

double bulk_wireguard_go(const Gateway& gateway, std::size_t bytes) {
  const int tag = static_cast<int>(::getpid() % 10000);
  WgGoClient sender(gateway, 1, tag), receiver(gateway, 2, tag);
  // The receiver is started only if the sender started. Both destructors still delete their
  // namespaces, with the receiver's destructor running first.
  if (!sender.start() || !receiver.start()) return 0;
  const std::string size = std::to_string(bytes);
  // The listener accepts one connection, counts bytes until the peer shuts down writing, and
  // answers with the count as text.
  const std::string server =
      "import socket,sys\n"
      "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
      "s.bind(('" + receiver.tunnel_address + "',5001));s.listen(1);s.settimeout(60)\n"
      "c,_=s.accept();c.settimeout(120);n=0\n"
      "while True:\n"
      "  d=c.recv(262144)\n"
      "  if not d: break\n"
      "  n+=len(d)\n"
      "c.sendall(str(n).encode());c.close()\n";
  // The client retries the connect up to 100 times, 0.2 s apart. It times from the first send to
  // the reply and prints "count seconds".
  const std::string client =
      "import socket,time\n"
      "b=bytes(65536);total=" + size + "\n"
      "for i in range(100):\n"
      "  try:\n"
      "    c=socket.create_connection(('" + receiver.tunnel_address + "',5001),timeout=2);break\n"
      "  except OSError: time.sleep(0.2)\n"
      "c.settimeout(120);t=time.monotonic();sent=0\n"
      "while sent<total:\n"
      "  c.sendall(b);sent+=len(b)\n"
      "c.shutdown(socket.SHUT_WR);r=c.recv(64);e=time.monotonic()-t\n"
      "print(r.decode(), e)\n";
  Child listener("/usr/bin/ip", {"netns", "exec", receiver.ns, "python3", "-c", server});
  // The half-second head start is for the listener. The client's connect retries cover a slower
  // start.
  std::this_thread::sleep_for(500ms);
  int status = 0;
  // The script contains only single quotes, so wrapping it in double quotes keeps it as a single
  // shell argument.
  const std::string out = run_shell("ip netns exec " + sender.ns + " python3 -c \"" + client + "\"", &status, 180);
  std::istringstream fields(out);
  std::string count;
  double seconds = 0;
  fields >> count >> seconds;
  // It fails if the script failed, the sink's count differs from the size sent, or no positive
  // time was parsed.
  if (status != 0 || count != size || seconds <= 0) {
    std::cout << "bulk (wireguard-go): " << out << listener.output() << "\n";
    return 0;
  }
  return static_cast<double>(bytes) / 1e6 / seconds;
}

int run(int argc, char** argv) {
  int messages = 50;
  std::size_t megabytes = 64;
  // Flags are read as flag/value pairs. Unknown flags are skipped, and a trailing flag with no
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--messages") messages = std::atoi(argv[i + 1]);
    if (flag == "--megabytes") megabytes = static_cast<std::size_t>(std::atol(argv[i + 1]));
  }
  // A missing requirement ends the run with status 0, so the bench reports rather than fails on
  // machines that cannot run it.
  if (auto missing = missing_requirement(); !missing.empty()) {
    std::cout << "needs root: " << missing << "\n";
    return 0;
  }
  char self[4096] = {};
  // readlink adds no terminating NUL. The zeroed buffer and the size - 1 limit keep one in place.
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;

  TunnelChat chat("mtb", 217, MERVO_PAD_BINARY, MERVO_DIRECTORY_BINARY);
  if (!chat.failure().empty()) {
    std::cout << "set-up failed: " << chat.failure() << "\n";
    return 1;
  }
  // A failed round trip only prints both pads' logs. Memory and the bulk transfers still run.
  if (!round_trips(chat, messages)) std::cout << "round trip failed\n" << chat.a.log() << chat.b.log();
  memory(chat);
  // Both pads are stopped before the bulk transfers, which then use only the gateway.
  chat.a.stop();
  chat.b.stop();

  const std::size_t bytes = megabytes * 1024 * 1024;
  // Both bulk functions return 0 on any failure, which prints as 0.0 MB/s.
  std::printf("%-44s %.1f MB/s (%zu MiB)\n", "TCP bulk, tunnel module <-> tunnel module", bulk_ours(chat.gateway, self, bytes),
              megabytes);
  std::printf("%-44s %.1f MB/s (%zu MiB)\n", "TCP bulk, wireguard-go TUN <-> TUN", bulk_wireguard_go(chat.gateway, bytes),
              megabytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // This is the sink mode started by bulk_ours with exactly five arguments. Anything else is a
  // normal run.
  if (argc == 6 && std::string(argv[1]) == "sink")
    return run_sink(argv[2], argv[3], argv[4], static_cast<std::size_t>(std::atoll(argv[5])));
  return run(argc, argv);
}
