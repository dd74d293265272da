// TCP bulk throughput through the tunnel module.
//
//   BM_TunnelLoopback     our tunnel to a second device of ours over loopback UDP
//                         (both stacks' interfaces and both engines in this process)
//   BM_TunnelRealGateway  our tunnel to wireguard-go in a network namespace
//                         (gateway/gateway.sh; root only), HTTP download of a file
#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "mervo-vpn/vpn.h"
#include "platform/codec.h"
#include "platform/wireguard/crypto.h"

namespace {

using namespace mervo;
using namespace std::chrono_literals;

// Each iteration moves 16 MiB. This is both the upload size the loopback sink waits for and the
// size of the file the real gateway serves.
constexpr std::size_t kTransfer = 16 * 1024 * 1024;

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// It returns the 32 raw public-key bytes. The callers choose hex for the device text and base64
// for vpn::Config.
Bytes public_of(const Bytes& private_key) {
  wg::Key k{};
  std::copy(private_key.begin(), private_key.end(), k.begin());
  const auto pub = wg::public_key_of(k);
  return Bytes(pub.begin(), pub.end());
}

// ---- loopback: our own device as the gateway ----

struct LoopbackGateway {
  std::shared_ptr<vpn::wireguard::Wireguard> gateway;
  std::unique_ptr<Listener> listener;
  vpn::Config pad;
  std::thread sink;
  std::string error;

  LoopbackGateway() {
    const Bytes gateway_private = random_bytes(32), pad_private = random_bytes(32);
    const std::string text = "private_key=" + hex_encode(gateway_private) + "\npublic_key=" +
                             hex_encode(public_of(pad_private)) + "\nallowed_ip=100.64.1.2/32\n";
    // Port 0 lets the OS choose the UDP port, which the pad's endpoint reads back through
    // udp_port().
    auto made = vpn::wireguard::Wireguard::create({"100.64.0.1", 10}, text, "127.0.0.1:0");
    if (!made.ok()) {
      error = made.error().text();
      return;
    }
    gateway = *made;
    auto listening = gateway->ListenTCP("100.64.0.1:5001");
    if (!listening.ok()) {
      error = listening.error().text();
      return;
    }
    listener = std::move(*listening);
    pad = vpn::Config{base64_encode(pad_private), "100.64.1.2/32", base64_encode(public_of(gateway_private)), "",
                      "100.64.0.0/10", "127.0.0.1:" + std::to_string(gateway->udp_port()), "30"};
    // Each connection: read kTransfer bytes, answer one byte.
    sink = std::thread([this] {
      std::vector<std::uint8_t> buffer(65536);
      for (;;) {
        auto conn = listener->accept();
        if (!conn.ok()) return;
        std::size_t got = 0;
        // It reads until kTransfer bytes have arrived, the peer closes, or a read fails. Then it
        // sends one byte.
        while (got < kTransfer) {
          auto n = (*conn)->read_some(buffer);
          if (!n.ok() || *n == 0) break;
          got += *n;
        }
        std::uint8_t done = 1;
        (void)(*conn)->write_all(std::span(&done, 1));
        (*conn)->close();
      }
    });
    // The thread captures `this`. This is valid because the object is allocated with new and never
    // deleted.
    sink.detach();  // lives for the whole benchmark process
  }
};

void BM_TunnelLoopback(benchmark::State& state) {
  // This is built once on first call and never deleted, so the detached sink thread can use it
  // until the process exits.
  static LoopbackGateway* env = new LoopbackGateway();
  if (!env->error.empty()) {
    state.SkipWithError(env->error.c_str());
    return;
  }
  if (auto started = vpn::Start(env->pad); !started.ok()) {
    state.SkipWithError(started.error().text().c_str());
    return;
  }
  const Bytes chunk = random_bytes(64 * 1024);
  for (auto _ : state) {
    // Each iteration dials a new connection, so the TCP handshake through the tunnel is part of
    // every measurement.
    auto conn = vpn::DialTimeout("tcp", "100.64.0.1:5001", 5s);
    if (!conn.ok()) {
      state.SkipWithError(conn.error().text().c_str());
      return;
    }
    // 256 chunks of 64 KiB make exactly kTransfer.
    for (std::size_t sent = 0; sent < kTransfer; sent += chunk.size()) {
      if (!(*conn)->write_all(chunk).ok()) {
        state.SkipWithError("write failed");
        return;
      }
    }
    std::uint8_t done = 0;
    (*conn)->set_read_deadline(std::chrono::steady_clock::now() + 30s);
    // The iteration ends only when the sink's one byte arrives, that is, after it has read all 16
    // MiB.
    auto n = (*conn)->read_some(std::span(&done, 1));
    if (!n.ok() || *n != 1) {
      state.SkipWithError("no answer from the sink");
      return;
    }
    (*conn)->close();
  }
  // For example, 10 iterations count 10 × 16 MiB = 167 772 160 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_TunnelLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// ---- wireguard-go in a network namespace ----

std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  // Standard error is merged into the output. `status` gets pclose's raw wait status, which is 0
  // only on exit code 0.
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int rc = ::pclose(pipe);
  if (status) *status = rc;
  return out;
}

struct RealGateway {
  std::string state_dir, env, error;
  vpn::Config pad;
  bool started = false;

