/*
 * Sends one signed request to a peer and returns the peer's verified answer. send dials the peer,
 * writes an R_PACKET signed over the command and data, and reads one reply. The reply must come
 * from the addressee and carry a valid signature. send_message seals text under the peer's session
 * key. When no key exists or the peer answers KEY_ERROR, it runs key agreement through send and
 * then sends the text again.
 */
#include "pad/node.h"

#include "pad/ab.h"
#include "pad/crypto.h"
#include "pad/packet.h"
#include "pad/peer_network.h"
#include "pad/session_keys.h"
#include "platform/log.h"
#include "platform/stream.h"

namespace mervo {

namespace {

// These are the first element of send's pair: "OK" for an accepted request, "NOT OK" for a dial
// failure or KEY_ERROR.
const Bytes kNotOk = to_bytes("NOT OK");
const Bytes kOk = to_bytes("OK");

// Adapts send to the SendFn that rekey_init uses to carry KEY_INIT. The function captures state by
// reference, so it must not outlive it.
SendFn sender_for(PadState& state) {
  return [&state](Node& peer, MessageType cmd, const Bytes& data) { return send(state, peer, cmd, data); };
}

// Seals the text under the record's current key and sends it as MSG.
Status send_sealed(PadState& state, Node& n, std::string_view text) {
  Bytes sealed = encrypt(text, n.skey().Key);
  return send(state, n, MessageType::MSG, sealed).second;
}

// Agrees a new session key first, then seals under that key. If agreement fails, nothing is sent.
Status rekey_and_send(PadState& state, Node& n, std::string_view text) {
  if (auto agreed = rekey_init(n, sender_for(state)); !agreed) {
    LOG_DEBUG("error send_message in rekey", agreed.error());
    return agreed;
  }
  if (auto sent = send_sealed(state, n, text); !sent) {
    LOG_DEBUG("error send_message after rekey", sent.error());
    return sent;
  }
  return {};
}

}  // namespace

// There is a single instance, so callers can recognise a key failure with same() against it.
const Error& ErrKey() {
  static const Error error("CRYPTO: BADKEY");
  return error;
}

std::string resolve_node(const Node& n) {
  LOG_DEBUG("resolve_node");
  return n.IpAddressAndPort;
}

// Returns the answer's data for KEY_REPLY, "OK" for any other accepted answer, and "NOT OK" with
// ErrKey for KEY_ERROR. Other failures carry an error and empty or "NOT OK" data.
std::pair<Bytes, Status> send(PadState& state, Node& n, MessageType cmd, const Bytes& data) {
  LOG_DEBUG("node send started to ", resolve_node(n));
  auto conn = dial_peer(state, resolve_node(n), kDialTimeout);
  if (!conn) {
    LOG_DEBUG("Connection error", conn.error());
    return {kNotOk, conn.error()};
  }
  // Closes the connection on every return path below.
  struct Closer {
    Conn& c;
    ~Closer() { c.close(); }
  } closer{**conn};

  stream::StreamWriter writer(**conn);
  stream::StreamReader reader(**conn);
  // Signing happens before anything is written. With no unlocked identity, nothing reaches the
  // peer.
  auto sig = sign(state.mykeys, SIGN_PACKET{cmd, data});
  if (!sig) return {{}, sig.error()};
  R_PACKET request{state.mynode.get().Address, n.Address, *sig, cmd, data};
  LOG_DEBUG("data to send: ", request);
  if (auto written = writer.write(request); !written) {
    LOG_DEBUG("encode:", written.error());
    return {{}, written.error()};
  }
  LOG_DEBUG("data was sent");
  (*conn)->set_read_deadline(std::chrono::steady_clock::now() + kAnswerTimeout);
  auto answer = reader.read();
  if (!answer) {
    LOG_DEBUG("Decode:", answer.error());
    return {{}, answer.error()};
  }
  LOG_DEBUG("receive in client: ", *answer);
  auto find = [&state](std::string_view address) { return FindNodeByAddress(state, address); };
  // A matching SRC stops an answer signed by some other known pad from being accepted for this
  // one.
  if (answer->SRC != n.Address || !check_sign(*answer, find)) return {{}, Error("answer is not signed by the peer")};
  // MSG_ACK and any other command count as accepted. Only KEY_REPLY returns the peer's data to the
  // caller.
  switch (answer->COMMAND) {
    case MessageType::KEY_REPLY:
      return {answer->DATA, {}};
    case MessageType::KEY_ERROR:
      LOG_DEBUG("node send completed with key error");
      return {kNotOk, ErrKey()};
    default:
      LOG_DEBUG("node send completed");
      return {kOk, {}};
  }
}

// Cases: a null record is an error; with no key, rekey then send; with a key, send, and on ErrKey
// only, rekey and send once more. Any other send error is returned as it is.
Status send_message(PadState& state, const NodePtr& n, std::string_view text) {
  LOG_DEBUG("send_message started");
  if (!n) return Error("PAD doesn't exist");
  if (key_exist(*n)) {
    Status sent = send_sealed(state, *n, text);
    LOG_DEBUG("error send_message check for key error:", sent ? std::string("<nil>") : sent.error().text());
    if (!sent) {
      // For example, a peer that cannot open the text answers KEY_ERROR. send maps that to ErrKey,
      // which leads here to a fresh key and a second attempt.
      if (sent.error().same(ErrKey())) {
        if (auto again = rekey_and_send(state, *n, text); !again) return again;
      } else {
        LOG_DEBUG("error send_message", sent.error());
        return sent;
      }
    }
  } else if (auto first = rekey_and_send(state, *n, text); !first) {
    return first;
  }
  LOG_DEBUG("send_message ended");
  return {};
}

}  // namespace mervo
