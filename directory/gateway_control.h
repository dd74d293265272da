// Adds pads to the gateway as WireGuard peers through the gateway daemon's
// control socket, in WireGuard's cross-platform configuration text.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "directory/pad_record.h"
#include "platform/error.h"

namespace mervo::directory {

// What the directory needs from the gateway; tests and other gateways can stand in.
class PeerProvisioner {
 public:
  virtual ~PeerProvisioner() = default;
  virtual Status add_peers(std::span<const PadRecord> pads) = 0;
  virtual Status remove_peer(const PadRecord& pad) = 0;
};

// "set=1" followed, per pad, by its public key, pre-shared key (both hex) and
// its tunnel address as the only allowed IP, ending with an empty line.
// Fails when a stored key is not valid Base64 of 32 bytes.
Result<std::string> add_peers_text(std::span<const PadRecord> pads);
Result<std::string> remove_peer_text(const PadRecord& pad);

// The daemon answers "errno=N" and an empty line; N = 0 is success.
// Returns the number, or an error for any other answer.
Result<int> parse_errno_answer(std::string_view answer);
// True once `answer` holds a whole answer (ends with an empty line).
bool answer_complete(std::string_view answer);

class WgControlSocket final : public PeerProvisioner {
 public:
  explicit WgControlSocket(std::string socket_path, std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : socket_path_(std::move(socket_path)), timeout_(timeout) {}

  // Pads go to the daemon in batches, one connection per batch.
  Status add_peers(std::span<const PadRecord> pads) override;
  Status remove_peer(const PadRecord& pad) override;

  // Writes one configuration text and checks the answer.
  Status apply(std::string_view text);

 private:
  std::string socket_path_;
  std::chrono::milliseconds timeout_;
};

}  // namespace mervo::directory
