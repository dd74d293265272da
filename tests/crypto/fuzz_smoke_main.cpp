// A bounded, deterministic run of a fuzz target in the normal test build: the
// seed corpus, then a few thousand mutations of it, so a crash the sanitizers
// can see is caught without libFuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// The fuzz target, linked in from the fuzzer's own source; this file only calls it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

// A seeded generator together with mutation rules; a fixed seed gives the same sequence of inputs
// on every run.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {  // xorshift64*
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    // A xorshift state that reaches zero stays zero, so the seed used must be nonzero.
    return state_ * 2685821657736338717ULL;
  }
  // Returns a value in [0, n), or 0 when n is 0, so callers may pass in.size() + 1 for positions
  // where inserting at the end is allowed.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }

  // Takes the input by value, so each call mutates a fresh copy of a seed and mutations never pile
  // up across runs.
  Input mutate(Input in, const std::vector<Input>& corpus) {
    static const std::uint8_t interesting[] = {0x00, 0x01, 0x7F, 0x80, 0xF7, 0xF8, 0xFC, 0xFE, 0xFF, 0x40, 0x0A, 0x06};
    // One to four edits per call.
    int steps = 1 + static_cast<int>(below(4));
    for (int i = 0; i < steps; ++i) {
      switch (below(7)) {
        case 0:  // flip a bit
          if (!in.empty()) in[below(in.size())] ^= static_cast<std::uint8_t>(1u << below(8));
          break;
        case 1:  // an interesting byte
          if (!in.empty()) in[below(in.size())] = interesting[below(std::size(interesting))];
          break;
        case 2:  // insert a byte
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(below(in.size() + 1)), static_cast<std::uint8_t>(next()));
          break;
        case 3:  // erase a run
          if (!in.empty()) {
            std::size_t at = below(in.size());
            // n runs from 1 to min(8, bytes left after at), so the erase never passes the end; for
            // example, at = 5 in 7 bytes erases 1 or 2.
            std::size_t n = 1 + below(std::min<std::size_t>(8, in.size() - at));
            in.erase(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
          }
          break;
        case 4:  // truncate
          in.resize(below(in.size() + 1));
          break;
        case 5: {  // splice in a piece of another seed
          // corpus is never empty here, because the test asserts that before mutating.
          const Input& other = corpus[below(corpus.size())];
          if (other.empty()) break;
          std::size_t from = below(other.size());
          // n runs from 1 to other.size() - from, so the copied piece stays inside the other seed.
          std::size_t n = 1 + below(other.size() - from);
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(below(in.size() + 1)), other.begin() + static_cast<std::ptrdiff_t>(from),
                    other.begin() + static_cast<std::ptrdiff_t>(from + n));
          break;
        }
        default:  // duplicate a run
          if (!in.empty()) {
            std::size_t at = below(in.size());
            // The run is at most 16 bytes and is clipped at the end of the input.
            Input run(in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(std::min(in.size(), at + 16)));
            in.insert(in.begin() + static_cast<std::ptrdiff_t>(below(in.size() + 1)), run.begin(), run.end());
          }
      }
    }
    return in;
  }

 private:
  std::uint64_t state_;
};

std::vector<Input> load_corpus(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  // Sorting removes the dependence on directory iteration order, so seed i % size is the same file
  // on every machine.
  std::sort(files.begin(), files.end());
  std::vector<Input> corpus;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return corpus;
}

// An empty input is passed as a null pointer with size 0, just as libFuzzer passes it.
void run(const Input& in) { LLVMFuzzerTestOneInput(in.empty() ? nullptr : in.data(), in.size()); }

TEST(FuzzSmoke, SeedsAndMutations) {
  std::vector<Input> corpus = load_corpus(MERVO_FUZZ_CORPUS);
  ASSERT_FALSE(corpus.empty()) << MERVO_FUZZ_CORPUS;
  run({});
  for (const auto& seed : corpus) run(seed);
  Mutator m(0x6d6572766f);
  constexpr int kMutations = 4000;
  // Mutations go round-robin over the seeds, so each seed is the base for about 4000 /
  // corpus.size() inputs.
  for (int i = 0; i < kMutations; ++i) run(m.mutate(corpus[static_cast<std::size_t>(i) % corpus.size()], corpus));
}

}  // namespace
