/*
 * Tracks which transport counters have been seen, using the newest accepted counter and a ring of
 * 64-bit words indexed by counter/64.
 */
#include "platform/wireguard/replay.h"

#include <algorithm>

namespace mervo::wg {

bool ReplayWindow::may_accept(std::uint64_t counter) const {
  if (counter > newest_) return true;
  // Counters more than kWindow behind the newest are refused without checking any bits.
  if (newest_ - counter > kWindow) return false;
  const std::uint64_t word = (counter / 64) % kWords;
  return (bits_[word] & (std::uint64_t{1} << (counter % 64))) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
  if (!may_accept(counter)) return false;
  if (counter > newest_) {
    const std::uint64_t top = newest_ / 64;
    // Words past the old newest are cleared so stale bits from an earlier lap of the ring cannot
    // mark new counters as seen. For example, newest 130 (word 2) and counter 200 (word 3) clears
    // one word. The count is capped at kWords, since a larger jump clears the whole ring.
    const std::uint64_t steps = std::min(counter / 64 - top, kWords);
    for (std::uint64_t i = 1; i <= steps; ++i) bits_[(top + i) % kWords] = 0;
    newest_ = counter;
  }
  bits_[(counter / 64) % kWords] |= std::uint64_t{1} << (counter % 64);
  return true;
}

}  // namespace mervo::wg
