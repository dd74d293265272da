// Runs the WireGuard fuzz target over its seed corpus and a bounded set of
// deterministic mutations of each seed, so an ordinary (sanitised) build
// catches a crash without libFuzzer.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& entry : std::filesystem::directory_iterator(MERVO_WG_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

TEST(WireguardFuzzSmoke, SeedsAndMutationsDoNotCrash) {
  const auto corpus = seeds();
  ASSERT_GE(corpus.size(), 5u);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (const auto& seed : corpus) {
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    for (int round = 0; round < 300; ++round) {
      std::vector<std::uint8_t> input = seed;
      switch (next() % 4) {
        case 0:  // flip a few bits
          for (int i = 0; i < 3 && !input.empty(); ++i) input[next() % input.size()] ^= 1u << (next() % 8);
          break;
        case 1:  // cut
          input.resize(input.empty() ? 0 : next() % input.size());
          break;
        case 2:  // grow
          input.resize(input.size() + 1 + next() % 64, static_cast<std::uint8_t>(next()));
          break;
        default:  // change the type byte
          if (!input.empty()) input[0] = static_cast<std::uint8_t>(next() % 6);
      }
      LLVMFuzzerTestOneInput(input.data(), input.size());
    }
  }
}

}  // namespace
