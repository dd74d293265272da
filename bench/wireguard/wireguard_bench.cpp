// Throughput of the WireGuard engine: 1300-byte packets through two engines
// (encrypt on one, decrypt on the other) and complete handshakes per second.
#include <benchmark/benchmark.h>

#include "tests/wireguard/harness.h"

namespace {

using namespace mervo::wg;
using mervo::wg::testing::Pair;

void BM_Transport1300(benchmark::State& state) {
  Pair net;
  net.handshake();
  const mervo::Bytes packet = net.a_to_b(std::string(1300 - 28, 'x'));
  std::size_t delivered = 0;
  for (auto _ : state) {
    Output sent = net.a.send_ip_packet(packet);
    Output got = net.b.receive_datagram(sent.datagrams[0].bytes, net.a_endpoint);
    delivered += got.packets.size();
  }
  if (delivered != static_cast<std::size_t>(state.iterations())) state.SkipWithError("packets lost");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_Transport1300);

void BM_EncryptOnly1300(benchmark::State& state) {
  Pair net;
  net.handshake();
  const mervo::Bytes packet = net.a_to_b(std::string(1300 - 28, 'x'));
  for (auto _ : state) benchmark::DoNotOptimize(net.a.send_ip_packet(packet));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}
BENCHMARK(BM_EncryptOnly1300);

// One iteration: initiation, response, confirming data packet, delivered.
void BM_Handshake(benchmark::State& state) {
  Pair net;
  const mervo::Bytes packet = net.a_to_b("hi");
  for (auto _ : state) {
    net.platform.now += std::chrono::seconds(200);  // the previous session has expired
    Output init = net.a.send_ip_packet(packet);
    Output response = net.b.receive_datagram(init.datagrams.at(0).bytes, net.a_endpoint);
    Output data = net.a.receive_datagram(response.datagrams.at(0).bytes, net.b_endpoint);
    Output got = net.b.receive_datagram(data.datagrams.at(0).bytes, net.a_endpoint);
    if (got.packets.size() != 1) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake);

}  // namespace
