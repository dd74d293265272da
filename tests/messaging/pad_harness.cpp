/*
 * Starts and drives real processes for the messaging tests and talks to them the way the page
 * does. CollectedProcess wraps a Process with a background thread that keeps calling its output()
 * under a mutex; every other member takes the same mutex, so polling and process control never
 * overlap. Directory and Pad each own a CollectedProcess and a temporary folder, and Pad writes a
 * default configuration before it launches and keeps the logs of earlier runs across relaunches.
 * The free functions build page records, send one request and read one reply, and chain INIT with
 * sign-up or log-in; TwoPads strings these together.
 */
#include "tests/messaging/pad_harness.h"

#include <boost/json.hpp>
#include <fstream>
#include <regex>

namespace mervo::testing {

using namespace std::chrono_literals;

namespace {

// Counts non-overlapping hits, because each search resumes past the whole needle: "aa" in "aaaa"
// counts 2, not 3.
std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

// ---- CollectedProcess ----

CollectedProcess::CollectedProcess(const std::string& program, const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env)
    : process_(program, args, env) {
  // Polls every 20 ms until the destructor sets stop_. The returned text is dropped; the call is
  // made only for its effect on the Process.
  collector_ = std::thread([this] {
    while (!stop_) {
      {
        std::lock_guard lock(mutex_);
        (void)process_.output();
      }
      std::this_thread::sleep_for(20ms);
    }
  });
}

// Setting stop_ before join lets the thread leave within one 20 ms sleep. The child is not killed
// here; Pad's destructor does that first.
CollectedProcess::~CollectedProcess() {
  stop_ = true;
  collector_.join();
}

std::string CollectedProcess::output() {
  std::lock_guard lock(mutex_);
  return process_.output();
}

// The text is checked before the deadline, so a zero limit still looks once.
bool CollectedProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Polls with a zero wait instead of one blocking wait, so the mutex is released between polls and
// the collector thread is not stalled for the whole limit.
std::optional<int> CollectedProcess::wait_for(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (auto code = process_.wait_for(0ms)) return code;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool CollectedProcess::running() {
  std::lock_guard lock(mutex_);
  return process_.running();
}

// Sends signal 9 and waits up to 5 s for the exit while holding the lock.
void CollectedProcess::kill() {
  std::lock_guard lock(mutex_);
  process_.kill(9);
  (void)process_.wait_for(5s);
}

void CollectedProcess::write_stdin(const std::string& text) {
  std::lock_guard lock(mutex_);
  process_.write_stdin(text);
}

void CollectedProcess::close_stdin() {
  std::lock_guard lock(mutex_);
  process_.close_stdin();
}

// ---- Directory ----

Directory::Directory() {
  // Port 8020 is fixed in the pads; another test run on this machine may hold it
  // for a while. Ours serves only once it says so itself.
  const auto end = std::chrono::steady_clock::now() + 180s;
  // Each attempt gets a fresh process. ok_ becomes true only when the banner appears; if 180 s
  // pass first, ok_ stays false and process_ holds the last, killed attempt.
  while (std::chrono::steady_clock::now() < end) {
    process_ = std::make_unique<CollectedProcess>(
        MERVO_DIRECTORY_BINARY,
        std::vector<std::string>{"--listen", std::string(kDirectoryHost) + ":" + std::to_string(kDirectoryPort), "--pool",
                                 "127.0.20.0/24", "--db", dir_.file("directory.db")},
        std::map<std::string, std::string>{});
    // Leaves early when the child exits, for example because the port is still taken, so the next
    // attempt starts without waiting out the deadline.
    while (process_->running() && std::chrono::steady_clock::now() < end) {
      if (process_->output().find("mervo-directory listening on") != std::string::npos) {
        ok_ = true;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    // Killed before the next attempt so two directories never run at once; the 500 ms pause spaces
    // out the retries.
    process_->kill();
    std::this_thread::sleep_for(500ms);
  }
}

// ---- Pad ----

Pad::Pad(std::string web_host) : web_host_(std::move(web_host)) {
  // The lines end in CRLF, which the [^\r\n]* pattern in use_own_web_address relies on. The page
  // address is this pad's own host on kWebPort, and the DNS entry is the directory's URL.
  write_text(folder() + "/mervo-pad.conf.default",
             "[mynode]\r\n"
             "AddressBookFolder    = nodes.ab\r\n"
             "WebClientHostAndPort = " + web_host_ + ":" + std::to_string(kWebPort) + "\r\n"
             "DnsUrl               = " + kDirectoryUrl + "\r\n");
}

// Destroying process_ afterwards joins its collector thread.
Pad::~Pad() { kill(); }

// Output from the previous run moves into earlier_logs_ before reset() joins the old collector, so
// log() spans every run. XDG_CONFIG_HOME points at this pad's temporary folder, the folder that
// folder() names.
void Pad::launch(const std::vector<std::string>& args, const std::string& stdin_text) {
  if (process_) {
    earlier_logs_ += process_->output();
    process_.reset();
  }
  process_ = std::make_unique<CollectedProcess>(MERVO_PAD_BINARY, args,
                                                std::map<std::string, std::string>{{"XDG_CONFIG_HOME", dir_.path()}});
  // stdin is left open after writing.
  if (!stdin_text.empty()) process_->write_stdin(stdin_text);
}

bool Pad::start(const std::vector<std::string>& extra, const std::string& stdin_text) {
  // Succeeds only if the page port accepts within 30 s and the process is still running
  // afterwards.
  std::vector<std::string> args{"-no-vpn", "-noui"};
  if (debug) args.push_back("-debug");
  args.insert(args.end(), extra.begin(), extra.end());
  launch(args, stdin_text);
  return wait_for_port(web_host_, kWebPort, 30s) && process_->running();
}

void Pad::kill() {
  if (process_) process_->kill();
}

// Requires an earlier launch or start, because process_ is dereferenced.
std::optional<int> Pad::wait_exit(std::chrono::milliseconds limit) { return process_->wait_for(limit); }
bool Pad::running() { return process_ && process_->running(); }
std::string Pad::log() { return earlier_logs_ + (process_ ? process_->output() : std::string()); }

// Searches every run's log, so text from an earlier run satisfies it at once.
bool Pad::wait_log(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::size_t Pad::count_in_log(const std::string& text) { return count_of(log(), text); }

void Pad::use_own_web_address() {
  std::string text = read_text(config_path());
  // Replaces the value of each matching line with this pad's host and port. The pattern needs
  // exactly one space on each side of "="; with no match the file is rewritten unchanged.
  text = std::regex_replace(text, std::regex("WebClientHostAndPort = [^\r\n]*"),
                            "WebClientHostAndPort = " + web_host_ + ":" + std::to_string(kWebPort));
  // Binary mode keeps the CRLF endings as they were read.
  std::ofstream(config_path(), std::ios::binary | std::ios::trunc) << text;
}

std::unique_ptr<WsClient> Pad::open(const std::string& path, const std::optional<std::string>& origin) {
  auto ws = std::make_unique<WsClient>();
  // nullptr when the connection or handshake fails; an Origin header is sent only when origin is
  // given.
  if (!ws->connect(web_host_, kWebPort, path, origin)) return nullptr;
  return ws;
}

// ---- requests ----

std::optional<PageReply> call(WsClient& ws, std::uint16_t request, const std::string& data, bool binary,
                              std::chrono::milliseconds limit) {
  // Takes the first frame that arrives as the reply and parses it with that frame's binary flag;
  // nullopt on a failed send or on no frame within the limit.
  if (!ws.send(page_request(request, data), binary)) return std::nullopt;
  auto frame = ws.read(limit);
  if (!frame) return std::nullopt;
  return parse_reply(frame->payload, frame->binary);
}

std::string sign_up_record(const std::string& alias, const std::string& password) {
  // The password travels under "key", with a fixed VPN address and port.
  return page_record({{"alias", alias}, {"key", password}, {"vpn_ip", "1.1.1.1"}, {"vpn_port", "2000"}});
}

std::string log_in_record(const std::string& alias, const std::string& password) {
  return page_record({{"alias", alias}, {"password", password}});
}

std::string message_record(const std::string& address, const std::string& text) {
  return page_record({{"padaddress", address}, {"text", text}});
}

std::string contact_record(const std::string& alias, const std::string& address) {
  return page_record({{"alias", alias}, {"padaddress", address}});
}

// ACK_INIT_NEW is required, meaning the pad has no configuration yet. The NEWCONFIG reply carries
// the address in Base64; data that is not Base64 leaves pad.address empty, the same as a failure.
std::string sign_up(Pad& pad, WsClient& api, const std::string& alias, const std::string& password) {
  auto init = call(api, code::INIT);
  if (!init || init->msgtype != code::ACK_INIT_NEW) return {};
  auto created = call(api, code::NEWCONFIG, sign_up_record(alias, password));
  if (!created || created->msgtype != code::NEWCONFIG) return {};
  pad.address = data_bytes(created->data).value_or("");
  return pad.address;
}

// ACK_INIT is required, meaning a configuration exists. The UNLOCK reply is returned whatever its
// type, so callers tell ERROR from UNLOCK themselves.
std::optional<PageReply> log_in(WsClient& api, const std::string& alias, const std::string& password) {
  auto init = call(api, code::INIT);
  if (!init || init->msgtype != code::ACK_INIT) return std::nullopt;
  return call(api, code::UNLOCK, log_in_record(alias, password));
}

// Accepts only MSG events whose data is Base64 of a JSON object with string padaddress and text.
// Any other frame is still consumed and gives nullopt.
std::optional<ReceivedMessage> read_event(WsClient& events, std::chrono::milliseconds limit) {
  auto frame = events.read(limit);
  if (!frame) return std::nullopt;
  auto event = parse_reply(frame->payload);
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
  return ReceivedMessage{std::string(address->as_string()), std::string(text->as_string()), event->timestamp};
}

// ---- TwoPads ----

TwoPads::TwoPads(bool debug) {
  a.debug = b.debug = debug;
  // Members are built in declaration order, so the directory is up before either pad starts. Each
  // step stops at the first failure, leaving ready_ false.
  if (!directory.ok() || !a.start() || !b.start()) return;
  a_api = a.open("/wsapi");
  b_api = b.open("/wsapi");
  if (!a_api || !b_api) return;
  if (sign_up(a, *a_api, "alice", kPasswordA).empty() || sign_up(b, *b_api, "bob", kPasswordB).empty()) return;
  ready_ = true;
}

std::unique_ptr<WsClient> TwoPads::open_events(Pad& pad) {
  // The count is taken before opening, so only a new "events running:" line counts: with before =
  // 1, the wait ends at 2.
  std::size_t before = pad.count_in_log("events running:");
  auto events = pad.open("/events");
  if (!events || !pad.debug) return events;  // without debug lines there is nothing to wait for
  auto end = std::chrono::steady_clock::now() + 10s;
  while (pad.count_in_log("events running:") == before) {
    if (std::chrono::steady_clock::now() >= end) return nullptr;
    std::this_thread::sleep_for(20ms);
  }
  return events;
}

}  // namespace mervo::testing
