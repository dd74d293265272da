/*
 * Builds what the tunnel tests run. Shell helpers wrap every command in timeout, and a Child polls
 * a Process's output on a background thread under a mutex. A Gateway drives the gateway script
 * through start and stop. A Directory waits out any other holder of its fixed port, and each Pad
 * gets its own configuration folder. Request helpers work over WsClient. TunnelChat composes these
 * in a fixed order: gateway, directory (which needs the gateway's key, endpoint and socket), pads,
 * command channels, sign-up and event channels. The first failing step records why and ends
 * construction. restart_gateway removes the directory before the gateway and brings both back in
 * that same order.
 */
#include "tests/tunnel/tunnel_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace mervo::testing::tunnel {

using namespace std::chrono_literals;

namespace {

// command -v exits 0 only when the shell finds the tool; all of its output is discarded.
bool have_tool(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes after each match, so matches never overlap: "aaaa" with needle "aa" counts
  // 2.
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Each line is split at its first '=', so "a=b=c" gives key "a" and value "b=c". Lines without
    // '=' are skipped, and a repeated key keeps its last value.
    if (auto equals = line.find('='); equals != std::string::npos)
      values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

}  // namespace

std::string missing_requirement() {
  if (::geteuid() != 0) return "needs root (network namespace, TUN device and veth pair for the gateway)";
  // The check stops at the first tool not found, so the message names only that one.
  for (const char* tool : {"wireguard-go", "wg", "ip", "python3", "timeout"}) {
    if (!have_tool(tool)) return std::string(tool) + " is missing (install wireguard-go wireguard-tools iproute2)";
  }
  return {};
}

std::string run_shell(const std::string& command, int* exit_code, int limit_seconds) {
  std::string output;
  // The command is prefixed with timeout and gets stderr merged into the pipe. For example, limit
  // 60 gives "timeout 60 <command> 2>&1". A command cut off by timeout reports timeout's own exit
  // status (124).
  const std::string bounded = "timeout " + std::to_string(limit_seconds) + " " + command + " 2>&1";
  FILE* pipe = ::popen(bounded.c_str(), "r");
  // When popen fails, the output is empty and *exit_code is left as the caller set it.
  if (!pipe) return output;
  char buffer[4096];
  // Reading continues until end of file, which comes once everything holding the pipe's write end
  // has closed it.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = ::pclose(pipe);
  // A shell ended by a signal reports -1 rather than a status.
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

// ---- Child ----

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env)
    : process_(program, args, env), pid_(process_.pid()) {
  // Every 20 ms the thread calls output() under the lock, so the child's output is picked up even
  // when no test asks for it.
  collector_ = std::thread([this] {
    while (!done_) {
      {
        std::lock_guard lock(mutex_);
        (void)process_.output();
      }
      std::this_thread::sleep_for(20ms);
    }
  });
}

Child::~Child() {
  // stop runs before done_ is set and the thread is joined, so the process has ended before its
  // collector does.
  stop(2s);
  done_ = true;
  collector_.join();
}

std::string Child::output() {
  // This is the collector's mutex, so the test thread and the collector never touch process_ at
  // the same time.
  std::lock_guard lock(mutex_);
  return process_.output();
}

bool Child::running() {
  std::lock_guard lock(mutex_);
  return process_.running();
}

void Child::stop(std::chrono::milliseconds limit) {
  // The lock is held across the whole wait, so output() and running() on other threads block for
  // up to limit plus 5 s.
  std::lock_guard lock(mutex_);
  if (!process_.running()) return;
  process_.kill(SIGTERM);
  // If SIGTERM has not ended the process within limit, SIGKILL follows with a further 5 s bound on
  // the wait.
  if (!process_.wait_for(limit)) {
    process_.kill(SIGKILL);
    (void)process_.wait_for(5s);
  }
}

// ---- Gateway ----

Gateway::Gateway(const std::string& name_prefix, int veth_octet) {
  const int tag = static_cast<int>(::getpid() % 100000);
  namespace_ = name_prefix + std::to_string(tag);
  // A /30 of 10.<veth_octet>.0.0/16 picked by the process id.
  veth_ = "10." + std::to_string(veth_octet) + "." + std::to_string(tag % 256) + "." +
          std::to_string(4 * ((tag / 256) % 64)) + "/30";
}

// stop does nothing when the gateway was never started.
Gateway::~Gateway() { (void)stop(); }

std::string Gateway::environment() const {
  // The trailing space lets the script invocation be appended directly after the environment
  // assignments.
  return "env MERVO_GW_NS=" + namespace_ + " MERVO_GW_STATE=" + state_.file("gateway") + " MERVO_GW_VETH=" + veth_ +
         " ";
}

bool Gateway::start(std::string* why) {
  int exit_code = -1;
  // Setting started_ before the script runs means a failed or half-finished start is still undone
  // by stop or the destructor.
  started_ = true;  // a half-made start is undone by stop()
  const std::string output = run_shell(environment() + "bash " MERVO_GATEWAY_SCRIPT " start", &exit_code, 60);
  // The script's key=value lines replace info_ on every start, so a restart refreshes the key,
  // socket and interface.
  info_ = key_values(output);
  // operator[] inserts empty entries for missing keys, so a run with exit 0 that prints no key or
  // socket still fails.
  if (exit_code != 0 || info_["gateway_pubkey"].empty() || info_["wg_socket"].empty()) {
    if (why) *why = "gateway start failed (" + std::to_string(exit_code) + "): " + output;
    return false;
  }
  return true;
}

bool Gateway::stop(std::string* why) {
  // Calling stop before start, or a second time, returns true without running the script.
  if (!started_) return true;
  int exit_code = -1;
  const std::string output = run_shell(environment() + "bash " MERVO_GATEWAY_SCRIPT " stop", &exit_code, 60);
  // started_ is cleared even when the stop script fails, so the destructor does not run it again.
  started_ = false;
  if (exit_code != 0 && why) *why = output;
  return exit_code == 0;
}

std::string Gateway::info(const std::string& key) const {
  // find is used instead of operator[], so lookups stay const and an absent key gives "".
  auto found = info_.find(key);
  return found == info_.end() ? std::string() : found->second;
}

std::string Gateway::dump() const { return run_shell("wg show " + info("interface") + " dump", nullptr, 10); }

std::string Gateway::exec(const std::string& command, int* exit_code, int limit_seconds) const {
  // The command runs inside the gateway's namespace and stays bounded by run_shell's timeout.
  return run_shell("ip netns exec " + namespace_ + " " + command, exit_code, limit_seconds);
}

// ---- Directory ----

Directory::Directory(const std::string& program, const std::string& db_path, const Gateway& gateway) {
  // Another test's directory may hold the port for a while (outside ctest's
  // lock); ours must not mistake it for itself, or the pads would register
  // elsewhere. Wait for the port, and try again if it was taken meanwhile.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  const std::string listening = std::string("listening on ") + kDirectoryListen;
  for (;;) {
    // A successful connection means something already listens on the port. Polling continues every
    // 500 ms until the port frees or the deadline 120 s after construction passes.
    while (wait_for_port("127.0.0.1", kDirectoryPort, 100ms)) {
      if (std::chrono::steady_clock::now() >= give_up) {
        failure_ = std::string(kDirectoryListen) + " stays taken by another process";
        return;
      }
      std::this_thread::sleep_for(500ms);
    }
    // The arguments come from the gateway's info, so the gateway must already be started. Each
    // retry replaces child_, stopping the previous Child.
    child_ = std::make_unique<Child>(
        program, std::vector<std::string>{"--listen", kDirectoryListen, "--db", db_path, "--pool", "100.64.0.0/10",
                                          "--gateway-pubkey", gateway.info("gateway_pubkey"), "--endpoint-host",
                                          gateway.info("endpoint_host"), "--wg-socket", gateway.info("wg_socket")});
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The wait is up to 20 s for the listening line and ends early if the child exits.
    while (child_->output().find(listening) == std::string::npos && child_->running() &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(50ms);
    ok_ = child_->output().find(listening) != std::string::npos && child_->running();
    if (ok_) return;
    // Only "Address already in use" (the port taken between the check and the bind) leads to
    // another try; any other failure ends construction.
    const bool taken = child_->output().find("Address already in use") != std::string::npos;
    if (!taken || std::chrono::steady_clock::now() >= give_up) {
      failure_ = "directory did not start: " + child_->output();
      return;
    }
  }
}

// ---- Pad ----

Pad::Pad(std::string name, const std::string& program) : name_(std::move(name)), program_(program) {
  // The port was free when asked, but it is not reserved until the pad binds it. The default file
  // is written with CRLF line ends under the folder that XDG_CONFIG_HOME points at.
  web_port_ = free_loopback_port();
  // A default file replaces the built-in defaults whole, so it names the directory too.
  write_text(dir_.path() + "/mervo-pad/mervo-pad.conf.default",
             "[mynode]\r\n"
             "AddressBookFolder    = nodes.ab\r\n"
             "WebClientHostAndPort = 127.0.0.1:" + std::to_string(web_port_) + "\r\n"
             "DnsUrl               = http://127.0.0.1:" + std::to_string(kDirectoryPort) + "/mervo-pad/\r\n");
}

Pad::~Pad() { stop(); }

bool Pad::start() {
  child_ = std::make_unique<Child>(program_, std::vector<std::string>{"-noui", "-debug"},
                                   std::map<std::string, std::string>{{"XDG_CONFIG_HOME", dir_.path()}});
  // Start counts as done only when the web port accepts within 30 s and the child is still
  // running.
  return wait_for_port("127.0.0.1", web_port_, 30s) && child_->running();
}

void Pad::stop() {
  // A pad that was never started has no child, so stop does nothing.
  if (child_) child_->stop(2s);
}

// Before start there is no child, so the log is "".
std::string Pad::log() { return child_ ? child_->output() : std::string(); }

std::size_t Pad::count_in_log(const std::string& text) { return count_of(log(), text); }

bool Pad::wait_log(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The log is checked before the deadline, so even a zero limit gets one check.
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::unique_ptr<WsClient> Pad::open(const std::string& path) {
  auto ws = std::make_unique<WsClient>();
  // A failed connection gives nullptr.
  if (!ws->connect("127.0.0.1", web_port_, path)) return nullptr;
  return ws;
}

std::unique_ptr<WsClient> Pad::open_events() {
  // The line count is taken before opening, and the wait is for it to grow, so a line left by an
  // earlier channel is not mistaken for this one.
  const std::size_t before = count_in_log("events running:");
  auto events = open("/events");
  if (!events) return nullptr;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (count_in_log("events running:") == before) {
    if (std::chrono::steady_clock::now() >= end) return nullptr;
    std::this_thread::sleep_for(20ms);
  }
  return events;
}

// ---- requests ----

std::optional<PageReply> call(WsClient& ws, std::uint16_t request, const std::string& data,
                              std::chrono::milliseconds limit) {
  // A failed send and a read timeout both give nullopt; otherwise the result is whatever
  // parse_reply makes of the frame.
  if (!ws.send(page_request(request, data))) return std::nullopt;
  auto frame = ws.read(limit);
  if (!frame) return std::nullopt;
  return parse_reply(frame->payload, frame->binary);
}

std::string sign_up(Pad& pad, WsClient& api, const std::string& alias, const std::string& password) {
  auto init = call(api, code::INIT);
  // Sign-up goes on only when INIT is answered with ACK_INIT_NEW (1002); any other reply, or none,
  // gives "".
  if (!init || init->msgtype != code::ACK_INIT_NEW) return {};
  // The port is where the pad listens for peers inside the tunnel.
  auto created = call(api, code::NEWCONFIG,
                      page_record({{"alias", alias}, {"key", password}, {"vpn_ip", "1.1.1.1"}, {"vpn_port", "2000"}}),
                      60s);
  if (!created || created->msgtype != code::NEWCONFIG) return {};
  // When the reply has no data bytes, the address becomes "" and sign_up reports failure.
  pad.address = data_bytes(created->data).value_or("");
  return pad.address;
}

std::optional<std::uint16_t> send_chat(WsClient& api, const std::string& to, const std::string& text) {
  // The pad answers within its own limits (5 s to connect, 10 s for the answer, one retry with a new key).
  auto reply = call(api, code::MSG, page_record({{"padaddress", to}, {"text", text}}), 60s);
  // nullopt means only that no reply came; an answer such as OFFLINE (667) is returned as its
  // code.
  if (!reply) return std::nullopt;
  return reply->msgtype;
}

std::optional<ReceivedMessage> read_event(WsClient& events, std::chrono::milliseconds limit) {
  auto frame = events.read(limit);
  if (!frame) return std::nullopt;
  auto event = parse_reply(frame->payload);
  // Exactly one frame is consumed. A frame that is not a MSG, or whose data is not a JSON object
  // with string padaddress and text, gives nullopt and is lost.
  if (!event || event->msgtype != code::MSG) return std::nullopt;
  auto inner = data_bytes(event->data);
  if (!inner) return std::nullopt;
  boost::system::error_code ec;
  auto value = boost::json::parse(*inner, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto& object = value.as_object();
  auto* address = object.if_contains("padaddress");
  auto* text = object.if_contains("text");
  if (!address || !text || !address->is_string() || !text->is_string()) return std::nullopt;
  return ReceivedMessage{std::string(address->as_string()), std::string(text->as_string())};
}

std::optional<ReceivedMessage> read_event_with_text(WsClient& events, const std::string& text,
                                                    std::chrono::milliseconds limit,
                                                    std::vector<std::string>* skipped) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The remaining time is recomputed on each pass, so the whole search stays within limit. For
    // example, with limit 30 s and a skipped event at 12 s, the next read gets about 18 s.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto event = read_event(events, left);
    // A timeout or a frame that is not a chat message ends the search, even when time remains.
    if (!event) return std::nullopt;
    if (event->text == text) return event;
    if (skipped) skipped->push_back(event->text);
  }
}

long resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // For a line such as "VmRSS:     1234 kB", strtol skips the spaces after the 6-character label
    // and stops at " kB", giving 1234. A missing file or line gives 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // Binding to port 0 lets the kernel choose a port, which getsockname then reads back. Any
  // failure leaves 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// ---- TunnelChat ----

TunnelChat::TunnelChat(const std::string& name_prefix, int veth_octet, const std::string& pad_program,
                       const std::string& directory_program_path)
    : gateway(name_prefix, veth_octet), directory_program(directory_program_path), a("A", pad_program),
      b("B", pad_program) {
  std::string why;
  // Short-circuiting means the directory starts only after the gateway did, and each step writes
  // its own reason to why.
  if (!gateway.start(&why) || !start_directory(&why)) {
    failure_ = why;
    return;
  }
  // If A fails to start, B is not started.
  if (!a.start() || !b.start()) {
    failure_ = "a pad did not start:\n" + a.log() + "\n" + b.log();
    return;
  }
  a_api = a.open("/wsapi");
  b_api = b.open("/wsapi");
  if (!a_api || !b_api) {
    failure_ = "the command channel did not open";
    return;
  }
  // B signs up only after A succeeded.
  if (sign_up(a, *a_api, "alice", "alice-tunnel-1").empty() || sign_up(b, *b_api, "bob", "bob-tunnel-2").empty()) {
    failure_ = "sign-up failed:\n" + a.log() + "\n" + b.log() + "\n" + directory->output();
    return;
  }
  a_events = a.open_events();
  b_events = b.open_events();
  if (!a_events || !b_events) failure_ = "the event channel did not open";
}

bool TunnelChat::start_directory(std::string* why) {
  // The old directory is destroyed first, so its child stops and frees the port before the new one
  // waits for it.
  directory.reset();
  directory = std::make_unique<Directory>(directory_program, dir.file("pads.db"), gateway);
  if (!directory->ok()) {
    if (why) *why = directory->failure();
    return false;
  }
  return true;
}

bool TunnelChat::restart_gateway(std::string* why) {
  // The directory is stopped before the gateway, and restarted only after the new gateway has
  // written fresh info for its arguments.
  if (directory) directory->stop();
  directory.reset();
  if (!gateway.stop(why)) return false;
  return gateway.start(why) && start_directory(why);
}

}  // namespace mervo::testing::tunnel
