// The local API the page drives: the command channel "/wsapi" (one reply per
// request, gated by the pad's status) and the event channel "/events" (chat
// messages pushed to the page).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "pad/state.h"
#include "platform/error.h"
#include "platform/web_server.h"

namespace mervo {

// The request record of the command channel.
struct Cmds {
  std::uint16_t MsgType = 0;
  std::int64_t Timestamp = 0;
  std::string Data;
};

// Reads a request frame; an error for text that is not JSON or fields of the wrong type.
Result<Cmds> decode_cmds(std::string_view frame);
std::string encode_reply(std::uint16_t msgtype, std::int64_t timestamp, std::string_view data);
std::string encode_event(const TextMessage& message, std::int64_t timestamp);
std::string encode_addr_book(const AddrBook& book);

// The status check: may move the status and may turn the code into the wrong-state code.
std::uint16_t apply_status_check(PadStatus& status, std::uint16_t code);

// The page's Base64 "data": each decoded byte is one character (Latin-1); the result is UTF-8.
Result<std::string> decode_page_data(std::string_view data);

class LocalApi {
 public:
  explicit LocalApi(PadState& state);

  void wsapi_handler(WebRequest& request);
  void events_handler(WebRequest& request);

  // How a successful log-in or sign-up starts the peer listener (a thread running start_server by default).
  std::function<void()> start_listener;

  // What one request frame leads to.
  struct Outcome {
    std::optional<std::string> reply;  // the reply buffer to write
    bool end_handler = false;          // the frame was not a request: end without a reply
    bool file_termination = false;     // a removal request filed the termination sequence
  };
  struct Connection {
    std::string reply_buffer;
    bool last_binary = false;
    int filed_terminations = 0;
  };
  // Handles one frame under the lock that serialises requests of all pages.
  // A failed removal throws the removal's FatalError after filing.
  Outcome handle_frame(Connection& connection, const WebSocket::Frame& frame);

 private:
  std::string handle_request(Connection& connection, std::uint16_t code, const Cmds& cmd);
  std::string reply(std::uint16_t code, std::string_view data = {}) const;
  std::string unlock(const Cmds& cmd);
  std::string sign_up(const Cmds& cmd);
  std::string remove_pad(Connection& connection, const Cmds& cmd, bool notify_peer);
  void go_online();
  void send_close_event();
  void run_termination(WebSocket& ws, Connection& connection, const std::optional<Error>& fatal);
  std::optional<TextMessage> take_redelivery();

  PadState& state_;
  std::mutex request_mutex_;
  std::mutex redelivery_mutex_;
  std::deque<TextMessage> redelivery_;  // taken by a loop whose write then failed
};

}  // namespace mervo
