/*
 * Turns pad records into WireGuard configuration text, with keys converted from Base64 to hex, and
 * sends it to the gateway daemon over a Unix stream socket, then reads its "errno=N" answer. apply
 * opens one non-blocking connection per text. Connecting, writing and reading all share one
 * deadline taken when apply starts. add_peers sends the pads in batches, each through its own
 * apply, and stops at the first failure, so earlier batches stay applied.
 */
#include "directory/gateway_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/codec.h"

namespace mervo::directory {

namespace {

// 600 pads, for example, go out as batches of 256, 256 and 88.
constexpr std::size_t kPeersPerBatch = 256;
constexpr std::size_t kMaxAnswerBytes = 4096;

// `which` only names the key in the error text.
Result<std::string> key_as_hex(std::string_view base64_key, std::string_view which) {
  auto key = base64_decode(base64_key);
  if (!key || key->size() != 32) return Error("stored " + std::string(which) + " is not a 32-byte Base64 key");
  return hex_encode(*key);
}

// Closes the descriptor when it leaves scope, so every early return in apply releases it. Copying
// is deleted so it is closed once.
class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

using Clock = std::chrono::steady_clock;

// The clamp keeps poll's timeout a non-negative int. A deadline already passed gives 0, so poll
// only checks readiness once.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  // After EINTR the loop polls again with the remaining time worked out afresh, so signals do not
  // stretch the deadline.
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Reads errno when called, so it must come straight after the failing system call.
Error socket_error(const std::string& path, std::string_view what) {
  return Error("gateway control socket " + path + ": " + std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

Result<std::string> add_peers_text(std::span<const PadRecord> pads) {
  std::string text = "set=1\n";
  for (const auto& pad : pads) {
    auto public_key = key_as_hex(pad.wg_pub_key, "public key");
    if (!public_key.ok()) return public_key.error();
    auto preshared_key = key_as_hex(pad.wg_shared_key, "pre-shared key");
    if (!preshared_key.ok()) return preshared_key.error();
    text += "public_key=" + *public_key + "\n";
    text += "preshared_key=" + *preshared_key + "\n";
    // The pad's /32 replaces whatever allowed IPs the daemon held for that key, rather than being
    // added to them.
    text += "replace_allowed_ips=true\n";
    text += "allowed_ip=" + ipv4_text(pad.vpnip) + "/32\n";
  }
  // The empty line ends the request for the daemon.
  text += "\n";
  return text;
}

Result<std::string> remove_peer_text(const PadRecord& pad) {
  auto public_key = key_as_hex(pad.wg_pub_key, "public key");
  if (!public_key.ok()) return public_key.error();
  return "set=1\npublic_key=" + *public_key + "\nremove=true\n\n";
}

bool answer_complete(std::string_view answer) {
  return answer.size() >= 2 && answer.substr(answer.size() - 2) == "\n\n";
}

// "errno=0\n\n" gives 0. "errno=\n\n", "errno=1x\n\n" or text without the closing empty line give
// an error.
Result<int> parse_errno_answer(std::string_view answer) {
  constexpr std::string_view prefix = "errno=";
  if (!answer_complete(answer) || !answer.starts_with(prefix)) return Error("unexpected answer from gateway daemon");
  std::string_view number = answer.substr(prefix.size(), answer.size() - prefix.size() - 2);
  int value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size() || number.empty()) {
    return Error("unexpected answer from gateway daemon");
  }
  return value;
}

Status WgControlSocket::apply(std::string_view text) {
  const auto deadline = Clock::now() + timeout_;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room in sun_path for the terminating NUL that the zeroed struct supplies,
  // hence >=.
  if (socket_path_.empty() || socket_path_.size() >= sizeof(address.sun_path)) {
    return Error("gateway control socket path is empty or too long: " + socket_path_);
  }
  std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());

  SocketFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return socket_error(socket_path_, "socket");
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // A non-blocking connect may report EINPROGRESS or EAGAIN; the code then waits until the
    // socket is writable.
    if (errno != EINPROGRESS && errno != EAGAIN) return socket_error(socket_path_, "connect");
    if (!wait_for(fd.get(), POLLOUT, deadline)) return Error("gateway control socket " + socket_path_ + ": connect timed out");
  }

  for (std::size_t sent = 0; sent < text.size();) {
    if (!wait_for(fd.get(), POLLOUT, deadline)) return Error("gateway control socket " + socket_path_ + ": write timed out");
    // MSG_NOSIGNAL turns a closed peer into a write error instead of a SIGPIPE.
    ssize_t n = ::send(fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return socket_error(socket_path_, "write");
    sent += static_cast<std::size_t>(n);
  }

  std::string answer;
  char buffer[512];
  while (!answer_complete(answer)) {
    // The size is checked before each read, so an answer can pass 4096 bytes by up to one 512-byte
    // read before it is refused.
    if (answer.size() > kMaxAnswerBytes) return Error("gateway control socket " + socket_path_ + ": answer too long");
    if (!wait_for(fd.get(), POLLIN, deadline)) return Error("gateway control socket " + socket_path_ + ": no answer in time");
    ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return socket_error(socket_path_, "read");
    // On end of stream the loop stops, and an incomplete answer then fails in parse_errno_answer.
    if (n == 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  auto code = parse_errno_answer(answer);
  if (!code.ok()) return code.error();
  if (*code != 0) return Error("gateway daemon refused the configuration: errno=" + std::to_string(*code));
  return {};
}

Status WgControlSocket::add_peers(std::span<const PadRecord> pads) {
  for (std::size_t start = 0; start < pads.size(); start += kPeersPerBatch) {
    auto text = add_peers_text(pads.subspan(start, std::min(kPeersPerBatch, pads.size() - start)));
    if (!text.ok()) return text.error();
    if (auto status = apply(*text); !status) return status;
  }
  return {};
}

Status WgControlSocket::remove_peer(const PadRecord& pad) {
  auto text = remove_peer_text(pad);
  if (!text.ok()) return text.error();
  return apply(*text);
}

}  // namespace mervo::directory
