// Two pads started with -no-vpn on loopback and the directory on 127.0.0.1:8020.
// Pad A's page sends chat messages to pad B (key already agreed); B's page
// takes them from its event channel.
//   MessageRoundTrip: one request 66 on A's command socket to its reply 67.
//   MessagesPerSecond/threads:N: N pages on A sending at once (items/s).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "tests/messaging/pad_harness.h"

using namespace mervo::testing;
using namespace std::chrono_literals;

namespace {

// Both pads, signed up and chatting, for the whole run.
struct Setup {
  TwoPads pads{false};  // no debug lines: they would be part of the figures
  std::unique_ptr<WsClient> b_events;
  std::atomic<std::size_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader;
  bool ok = false;

  Setup() {
    if (!pads.ready()) return;
    b_events = TwoPads::open_events(pads.b);
    if (!b_events) return;
    reader = std::thread([this] {
      while (!stop) {
        if (read_event(*b_events, 200ms)) ++received;
      }
    });
    auto first = call(*pads.a_api, code::MSG, message_record(pads.b.address, "agree a key"));
    ok = first && first->msgtype == code::MSG_ACK;
  }
  ~Setup() {
    stop = true;
    if (reader.joinable()) reader.join();
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void MessageRoundTrip(benchmark::State& state) {
  auto& s = setup();
  if (!s.ok) {
    state.SkipWithError("pads did not start");
    return;
  }
  const std::string request = message_record(s.pads.b.address, "a chat message of about sixty characters, as people type them");
  for (auto _ : state) {
    auto reply = call(*s.pads.a_api, code::MSG, request);
    if (!reply || reply->msgtype != code::MSG_ACK) {
      state.SkipWithError("message not delivered");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MessageRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0);

void MessagesPerSecond(benchmark::State& state) {
  auto& s = setup();
  if (!s.ok) {
    state.SkipWithError("pads did not start");
    return;
  }
  // Each benchmark thread is one more page of the unlocked pad A, with a command socket of its own.
  auto api = s.pads.a.open("/wsapi");
  if (!api) {
    state.SkipWithError("no page");
    return;
  }
  const std::string request = message_record(s.pads.b.address, "message " + std::to_string(state.thread_index()));
  for (auto _ : state) {
    auto reply = call(*api, code::MSG, request);
    if (!reply || reply->msgtype != code::MSG_ACK) {
      state.SkipWithError("message not delivered");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MessagesPerSecond)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(3.0)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
