/*
 * Serves the local page's two WebSocket channels. wsapi_handler reads command frames in a loop.
 * handle_frame decodes each frame, gates the request by the pad's status through
 * apply_status_check and dispatches it in handle_request, all under one mutex, so requests never
 * interleave. events_handler pushes chat texts from screen_msg to the page until a close event
 * arrives or the page goes away, and it keeps any message whose write failed for the next events
 * loop. When a removal request has filed a termination, the end of the command loop, for whatever
 * reason, sends PAD_END and ends the process.
 */
#include "pad/ws_api.h"

#include <boost/json.hpp>
#include <chrono>
#include <ctime>
#include <thread>
#include <utility>

#include "pad/ab.h"
#include "pad/config.h"
#include "pad/identity.h"
#include "pad/json_records.h"
#include "pad/listener.h"
#include "pad/newnode.h"
#include "pad/node.h"
#include "pad/removal.h"
#include "platform/log.h"

namespace mervo {

namespace json = boost::json;

namespace {

constexpr std::uint16_t code(MessageType t) { return static_cast<std::uint16_t>(t); }
constexpr auto kCloseEventWait = std::chrono::seconds(1);
// The longest single wait for an event before the loop checks again whether the page is still
// connected.
constexpr auto kEventPoll = std::chrono::milliseconds(200);

std::int64_t unix_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A whole number of the JSON value that fits T. The bounds are compared as
// integers: a floating bound would turn away the largest values of T.
template <class T>
std::optional<T> whole_number(const json::value& v) {
  // Only integer JSON kinds pass. For example, 70000 fails in_range for uint16 and gives nullopt,
  // and 1.0 parses as a double, so it is refused as well.
  if (v.is_int64()) {
    auto n = v.as_int64();
    if (std::in_range<T>(n)) return static_cast<T>(n);
  } else if (v.is_uint64()) {
    auto n = v.as_uint64();
    if (std::in_range<T>(n)) return static_cast<T>(n);
  }
  return std::nullopt;
}

// The JSON fields of a page record carried in "data"; an error for bad Base64 or bad JSON.
Result<TextFields> page_record(const Cmds& cmd, std::initializer_list<std::string_view> keys) {
  auto text = decode_page_data(cmd.Data);
  if (!text) {
    LOG_DEBUG("base64 decode failed with error:", text.error());
    return text.error();
  }
  auto fields = decode_text_fields(*text, keys);
  if (!fields) LOG_DEBUG("json decode failed with error:", fields.error());
  return fields;
}

}  // namespace

// Missing or null fields keep their defaults, so both a JSON null frame and {} decode to a default
// Cmds, while an array or a number is an error.
Result<Cmds> decode_cmds(std::string_view frame) {
  boost::system::error_code ec;
  json::value value = json::parse(frame, ec);
  if (ec) return Error(ec.message());
  Cmds cmd;
  if (value.is_null()) return cmd;
  if (!value.is_object()) return Error("json: cannot unmarshal " + std::string(json::to_string(value.kind())) + " into Cmds");
  const auto& object = value.as_object();
  if (auto it = object.find("msgtype"); it != object.end() && !it->value().is_null()) {
    auto n = whole_number<std::uint16_t>(it->value());
    if (!n) return Error("json: cannot unmarshal " + json::serialize(it->value()) + " into field Cmds.msgtype of type uint16");
    cmd.MsgType = *n;
  }
  if (auto it = object.find("timestamp"); it != object.end() && !it->value().is_null()) {
    auto n = whole_number<std::int64_t>(it->value());
    if (!n) return Error("json: cannot unmarshal " + json::serialize(it->value()) + " into field Cmds.timestamp of type int64");
    cmd.Timestamp = *n;
  }
  if (auto it = object.find("data"); it != object.end() && !it->value().is_null()) {
    if (!it->value().is_string()) return Error("json: cannot unmarshal into field Cmds.data of type string");
    cmd.Data = std::string(it->value().as_string());
  }
  return cmd;
}

// boost::json::object keeps insertion order, so the reply text always lists msgtype, timestamp and
// data in that order.
std::string encode_reply(std::uint16_t msgtype, std::int64_t timestamp, std::string_view data) {
  json::object reply;
  reply["msgtype"] = msgtype;
  reply["timestamp"] = timestamp;
  reply["data"] = data;
  return json::serialize(reply);
}

std::string encode_event(const TextMessage& message, std::int64_t timestamp) {
  // The text fields are serialised first and then Base64-encoded into "data", the same wrapping in
  // which page records arrive.
  std::string inner = encode_text_fields({{"padaddress", message.PadAddress}, {"text", message.Text}});
  json::object event;
  event["event"] = code(MessageType::MSG);
  event["timestamp"] = timestamp;
  event["data"] = base64_encode(inner);
  return json::serialize(event);
}

std::string encode_addr_book(const AddrBook& book) {
  json::object object;
  if (book.AddressBook.empty()) {
    object["addressbook"] = nullptr;  // the page treats a missing list and null alike
  } else {
    json::array list;
    for (const auto& contact : book.AddressBook) {
      json::object entry;
      entry["alias"] = contact.Username;
      entry["padaddress"] = contact.NodeAddress;
      list.push_back(std::move(entry));
    }
    object["addressbook"] = std::move(list);
  }
  return json::serialize(object);
}

// Returns the request unchanged when the current status allows it and kWrongState otherwise, and
// moves the status to INIT on PAD_INIT from OFFLINE or ONLINE. For example, OFFLINE with
// PAD_UNLOCK passes, NOCONFIG with MSG becomes kWrongState, and ONLINE passes every request.
std::uint16_t apply_status_check(PadStatus& status, std::uint16_t request) {
  const bool init = request == code(MessageType::PAD_INIT);
  const bool quit = request == code(MessageType::PAD_QUIT);
  switch (status) {
    case PadStatus::OFFLINE:
      if (init) status = PadStatus::INIT;
      return init || quit || request == code(MessageType::PAD_UNLOCK) ? request : kWrongState;
    case PadStatus::INIT:
      return init || quit || request == code(MessageType::PAD_UNLOCK) ? request : kWrongState;
    case PadStatus::NOCONFIG:
      return init || quit || request == code(MessageType::PAD_NEWCONFIG) ? request : kWrongState;
    case PadStatus::ONLINE:
      if (init) status = PadStatus::INIT;
      return request;
  }
  // Reached only for a status value outside the four named cases.
  return kWrongState;
}

Result<std::string> decode_page_data(std::string_view data) {
  auto bytes = base64_decode(data);
  if (!bytes) return Error("illegal base64 data");
  return latin1_to_utf8(to_text(*bytes));
}

LocalApi::LocalApi(PadState& state) : state_(state) {
  // Each call starts another detached server thread that holds a reference to the state, so the
  // state must outlive every such thread.
  start_listener = [this] { std::thread([&s = state_] { start_server(s); }).detach(); };
}

std::string LocalApi::reply(std::uint16_t reply_code, std::string_view data) const {
  return encode_reply(reply_code, unix_seconds(), data);
}

void LocalApi::go_online() {
  state_.mynode.with([](Node& n) { n.Status = PadStatus::ONLINE; });
}

std::string LocalApi::unlock(const Cmds& cmd) {
  LOG_DEBUG("Received unlock pad command: ");
  auto auth = page_record(cmd, {"alias", "password"});
  if (!auth) return reply(code(MessageType::PAD_GLOBAL_ERROR));
  // The configured private key text and the page's password go to load_keys, and its result alone
  // decides between going online and the error reply.
  auto unlocked = load_keys(state_, state_.node_config.get().PrivateKey, (*auth)["password"]);
  std::string answer;
  if (unlocked) {
    go_online();
    answer = reply(code(MessageType::PAD_UNLOCK), base64_encode(state_.node_config.get().PadAddr));
    LOG_DEBUG("Strating PAD listener");
    start_listener();
  } else {
    answer = reply(code(MessageType::PAD_GLOBAL_ERROR));
  }
  LOG_DEBUG("PAD Status:", String(state_.mynode.get().Status));
  return answer;
}

std::string LocalApi::sign_up(const Cmds& cmd) {
  LOG_DEBUG("Received Register pad command");
  // An unlocked pad passes the status check for any request; creating a pad
  // over it would replace its identity for good, so only a pad without a
  // configuration may sign up.
  if (state_.mynode.get().Status != PadStatus::NOCONFIG) return reply(code(MessageType::PAD_GLOBAL_ERROR));
  auto form = page_record(cmd, {"alias", "key", "vpn_ip", "vpn_port"});
  if (!form) return reply(code(MessageType::PAD_GLOBAL_ERROR));
  auto& f = *form;
  LOG_DEBUG("Data from registration form: ", f["alias"]);
  (void)NewConfig(state_, RegistrationForm{f["alias"], f["key"], f["vpn_ip"], f["vpn_port"]});
  loadConfig(state_);
  // The form's key field serves as the password for the configured private key; on failure the pad
  // stays in its current status.
  if (!load_keys(state_, state_.node_config.get().PrivateKey, f["key"])) return reply(code(MessageType::PAD_GLOBAL_ERROR));
  go_online();
  std::string answer = reply(code(MessageType::PAD_NEWCONFIG), base64_encode(state_.node_config.get().PadAddr));
  LOG_DEBUG("Strating PAD listener");
  start_listener();
  return answer;
}

std::string LocalApi::remove_pad(Connection& connection, const Cmds& cmd, bool notify_peer) {
  std::optional<TextFields> farewell;
  if (notify_peer) {
    // Read the request before anything is removed: a broken one changes nothing.
    auto message = page_record(cmd, {"padaddress", "text"});
    if (!message) return reply(code(MessageType::PAD_GLOBAL_ERROR));
    farewell = std::move(*message);
    LOG_DEBUG("Received DIE pad command");
    LOG_DEBUG("!!!!!!Removing config!!!!");
  } else {
    LOG_DEBUG("Received kill pad command");
    LOG_DEBUG("Removing config");
  }
  // The count is raised before DeleteConfig, so even when DeleteConfig throws, the command loop
  // sees a filed termination and runs the shutdown sequence.
  ++connection.filed_terminations;
  DeleteConfig(state_);  // throws FatalError; the termination sequence catches it
  if (farewell) {
    // The farewell is sent from the in-memory state after the files are gone; its result is
    // ignored, and the reply is PAD_END either way.
    NodePtr peer = FindNodeByAddress(state_, (*farewell)["padaddress"]);
    (void)send_message(state_, peer, "User terminated his PAD! " + (*farewell)["text"]);
  }
  return reply(code(MessageType::PAD_END));
}

std::string LocalApi::handle_request(Connection& connection, std::uint16_t request, const Cmds& cmd) {
  const auto error_reply = [&] { return reply(code(MessageType::PAD_GLOBAL_ERROR)); };
  switch (request) {
    case code(MessageType::MSG): {
      LOG_DEBUG("Received send sms pad command");
      auto message = page_record(cmd, {"padaddress", "text"});
      if (!message) return error_reply();
      NodePtr peer = FindNodeByAddress(state_, (*message)["padaddress"]);
      auto sent = send_message(state_, peer, (*message)["text"]);
      // Any failed delivery, whether the address is unknown or the peer cannot be reached, is
      // reported to the page as PAD_OFFLINE.
      return reply(code(sent ? MessageType::MSG_ACK : MessageType::PAD_OFFLINE));
    }
    case code(MessageType::PAD_INIT): {
      LOG_DEBUG("Received init pad command");
      auto status = state_.mynode.get().Status;
      // The status was already passed through apply_status_check, so an OFFLINE or ONLINE pad
      // reads INIT here and gets kAckInit.
      if (status == PadStatus::NOCONFIG) return reply(kAckInitNew);
      return reply(kAckInit);
    }
    case code(MessageType::PAD_UNLOCK):
      return unlock(cmd);
    case code(MessageType::PAD_NEWCONFIG):
      return sign_up(cmd);
    case code(MessageType::PAD_DIE):
      return remove_pad(connection, cmd, true);
    case code(MessageType::PAD_KILL):
      return remove_pad(connection, cmd, false);
    case code(MessageType::ABREQUEST): {
      LOG_DEBUG("Received load address book command");
      // The book is reloaded from its folder on every request before the contacts are read for the
      // reply.
      load_address_book(state_, state_.exPath + "/" + state_.node_config.get().AddressBookFolder);
      return reply(code(MessageType::ABREPLY), base64_encode(encode_addr_book(state_.address_book.contacts())));
    }
    case code(MessageType::ABSEARCH): {
      LOG_DEBUG("Received search address command");
      // The timestamp is taken before the search runs, so the reply carries the time of the
      // request rather than the time the search finished.
      auto when = unix_seconds();
      auto query = decode_page_data(cmd.Data);
      if (!query) {
        LOG_DEBUG("base64 decode failed with error:", query.error());
        return error_reply();
      }
      return encode_reply(code(MessageType::ABSEARCHREPLY), when, base64_encode(ab_search(state_, *query)));
    }
    case code(MessageType::ABSAVE): {
      LOG_DEBUG("Received AB save command");
      auto contact = page_record(cmd, {"alias", "padaddress"});
      if (!contact || !ab_save(state_, Contact{(*contact)["alias"], (*contact)["padaddress"]})) return error_reply();
      return reply(code(MessageType::ABSAVEREPLY));
    }
    case code(MessageType::ABDELETE): {
      auto contact = page_record(cmd, {"alias", "padaddress"});
      if (!contact || !ab_delete(state_, Contact{(*contact)["alias"], (*contact)["padaddress"]})) return error_reply();
      return reply(code(MessageType::ABDELETEREPLY));
    }
    case kWrongState:
      LOG_DEBUG("Received Wrong state pad command");
      return error_reply();
    case code(MessageType::PAD_QUIT):
      LOG_DEBUG("Exit signal - terminating!");
      // The empty return is reached only when exit_process has been replaced and returns.
      state_.exit_process(1);
      return {};
    default:
      LOG_DEBUG("Wrong Data - default");
      return error_reply();
  }
}

LocalApi::Outcome LocalApi::handle_frame(Connection& connection, const WebSocket::Frame& frame) {
  // One lock covers all requests of all connections, so two pages never run commands side by side.
  std::lock_guard serialised(request_mutex_);
  Outcome outcome;
  auto cmd = decode_cmds(frame.payload);
  if (!cmd) {
    LOG_DEBUG("wrong cmd json:", cmd.error());
    // A frame that is not valid command JSON ends this command connection without a reply.
    outcome.end_handler = true;
    return outcome;
  }
  // These two requests carry a password in data, so their payload stays out of the log.
  const bool carries_password =
      cmd->MsgType == code(MessageType::PAD_UNLOCK) || cmd->MsgType == code(MessageType::PAD_NEWCONFIG);
  if (carries_password) {
    LOG_DEBUG("cmd: ", String(static_cast<MessageType>(cmd->MsgType)));
  } else {
    LOG_DEBUG("Command JSON received: ", frame.payload);
    LOG_DEBUG("cmd: ", String(static_cast<MessageType>(cmd->MsgType)), " data: ", cmd->Data);
  }
  std::uint16_t request = cmd->MsgType;
  // The check runs under the lock of mynode and may change the status; for example, PAD_INIT on an
  // ONLINE pad moves it to INIT before the request is handled.
  state_.mynode.with([&](Node& n) { request = apply_status_check(n.Status, request); });
  const int filed_before = connection.filed_terminations;
  std::string answer = handle_request(connection, request, *cmd);
  outcome.file_termination = connection.filed_terminations > filed_before;
  // The reply stays in the connection's buffer, where run_termination later overwrites it with
  // PAD_END.
  connection.reply_buffer = std::move(answer);
  outcome.reply = connection.reply_buffer;
  return outcome;
}

void LocalApi::send_close_event() {
  // Nobody may be listening: hand it over only to a loop that takes it soon.
  (void)state_.close_event.send_for(0, kCloseEventWait);
}

// Logs the fatal error if the removal failed, writes PAD_END in the frame type of the request that
// filed the termination, and then ends the process whether or not the write succeeded. A failed
// write first asks the events loop to close.
void LocalApi::run_termination(WebSocket& ws, Connection& connection, const std::optional<Error>& fatal) {
  LOG_DEBUG("Performing final cleanup before termination");
  if (fatal) LOG_ERRORF("PANIC during shutdown sequence: %v", *fatal);
  connection.reply_buffer = reply(code(MessageType::PAD_END));
  if (auto written = ws.write(WebSocket::Frame{connection.last_binary, connection.reply_buffer}); !written) {
    LOG_DEBUG("write failed:", written.error());
    send_close_event();
  }
  LOG_DEBUG("Process termination initiated. PAD terminating...");
  state_.exit_process(1);
}

void LocalApi::wsapi_handler(WebRequest& request) {
  auto upgraded = request.upgrade();
  if (!upgraded) {
    LOG_DEBUG("upgrade failed: ", upgraded.error());
    send_close_event();
    return;
  }
  WebSocket& ws = **upgraded;
  Connection connection;
  // Remembers the text or binary form of the request that filed the termination, for the final
  // PAD_END frame.
  bool termination_binary = false;
  std::optional<Error> fatal;
  try {
    for (;;) {
      auto frame = ws.read();
      if (!frame) {
        LOG_DEBUG("read failed:", frame.error());
        send_close_event();
        break;
      }
      connection.last_binary = frame->binary;
      const int filed_before = connection.filed_terminations;
      Outcome outcome;
      // A failed removal escapes as FatalError. The loop stops at once and the error goes to
      // run_termination, which runs because the removal counter was raised before the throw.
      try {
        outcome = handle_frame(connection, *frame);
      } catch (const FatalError& e) {
        termination_binary = frame->binary;
        fatal = e.error();
        break;
      }
      if (connection.filed_terminations > filed_before) termination_binary = frame->binary;
      if (outcome.end_handler) break;
      LOG_DEBUG("Reply with json:", connection.reply_buffer);
      // After a successful removal the loop goes on: PAD_END is written and frames are read until
      // the page disconnects, and only then does the termination run.
      if (auto written = ws.write(WebSocket::Frame{frame->binary, connection.reply_buffer}); !written) {
        LOG_DEBUG("write failed:", written.error());
        send_close_event();
        break;
      }
    }
  } catch (const std::exception& e) {
    // Any other exception also ends the loop but still reaches the termination check below.
    LOG_ERROR("command channel failed: ", e.what());
  }
  // Reached after every kind of loop exit, so a filed termination always ends the process, even
  // after a read or write failure.
  if (connection.filed_terminations > 0) {
    connection.last_binary = termination_binary;
    run_termination(ws, connection, fatal);
  }
  ws.close();
}

std::optional<TextMessage> LocalApi::take_redelivery() {
  std::lock_guard lock(redelivery_mutex_);
  // Messages whose write failed are served before any new message from screen_msg.
  if (redelivery_.empty()) return std::nullopt;
  TextMessage message = std::move(redelivery_.front());
  redelivery_.pop_front();
  return message;
}

void LocalApi::events_handler(WebRequest& request) {
  auto upgraded = request.upgrade();
  if (!upgraded) {
    LOG_DEBUG("upgrade failed: ", upgraded.error());
    return;
  }
  WebSocket& ws = **upgraded;
  ws.watch_incoming();  // answer pings and notice a page that went away
  LOG_DEBUG("events running:");
  for (;;) {
    LOG_DEBUG("waiting for event to proceed");
    std::optional<TextMessage> message;
    for (;;) {
      // Checked before every wait, so a loop whose page is gone stops within one kEventPoll and
      // takes no message that it could not show.
      if (!ws.alive()) {
        ws.close();  // a stale loop takes no more messages
        return;
      }
      if ((message = take_redelivery())) break;
      // Waits up to kEventPoll on both queues at once; when nothing arrives, the loop checks the
      // page again.
      auto got = select_for(state_.close_event, state_.screen_msg, kEventPoll);
      if (!got) continue;
      if (got->index() == 0) {
        LOG_DEBUG("close event received: ");
        ws.close();
        return;
      }
      message = std::get<1>(std::move(*got));
      break;
    }
    LOG_DEBUG("message received: ", message->PadAddress, " ", message->Text);
    std::string frame = encode_event(*message, unix_seconds());
    // Events always go out as text frames, whatever form the command channel uses.
    if (auto written = ws.write(WebSocket::Frame{false, frame}); !written) {
      LOG_DEBUG("write failed:", written.error());
      std::lock_guard lock(redelivery_mutex_);
      redelivery_.push_front(std::move(*message));  // not lost: the next loop shows it
      ws.close();
      return;
    }
  }
}

}  // namespace mervo
