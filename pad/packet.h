// The peer packet that pads exchange over TCP, and its signed part.
#pragma once

#include <string>

#include "pad/messagetype.h"
#include "platform/codec.h"
#include "platform/log.h"

namespace mervo {

// One peer packet. The field order fixes the field numbers 0..4 on the wire.
struct R_PACKET {
  Bytes SRC;  // the sender's Base58 address text, as bytes
  Bytes DST;  // the receiver's address, in the same form
  Bytes SIG;  // Ed25519 signature over COMMAND and DATA (64 bytes)
  MessageType COMMAND = MessageType::TEXT;
  Bytes DATA;

  friend bool operator==(const R_PACKET&, const R_PACKET&) = default;
};

// The part of a packet that its signature covers. Never sent as such.
struct SIGN_PACKET {
  MessageType COMMAND = MessageType::TEXT;
  Bytes DATA;
};

// "{[83 82 67] [] [1 2 3] KEY_ERROR []}": every field in order, byte strings as decimal lists.
inline std::string log_text(const R_PACKET& p) {
  return "{" + bytes_as_list(p.SRC) + " " + bytes_as_list(p.DST) + " " + bytes_as_list(p.SIG) + " " + String(p.COMMAND) +
         " " + bytes_as_list(p.DATA) + "}";
}

// "{MSG_ACK [68 69 76 73 86 69 82 69 68]}"
inline std::string log_text(const SIGN_PACKET& p) { return "{" + String(p.COMMAND) + " " + bytes_as_list(p.DATA) + "}"; }

}  // namespace mervo
