// The sliding window that refuses a transport counter seen before or one too
// far behind the newest: a ring of 64-bit words, so moving the window forward
// only clears the words it passes.
#pragma once

#include <array>
#include <cstdint>

namespace mervo::wg {

class ReplayWindow {
 public:
  static constexpr std::uint64_t kWords = 128;
  static constexpr std::uint64_t kWindow = (kWords - 1) * 64;  // 8128 counters behind the newest

  // True when the counter may be new (neither seen nor too old); changes nothing.
  bool may_accept(std::uint64_t counter) const;
  // Records the counter; false (and nothing recorded) when it was seen or is too old.
  bool accept(std::uint64_t counter);

 private:
  std::array<std::uint64_t, kWords> bits_{};
  std::uint64_t newest_ = 0;
};

}  // namespace mervo::wg
