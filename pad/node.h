// Reaching another pad: one connection per request, a signed packet out and
// one answer back; chat messages sealed under the session key agreed with it.
#pragma once

#include <chrono>
#include <string_view>
#include <utility>

#include "pad/state.h"
#include "platform/codec.h"
#include "platform/error.h"

namespace mervo {

inline constexpr std::chrono::seconds kDialTimeout{5};
inline constexpr std::chrono::seconds kAnswerTimeout{10};

// The error a KEY_ERROR answer gives; recognised by identity (Error::same).
const Error& ErrKey();

// Where the peer listens.
std::string resolve_node(const Node& n);

// One request to the peer and its answer: the answer's DATA for KEY_REPLY,
// "OK" for any other answer, "NOT OK" with ErrKey for KEY_ERROR and with the
// dial error when the peer cannot be reached.
std::pair<Bytes, Status> send(PadState& state, Node& n, MessageType cmd, const Bytes& data);

// Delivers one chat text, agreeing a session key first when none is valid and
// once more when the peer cannot open the message.
Status send_message(PadState& state, const NodePtr& n, std::string_view text);

}  // namespace mervo
