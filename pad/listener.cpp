#include "pad/listener.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "pad/ab.h"
#include "pad/crypto.h"
#include "pad/node.h"
#include "pad/packet.h"
#include "pad/peer_network.h"
#include "pad/session_keys.h"
#include "platform/log.h"
#include "platform/stream.h"
#include "platform/tcp.h"

namespace mervo {

namespace {

std::atomic<std::size_t> connections_served{0};

const Bytes kDelivered = to_bytes("DELIVERED");

// The answer to a request, signed; an error when no identity is unlocked.
Result<R_PACKET> signed_answer(PadState& state, const Node& peer, MessageType command, Bytes data) {
  auto sig = sign(state.mykeys, SIGN_PACKET{command, data});
  if (!sig) return sig.error();
  return R_PACKET{state.mynode.get().Address, peer.Address, *sig, command, std::move(data)};
}

// MSG: open the text; hand it to the page before answering MSG_ACK, or answer KEY_ERROR.
std::optional<R_PACKET> answer_message(PadState& state, Node& peer, const R_PACKET& request) {
  auto opened = decrypt(request.DATA, peer.skey().Key);
  if (!opened) {
    LOG_ERROR(opened.error());
    auto answer = signed_answer(state, peer, MessageType::KEY_ERROR, {});
    if (!answer) {
      LOG_ERROR(answer.error());
      return std::nullopt;
    }
    return *answer;
  }
  std::string text = *opened;
  LOG_DEBUGF("MSG message=%s", text);
  auto answer = signed_answer(state, peer, MessageType::MSG_ACK, kDelivered);
  if (!answer) {
    LOG_ERROR(answer.error());
    return std::nullopt;  // never an unsigned answer after a delivered message
  }
  state.screen_msg.send(TextMessage{peer.address_text(), std::move(text)});
  return *answer;
}

// KEY_INIT: our half of a new session key, or KEY_ERROR when theirs does not decode.
std::optional<R_PACKET> answer_key_init(PadState& state, Node& peer, const R_PACKET& request) {
  LOG_DEBUGF("%s KEY_INIT %x", String(request.COMMAND), request.DATA);
  auto own_pem = rekey_reply(peer, request.DATA);
  auto answer = own_pem ? signed_answer(state, peer, MessageType::KEY_REPLY, *own_pem)
                        : signed_answer(state, peer, MessageType::KEY_ERROR, {});
  if (!answer) {
    LOG_ERROR(answer.error());
    return std::nullopt;
  }
  LOG_DEBUG("ps for debugging", *answer);
  return *answer;
}

std::optional<R_PACKET> answer_request(PadState& state, const R_PACKET& request) {
  if (request.COMMAND != MessageType::MSG && request.COMMAND != MessageType::KEY_INIT) return R_PACKET{};
  NodePtr peer = FindNodeByAddress(state, to_text(request.SRC));
  if (!peer) return std::nullopt;  // the directory failed since the signature check: close without answering
  if (request.COMMAND == MessageType::MSG) return answer_message(state, *peer, request);
  return answer_key_init(state, *peer, request);
}

// Keeps the count of connections served at once.
struct ConnectionSlot {
  ConnectionSlot() { connections_served.fetch_add(1); }
  ~ConnectionSlot() { connections_served.fetch_sub(1); }
};

}  // namespace

void handleConnection(PadState& state, std::unique_ptr<Conn> conn) {
  ConnectionSlot slot;
  const std::string remote = conn->remote_address();
  LOG_DEBUGF("new connection address=%s", remote);
  struct Finally {
    Conn& c;
    ~Finally() {
      LOG_DEBUG("connection closed", "address");
      c.close();
    }
  } finally{*conn};

  stream::StreamReader reader(*conn);
  stream::StreamWriter writer(*conn);
  conn->set_read_deadline(std::chrono::steady_clock::now() + kRequestReadTimeout);
  auto request = reader.read();
  if (!request) {
    LOG_ERROR(request.error());
    return;
  }
  LOG_DEBUGF("received R_PACKET size=%d sig=%s", request->DATA.size(), request->SIG);
  auto find = [&state](std::string_view address) { return FindNodeByAddress(state, address); };
  if (!check_sign(*request, find)) {
    LOG_ERRORF("message is corrupt: %s", request->SIG);
    return;
  }
  auto answer = answer_request(state, *request);
  if (!answer) return;
  if (auto written = writer.write(*answer); !written) LOG_DEBUG("error encoding response error=", written.error());
}

Status PingGateway(PadState& state) {
  auto conn = dial_peer(state, state.gateway, kProbeTimeout);
  if (!conn) {
    LOG_DEBUG("Connection gateway error", conn.error());
    return conn.error();
  }
  const Bytes probe = to_bytes("GET /");
  auto written = (*conn)->write_all(probe);
  (*conn)->close();
  if (!written) {
    LOG_DEBUG("error writing to gateway:", written.error());
    return written;
  }
  return {};
}

void keepalive_loop(PadState& state, Channel<int>& done) {
  for (;;) {
    if (done.receive_for(kKeepaliveInterval)) return;
    LOG_DEBUG("sending keepalive ping");
    if (PingGateway(state)) {
      LOG_DEBUG("keepalive ping ok");
    } else {
      LOG_DEBUG("keepalive ping failed");
    }
  }
}

namespace {

// The peer listener of the latest start. A later start in tunnel mode closes
// it first: the tunnel's stack keeps a listener's port until it is closed, so
// a new tunnel could not listen on the same address otherwise.
std::mutex current_listener_mutex;
std::shared_ptr<Listener> current_listener;

std::shared_ptr<Listener> replace_current_listener(std::shared_ptr<Listener> fresh) {
  std::lock_guard lock(current_listener_mutex);
  std::swap(current_listener, fresh);
  return fresh;
}

bool is_current_listener(const std::shared_ptr<Listener>& listener) {
  std::lock_guard lock(current_listener_mutex);
  return current_listener == listener;
}

Result<std::unique_ptr<Listener>> open_peer_listener(PadState& state) {
  if (state.flag_no_vpn) return listen_tcp(state.mynode.get().IpAddressAndPort);
  if (!state.tunnel.start_vpn) return Error("the tunnel is not available in this build");
  if (auto previous = replace_current_listener(nullptr)) previous->close();
  return state.tunnel.start_vpn(state);
}

}  // namespace

void start_server(PadState& state) {
  auto opened = open_peer_listener(state);
  if (!opened) {
    LOG_ERROR(opened.error());
    return;
  }
  std::shared_ptr<Listener> listener(std::move(*opened));
  if (!state.flag_no_vpn) replace_current_listener(listener);
  auto done = std::make_shared<Channel<int>>();
  std::thread([&state, done] { keepalive_loop(state, *done); }).detach();

  for (;;) {
    auto conn = listener->accept();
    if (!conn) {
      if (!state.flag_no_vpn && !is_current_listener(listener)) break;  // replaced by a newer start
      LOG_ERROR(conn.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a listener that failed for good must not spin
      continue;
    }
    if (connections_served.load() >= kMaxPeerConnections) {
      (*conn)->close();
      continue;
    }
    std::thread([&state, c = std::move(*conn)]() mutable { handleConnection(state, std::move(c)); }).detach();
  }
  listener->close();
  done->send(0);
}

}  // namespace mervo
