// Two pads chatting through the real WireGuard gateway: gateway/gateway.sh in
// a network namespace of this process's own (name and veth /30 derived from
// the process id), the directory on 127.0.0.1:8020 provisioning the gateway,
// and pads started without -no-vpn, each with its own configuration folder
// and local web port. Everything is stopped and removed by the destructors;
// every wait is bounded.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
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

namespace mervo::testing::tunnel {

inline constexpr int kDirectoryPort = 8020;
inline constexpr const char* kDirectoryListen = "127.0.0.1:8020";

// Codes of the local API that these tests use.
namespace code {
inline constexpr std::uint16_t MSG = 66, MSG_ACK = 67, OFFLINE = 667, INIT = 1000, ACK_INIT_NEW = 1002,
                               NEWCONFIG = 1012;
}

// Why this machine cannot run the tunnel tests, or "" when it can.
std::string missing_requirement();

// Runs a shell command, bounded by `limit_seconds`; its standard output and error.
std::string run_shell(const std::string& command, int* exit_code = nullptr, int limit_seconds = 90);

// A child process whose output is collected on a thread of its own.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  std::string output();
  bool running();
  // SIGTERM, then SIGKILL when it has not ended within `limit`.
  void stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mutex_;
  Process process_;
  int pid_;
  std::atomic<bool> done_{false};
  std::thread collector_;
};

// gateway/gateway.sh with a namespace, state folder and veth network of its
// own. `veth_octet` picks the second octet of the veth /30 (10.<octet>.x.y/30).
class Gateway {
 public:
  Gateway(const std::string& name_prefix, int veth_octet);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Starts it; on failure the script's output goes to `*why`.
  bool start(std::string* why);
  bool stop(std::string* why = nullptr);
  // gateway_pubkey, endpoint_host, endpoint_port, wg_socket, namespace, interface.
  std::string info(const std::string& key) const;
  const std::string& namespace_name() const { return namespace_; }
  const std::string& veth() const { return veth_; }
  // `wg show <interface> dump`, one line per peer after the interface's own.
  std::string dump() const;
  // Runs `command` inside the gateway's namespace.
  std::string exec(const std::string& command, int* exit_code = nullptr, int limit_seconds = 90) const;

 private:
  std::string environment() const;

  TempDir state_;
  std::string namespace_;
  std::string veth_;
  std::map<std::string, std::string> info_;
  bool started_ = false;
};

// mervo-directory on 127.0.0.1:8020 with the tunnel pool, provisioning `gateway`.
class Directory {
 public:
  Directory(const std::string& program, const std::string& db_path, const Gateway& gateway);
  bool ok() const { return ok_; }
  const std::string& failure() const { return failure_; }
  std::string output() { return child_ ? child_->output() : std::string(); }
  void stop() {
    if (child_) child_->stop();
  }

 private:
  std::unique_ptr<Child> child_;
  bool ok_ = false;
  std::string failure_;
};

// A pad with its own configuration folder and local web port, run with the tunnel.
class Pad {
 public:
  Pad(std::string name, const std::string& program);
  ~Pad();
  bool start();  // mervo-pad -noui -debug; waits for its web port
  void stop();
  int pid() const { return child_ ? child_->pid() : -1; }
  int web_port() const { return web_port_; }
  std::string log();
  std::size_t count_in_log(const std::string& text);
  bool wait_log(const std::string& text, std::chrono::milliseconds limit);
  const std::string& name() const { return name_; }

  // Opens "/wsapi" or "/events" of this pad.
  std::unique_ptr<WsClient> open(const std::string& path);
  // Opens the event channel and waits until its loop runs.
  std::unique_ptr<WsClient> open_events();

  std::string address;  // the pad address, once signed up

 private:
  std::string name_;
  std::string program_;
  TempDir dir_;
  int web_port_ = 0;
  std::unique_ptr<Child> child_;
};

// One request and its reply (bounded).
std::optional<PageReply> call(WsClient& ws, std::uint16_t request, const std::string& data = "",
                              std::chrono::milliseconds limit = std::chrono::seconds(30));
// INIT (1002 expected) then SIGN_UP (1012 expected); the new address, or "".
std::string sign_up(Pad& pad, WsClient& api, const std::string& alias, const std::string& password);
// Request 66; the reply's code, or nullopt when no reply came.
std::optional<std::uint16_t> send_chat(WsClient& api, const std::string& to, const std::string& text);

struct ReceivedMessage {
  std::string padaddress;
  std::string text;
};
// The next chat message pushed on an event channel, or nullopt.
std::optional<ReceivedMessage> read_event(WsClient& events, std::chrono::milliseconds limit = std::chrono::seconds(30));
// Reads events until one with `text` arrives; the ones before it go to `skipped`.
std::optional<ReceivedMessage> read_event_with_text(WsClient& events, const std::string& text,
                                                    std::chrono::milliseconds limit,
                                                    std::vector<std::string>* skipped = nullptr);

// VmRSS of a process in KiB, from /proc/<pid>/status (0 when unknown).
long resident_kib(int pid);

// A free TCP port on 127.0.0.1 at the moment of asking.
int free_loopback_port();

// The gateway, the directory and two signed-up pads A and B, both listening
// through the tunnel; the event channels of both are open.
struct TunnelChat {
  TunnelChat(const std::string& name_prefix, int veth_octet, const std::string& pad_program,
             const std::string& directory_program);
  // "" when everything is up, else what failed (with logs).
  const std::string& failure() const { return failure_; }
  // Restarts the gateway (same key) and the directory, which provisions the pads again.
  bool restart_gateway(std::string* why);

  TempDir dir;
  Gateway gateway;
  std::string directory_program;
  std::unique_ptr<Directory> directory;
  Pad a, b;
  std::unique_ptr<WsClient> a_api, b_api, a_events, b_events;

 private:
  bool start_directory(std::string* why);
  std::string failure_;
};

}  // namespace mervo::testing::tunnel
