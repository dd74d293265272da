// Overwrites a file in place before it is removed: three passes over its
// whole length (0x00, then 0xFF, then one random byte value repeated), each
// from offset 0 in pieces of at most 2 MiB, so at most one piece is held in
// memory whatever the file's size. The file's length does not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>

#include "platform/error.h"

namespace mervo {

inline constexpr std::size_t kWipePieceSize = 2 * 1024 * 1024;

// The writing step of a wipe; tests replace it to watch the pieces or to
// simulate a failing disk.
class WipeWriter {
 public:
  virtual ~WipeWriter() = default;
  // Writes some of `bytes` at `offset`; gives how many were written.
  virtual Result<std::size_t> write_at(int fd, std::span<const std::uint8_t> bytes, off_t offset) = 0;
  // Flushes the pass just written to the storage device.
  virtual Status sync(int fd) = 0;
};

// pwrite and fsync.
WipeWriter& system_wipe_writer();

// Opens the regular file `path` without creating it or following a symbolic
// link, and applies the three passes; the file is closed on every path.
// A write that writes nothing fails with "wiper: written null bytes to a file".
Status wipe_file(const std::string& path, WipeWriter& writer = system_wipe_writer());

}  // namespace mervo
