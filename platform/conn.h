// One interface for stream connections, whichever network carries them:
// host TCP sockets and TCP connections inside the tunnel look the same to the
// peer listener, the peer sender and the gateway probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/error.h"

namespace mervo {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Something bytes can be read from. read_some gives 0 at the end of the stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<std::size_t> read_some(std::span<std::uint8_t> buffer) = 0;
};

// Something bytes can be written to; write_all writes everything or fails.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Status write_all(std::span<const std::uint8_t> bytes) = 0;
};

class Conn : public ByteReader, public ByteWriter {
 public:
  // Reads after the deadline fail with a time-out error; nullopt: no limit.
  virtual void set_read_deadline(Deadline deadline) = 0;
  virtual void set_write_deadline(Deadline deadline) = 0;
  virtual void close() = 0;
  // "host:port" of the other end.
  virtual std::string remote_address() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::unique_ptr<Conn>> accept() = 0;
  virtual void close() = 0;
  // "host:port" actually bound (the port is filled in when ":0" was asked for).
  virtual std::string address() const = 0;
};

}  // namespace mervo
