// A wipe writer for tests: it writes for real, remembers every piece (with
// the path of the file it went to), checks each pass when it is flushed, and
// can be told to fail.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/wiper.h"

namespace mervo::testing {

struct WrittenPiece {
  std::string path;
  off_t offset;
  std::size_t size;
  std::uint8_t byte;
  bool uniform;  // every byte of the piece is `byte`
};

struct FlushedPass {
  std::string path;
  std::uint64_t length;     // the file's length when the pass was flushed
  bool all_one_byte;        // the whole file holds one byte value
  std::uint8_t byte;
};

inline std::string path_of(int fd) {
  char buffer[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

class RecordingWipeWriter : public WipeWriter {
 public:
  std::vector<WrittenPiece> pieces;
  std::vector<FlushedPass> passes;
  // Decides, per piece, whether the write fails (an Error) or not (nullopt).
  std::function<std::optional<Error>(const WrittenPiece&)> fault;
  // Writes at most this many bytes per call (0: no limit).
  std::size_t max_write = 0;
  bool write_nothing = false;

  Result<std::size_t> write_at(int fd, std::span<const std::uint8_t> bytes, off_t offset) override {
    WrittenPiece piece{path_of(fd), offset, bytes.size(), bytes.empty() ? std::uint8_t{0} : bytes[0], true};
    for (std::uint8_t b : bytes) piece.uniform = piece.uniform && b == piece.byte;
    pieces.push_back(piece);
    if (fault)
      if (std::optional<Error> error = fault(piece)) return *error;
    if (write_nothing) return std::size_t{0};
    if (max_write != 0 && bytes.size() > max_write) bytes = bytes.first(max_write);
    return system_wipe_writer().write_at(fd, bytes, offset);
  }

  Status sync(int fd) override {
    FlushedPass pass{path_of(fd), 0, true, 0};
    struct stat info {};
    ::fstat(fd, &info);
    pass.length = static_cast<std::uint64_t>(info.st_size);
    std::vector<std::uint8_t> buffer(1 << 16);
    bool first = true;
    for (off_t at = 0; at < info.st_size;) {
      ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (first) pass.byte = buffer[static_cast<std::size_t>(i)];
        first = false;
        pass.all_one_byte = pass.all_one_byte && buffer[static_cast<std::size_t>(i)] == pass.byte;
      }
      at += n;
    }
    passes.push_back(pass);
    return system_wipe_writer().sync(fd);
  }

  std::vector<WrittenPiece> pieces_of(const std::string& path) const {
    std::vector<WrittenPiece> out;
    for (const auto& p : pieces)
      if (p.path == path) out.push_back(p);
    return out;
  }
  std::vector<FlushedPass> passes_of(const std::string& path) const {
    std::vector<FlushedPass> out;
    for (const auto& p : passes)
      if (p.path == path) out.push_back(p);
    return out;
  }
};

inline int open_descriptor_count() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) ++count;
  return count;
}

}  // namespace mervo::testing