  RealGateway() {
    if (::geteuid() != 0 || ::access("/usr/bin/wireguard-go", X_OK) != 0) {
      error = "needs root and wireguard-go";
      return;
    }
    char pattern[] = "/tmp/mervo-vpn-bench-XXXXXX";
    state_dir = ::mkdtemp(pattern);
    std::filesystem::create_directories(state_dir + "/www");
    {
      const Bytes big = random_bytes(kTransfer);
      std::ofstream(state_dir + "/www/big.bin", std::ios::binary)
          .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
    }
    const int pid = static_cast<int>(::getpid());
    env = "MERVO_GW_NS=mvb6-" + std::to_string(pid % 100000) + " MERVO_GW_STATE=" + state_dir +
          " MERVO_GW_VETH=10.213." + std::to_string(200 + pid % 50) + "." + std::to_string(4 * ((pid / 50) % 64)) +
          "/30 ";
    int status = 0;
    const auto out = run("timeout 60 env " + env + MERVO_SOURCE_DIR "/gateway/gateway.sh start", &status);
    // `started` is set before the status is checked, so the destructor runs "stop" even after a
    // failed start.
    started = true;
    if (status != 0) {
      error = "gateway start failed: " + out;
      return;
    }
    std::map<std::string, std::string> info;
    std::size_t at = 0;
    // The script's output is parsed as key=value lines. Lines without '=' are skipped, and a
    // repeated key keeps its last value.
    while (at < out.size()) {
      auto end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const auto line = out.substr(at, end - at);
      if (auto eq = line.find('='); eq != std::string::npos) info[line.substr(0, eq)] = line.substr(eq + 1);
      at = end + 1;
    }
    const Bytes pad_private = random_bytes(32);
    run("timeout 10 wg set " + info["interface"] + " peer " + base64_encode(public_of(pad_private)) +
            " allowed-ips 100.64.1.2/32",
        &status);
    if (status != 0) {
      error = "wg set failed";
      return;
    }
    pad = vpn::Config{base64_encode(pad_private), "100.64.1.2/32", info["gateway_pubkey"], "", "100.64.0.0/10",
                      info["endpoint_host"] + ":" + info["endpoint_port"], "30"};
  }
  // Stop runs only if start was attempted. The state directory, including big.bin, is removed in
  // any case.
  ~RealGateway() {
    if (started) run("timeout 60 env " + env + MERVO_SOURCE_DIR "/gateway/gateway.sh stop");
    if (!state_dir.empty()) std::filesystem::remove_all(state_dir);
  }
};

void BM_TunnelRealGateway(benchmark::State& state) {
  // As a function-local static, it is destroyed at exit, which stops the gateway and deletes its
  // directory.
  static RealGateway env;  // stopped and removed at exit
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  if (auto started = vpn::Start(env.pad); !started.ok()) {
    state.SkipWithError(started.error().text().c_str());
    return;
  }
  std::vector<std::uint8_t> buffer(256 * 1024);
  for (auto _ : state) {
    auto conn = vpn::DialTimeout("tcp", "100.64.0.1:80", 5s);
    if (!conn.ok()) {
      state.SkipWithError(conn.error().text().c_str());
      return;
    }
    // HTTP/1.0 without keep-alive makes the server close the connection after the body, which ends
    // the read loop below at a zero-byte read.
    if (!(*conn)->write_all(to_bytes("GET /big.bin HTTP/1.0\r\n\r\n")).ok()) {
      state.SkipWithError("request failed");
      return;
    }
    (*conn)->set_read_deadline(std::chrono::steady_clock::now() + 60s);
    std::size_t got = 0;
    for (;;) {
      auto n = (*conn)->read_some(buffer);
      if (!n.ok()) {
        state.SkipWithError(n.error().text().c_str());
        return;
      }
      if (*n == 0) break;
      got += *n;
    }
    // `got` includes the response headers, so a complete download is at least kTransfer bytes.
    if (got < kTransfer) {
      state.SkipWithError("short download");
      return;
    }
    (*conn)->close();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_TunnelRealGateway)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
