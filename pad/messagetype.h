// The message codes shared by peer packets and the local API, and the own pad's status.
// Their names appear in log lines and in the text that packet signatures cover,
// so every pad must spell them the same way.
#pragma once

#include <cstdint>
#include <string>

namespace mervo {

enum class MessageType : std::uint16_t {
  TEXT = 0,
  BINARY = 1,
  MSG = 66,
  MSG_ACK = 67,
  KEY_INIT = 180,
  KEY_REPLY = 181,
  KEY_ERROR = 183,
  PAD_GLOBAL_ERROR = 255,
  PAD_OFFLINE = 667,
  PAD_INIT = 1000,
  PAD_UNLOCK = 1011,
  PAD_NEWCONFIG = 1012,
  PAD_CHECKVPN = 1020,
  PAD_DIE = 1300,
  PAD_KILL = 1301,
  PAD_END = 1313,
  ABREQUEST = 2000,
  ABREPLY = 2001,
  ABSEARCH = 2002,
  ABSEARCHREPLY = 2003,
  ABSAVE = 2010,
  ABSAVEREPLY = 2011,
  ABDELETE = 2020,
  ABDELETEREPLY = 2021,
  PAD_STATUS = 3000,
  PAD_QUIT = 65535,
};

// Codes of the local API that have no name of their own.
inline constexpr std::uint16_t kAckInit = 1001;
inline constexpr std::uint16_t kAckInitNew = 1002;
inline constexpr std::uint16_t kWrongState = 65000;

// The code's name, or "MessageType(<decimal>)" for codes without one
// (PAD_DIE, PAD_KILL, PAD_END and PAD_QUIT among them).
std::string String(MessageType code);

enum class PadStatus : std::uint8_t { OFFLINE = 0, INIT = 1, NOCONFIG = 2, ONLINE = 10 };

// "OFFLINE", "INIT", "NOCONFIG", "ONLINE", or "PadStatus(<decimal>)".
std::string String(PadStatus status);

inline std::string log_text(MessageType code) { return String(code); }
inline std::string log_text(PadStatus status) { return String(status); }

}  // namespace mervo
