// Real processes on loopback for the messaging tests: the directory service on
// 127.0.0.1:8020 with a loopback address pool, and pads started with
// -no-vpn -noui -debug, each with a configuration folder of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/messaging/page_codec.h"
#include "tests/messaging/ws_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace mervo::testing {

inline constexpr const char* kDirectoryHost = "127.0.0.1";
inline constexpr int kDirectoryPort = 8020;
inline constexpr const char* kDirectoryUrl = "http://127.0.0.1:8020/mervo-pad/";

// Codes of the local API, as the page knows them.
namespace code {
inline constexpr std::uint16_t MSG = 66, MSG_ACK = 67, ERROR = 255, OFFLINE = 667, INIT = 1000, ACK_INIT = 1001,
                               ACK_INIT_NEW = 1002, UNLOCK = 1011, NEWCONFIG = 1012, CHECK_VPN = 1020, DIE = 1300,
                               KILL = 1301, END = 1313, ABREQUEST = 2000, ABREPLY = 2001, ABSEARCH = 2002,
                               ABSEARCHREPLY = 2003, ABSAVE = 2010, ABSAVEREPLY = 2011, ABDELETE = 2020,
                               ABDELETEREPLY = 2021, QUIT = 65535;
}

// A child process whose output is collected on a thread of its own, so a
// chatty pad never blocks on a full pipe.
class CollectedProcess {
 public:
  CollectedProcess(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env);
  ~CollectedProcess();
  std::string output();
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit);
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  bool running();
  void kill();
  void write_stdin(const std::string& text);
  void close_stdin();

 private:
  std::mutex mutex_;
  Process process_;
  std::atomic<bool> stop_{false};
  std::thread collector_;
};

class Directory {
 public:
  Directory();  // starts it and waits for its port; check ok()
  bool ok() const { return ok_; }
  std::string output() { return process_->output(); }

 private:
  TempDir dir_;
  std::unique_ptr<CollectedProcess> process_;
  bool ok_ = false;
};

class Pad {
 public:
  // `web_host` is the loopback address of its page; the port is fixed at 18080.
  explicit Pad(std::string web_host);
  ~Pad();

  const std::string& web_host() const { return web_host_; }
  static constexpr int kWebPort = 18080;
  std::string folder() const { return dir_.path() + "/mervo-pad"; }
  std::string config_path() const { return folder() + "/mervo-pad.conf"; }
  std::string xdg() const { return dir_.path(); }

  // Starts mervo-pad -no-vpn -noui -debug (plus `extra`) and waits for its page.
  bool start(const std::vector<std::string>& extra = {}, const std::string& stdin_text = {});
  // Starts without waiting for the page (for -newpad runs).
  void launch(const std::vector<std::string>& args, const std::string& stdin_text = {});
  void kill();
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  std::string log();
  bool wait_log(const std::string& text, std::chrono::milliseconds limit);
  std::size_t count_in_log(const std::string& text);
  // Points the created configuration file's local address back at this pad's own.
  void use_own_web_address();

  std::unique_ptr<WsClient> open(const std::string& path, const std::optional<std::string>& origin = std::nullopt);

  std::string address;  // the pad address, once created
  bool debug = true;     // start with -debug

 private:
  TempDir dir_;
  std::string web_host_;
  std::unique_ptr<CollectedProcess> process_;
  std::string earlier_logs_;
};

// Sends one request and reads its reply (bounded).
std::optional<PageReply> call(WsClient& ws, std::uint16_t code, const std::string& data = "", bool binary = false,
                              std::chrono::milliseconds limit = std::chrono::seconds(30));

// The page's sign-up form and log-in records.
std::string sign_up_record(const std::string& alias, const std::string& password);
std::string log_in_record(const std::string& alias, const std::string& password);
std::string message_record(const std::string& address, const std::string& text);
std::string contact_record(const std::string& alias, const std::string& address);

// INIT then SIGN_UP; gives the new address ("" on failure).
std::string sign_up(Pad& pad, WsClient& api, const std::string& alias, const std::string& password);
// INIT then LOG_IN; gives the reply to the log-in.
std::optional<PageReply> log_in(WsClient& api, const std::string& alias, const std::string& password);

// The decoded event of one frame from "/events": {"padaddress", "text"}.
struct ReceivedMessage {
  std::string padaddress;
  std::string text;
  std::int64_t timestamp = 0;
};
std::optional<ReceivedMessage> read_event(WsClient& events, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The directory and two signed-up pads, A ("alice") and B ("bob"), each with
// its command socket open and both online (listening for peers).
struct TwoPads {
  explicit TwoPads(bool debug = true);
  bool ready() const { return ready_; }
  // Opens the event channel of a pad and waits until its loop runs.
  static std::unique_ptr<WsClient> open_events(Pad& pad);

  Directory directory;
  Pad a{"127.0.21.1"};
  Pad b{"127.0.21.2"};
  std::unique_ptr<WsClient> a_api, b_api;
  static constexpr const char* kPasswordA = "alice-pass-1";
  static constexpr const char* kPasswordB = "bob-pass-2";

 private:
  bool ready_ = false;
};

}  // namespace mervo::testing
