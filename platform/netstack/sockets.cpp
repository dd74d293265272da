// TCP connections and listeners on the stack's socket API.
//
// Every socket is non-blocking and every wait is an lwip_poll of at most
// kPollSlice, so a deadline set from another thread, or a close() from another
// thread, is noticed promptly. The stack cannot close a socket while another
// thread is blocked on it, so close() only marks the socket and the last
// operation still running on it does the real close.
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/netstack/lwip_includes.h"
#include "platform/netstack/sockets.h"

namespace mervo::netstack {

// One shared instance, so is_timeout can recognise it by identity as well as by text.
const Error& timeout_error() {
  static const Error error("i/o timeout");
  return error;
}

bool is_timeout(const Error& error) {
  const std::string& text = error.text();
  const std::string& suffix = timeout_error().text();
  return error.same(timeout_error()) ||
         (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0);
}

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound on every poll, so a changed deadline or a close from another thread is seen within
// 100 ms.
constexpr auto kPollSlice = std::chrono::milliseconds(100);

const Error& closed_error() {
  static const Error error("use of closed network connection");
  return error;
}

// Lower-cases only the first letter, so the text reads naturally after a "prefix: " in the
// messages built here.
std::string errno_text(int code) {
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

sockaddr_in to_sockaddr(const Ipv4Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = lwip_htons(endpoint.port);
  address.sin_addr.s_addr = lwip_htonl(endpoint.address);
  return address;
}

Ipv4Endpoint from_sockaddr(const sockaddr_in& address) {
  return Ipv4Endpoint{lwip_ntohl(address.sin_addr.s_addr), lwip_ntohs(address.sin_port)};
}

// Gives an empty string when the peer cannot be read; the messages then read "read tcp : ...".
std::string peer_text(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (lwip_getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  return endpoint_text(from_sockaddr(address));
}

std::string local_text(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (lwip_getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  return endpoint_text(from_sockaddr(address));
}

Status make_nonblocking(int fd) {
  if (lwip_fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return Error("set non-blocking: " + errno_text(errno));
  return Status();
}

void set_no_delay(int fd) {
  // Requests and answers are small and written in pieces: do not hold them back.
  int on = 1;
  lwip_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// An empty device name leaves the socket unbound to any interface. The copy stops one byte short
// of ifr_name, and the value-initialised request keeps the final zero.
Status bind_to_device(int fd, const std::string& device) {
  if (device.empty()) return Status();
  ifreq request{};
  std::strncpy(request.ifr_name, device.c_str(), sizeof request.ifr_name - 1);
  if (lwip_setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, &request, sizeof request) != 0) {
    return Error("bind to interface " + device + ": " + errno_text(errno));
  }
  return Status();
}

// Milliseconds to wait in one poll: at most one slice, never past the deadline.
int slice_ms(std::optional<Clock::time_point> deadline) {
  // Example: with 250 ms left the wait is 100, with 40 ms left it is 40, and with the deadline
  // already past it is 0. Rounding up means 0.3 ms left still waits 1 ms rather than spinning at
  // 0.
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    wait = std::clamp(left, std::chrono::milliseconds(0), wait);
  }
  return static_cast<int>(wait.count());
}

// One lwIP socket number with deferred close (see the file comment).
class SocketHandle {
 public:
  // Owns the socket number; the destructor marks it closed, which closes it only if no operation
  // still holds it.
  explicit SocketHandle(int fd) : fd_(fd) {}
  ~SocketHandle() { close(); }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;

  // Returns -1 once closed, so no new operation starts on a closing socket; otherwise counts one
  // more user.
  int enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return -1;
    ++users_;
    return fd_;
  }
  // Must pair with a successful enter(); the last user to leave after close() performs the real
  // close.
  void leave() {
    std::lock_guard lock(mutex_);
    --users_;
    close_if_unused();
  }
  // Only marks the socket closed while operations are running; their wait loops see closed_ within
  // one slice and return, and the last one out closes the socket.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    close_if_unused();
  }
  bool closed() const { return closed_; }

  // Waits until the socket is ready for events, the deadline passes or it is closed.
  Status wait(int fd, short events, std::optional<Clock::time_point> deadline) {
    // A poll that times out without the socket becoming ready, or one interrupted by a signal,
    // just loops; the closed flag and the deadline are checked again before every poll.
    for (;;) {
      if (closed_) return closed_error();
      if (deadline && Clock::now() >= *deadline) return timeout_error();
      pollfd entry{fd, events, 0};
      const int ready = lwip_poll(&entry, 1, slice_ms(deadline));
      if (ready > 0) return Status();
      if (ready < 0 && errno != EINTR) return Error("poll: " + errno_text(errno));
    }
  }

 private:
  void close_if_unused() {
    // The fd_ >= 0 check makes a second close a no-op, so the destructor after an explicit close()
    // does nothing more.
    if (closed_ && users_ == 0 && fd_ >= 0) {
      lwip_close(fd_);
      fd_ = -1;
    }
  }

  std::mutex mutex_;
  int fd_;
  int users_ = 0;
  // Atomic so wait() and closed() can read it without taking mutex_.
  std::atomic<bool> closed_{false};
};

// Holds a socket open for the length of one operation.
class InUse {
 public:
  // When enter() failed, fd_ is -1 and leave() is skipped, keeping the user count balanced.
  explicit InUse(SocketHandle& handle) : handle_(handle), fd_(handle.enter()) {}
  ~InUse() {
    if (fd_ >= 0) handle_.leave();
  }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  SocketHandle& handle_;
  int fd_;
};

class StackConn final : public Conn {
 public:
  // The peer is looked up once here and reused in every error message.
  explicit StackConn(int fd) : handle_(fd), remote_(peer_text(fd)) {}

  // An empty buffer returns 0 without touching the socket. A recv of 0 bytes at end of stream also
  // returns 0. The deadline is re-read before every wait, so a deadline set from another thread
  // takes effect on the next slice.
  Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    InUse use(handle_);
    if (!use) return closed_error();
    if (buffer.empty()) return std::size_t{0};
    const auto limit = deadline(read_deadline_);
    // Once the deadline has passed, this times out even if data is already waiting.
    if (limit && Clock::now() >= *limit) return timeout_error();
    for (;;) {
      // Try first and wait only when nothing is there: saves a poll per read under load.
      const ssize_t n = lwip_recv(use.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR) {
        return Error("read tcp " + remote_ + ": " + errno_text(errno));
      }
      if (auto ready = handle_.wait(use.fd(), POLLIN, deadline(read_deadline_)); !ready.ok()) return ready.error();
    }
  }

  // Keeps sending until every byte is out, waiting for room whenever the stack takes nothing. A
  // failure after a partial write returns only the error, not how much was sent.
  Status write_all(std::span<const std::uint8_t> bytes) override {
    InUse use(handle_);
    if (!use) return closed_error();
    const auto limit = deadline(write_deadline_);
    if (limit && Clock::now() >= *limit) return timeout_error();
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = lwip_send(use.fd(), bytes.data() + written, bytes.size() - written, MSG_DONTWAIT);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR) {
        return Error("write tcp " + remote_ + ": " + errno_text(errno));
      }
      if (auto ready = handle_.wait(use.fd(), POLLOUT, deadline(write_deadline_)); !ready.ok()) return ready.error();
    }
    return Status();
  }

  // Taken under deadline_mutex_ because the reading or writing thread copies these values while
  // another thread may set them.
  void set_read_deadline(Deadline value) override {
    std::lock_guard lock(deadline_mutex_);
    read_deadline_ = value;
  }
  void set_write_deadline(Deadline value) override {
    std::lock_guard lock(deadline_mutex_);
    write_deadline_ = value;
  }
  void close() override { handle_.close(); }
  std::string remote_address() const override { return remote_; }

 private:
  Deadline deadline(const Deadline& which) {
    std::lock_guard lock(deadline_mutex_);
    return which;
  }

  SocketHandle handle_;
  const std::string remote_;
  std::mutex deadline_mutex_;
  Deadline read_deadline_;
  Deadline write_deadline_;
};

class StackListener final : public Listener {
 public:
  StackListener(int fd, std::string address) : handle_(fd), address_(std::move(address)) {}

  // Waits with no deadline, so only close() or a socket error ends the wait. A would-block after
  // readiness goes back to waiting. Each accepted socket is made non-blocking and given no-delay
  // before it is wrapped, and it is closed here if that setup fails.
  Result<std::unique_ptr<Conn>> accept() override {
    InUse use(handle_);
    if (!use) return closed_error();
    for (;;) {
      if (auto ready = handle_.wait(use.fd(), POLLIN, std::nullopt); !ready.ok()) return ready.error();
      const int fd = lwip_accept(use.fd(), nullptr, nullptr);
      if (fd >= 0) {
        if (auto nonblocking = make_nonblocking(fd); !nonblocking.ok()) {
          lwip_close(fd);
          return nonblocking.error();
        }
        set_no_delay(fd);
        return std::unique_ptr<Conn>(std::make_unique<StackConn>(fd));
      }
      if (errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR) {
        return Error("accept tcp " + address_ + ": " + errno_text(errno));
      }
    }
  }

  void close() override { handle_.close(); }
  std::string address() const override { return address_; }

 private:
  SocketHandle handle_;
  const std::string address_;
};

// Closes a socket number on every early return.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) lwip_close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  // Hands the socket number over to its new owner; the guard then holds -1 and its destructor
  // closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A timeout of zero or less means no deadline. Writability ends the wait, and SO_ERROR then tells
// whether the connect succeeded. The messages carry no prefix because the caller adds one.
Status wait_connected(int fd, std::chrono::milliseconds timeout) {
  const std::optional<Clock::time_point> deadline =
      timeout.count() > 0 ? std::optional(Clock::now() + timeout) : std::nullopt;
  for (;;) {
    if (deadline && Clock::now() >= *deadline) return timeout_error();
    pollfd entry{fd, POLLOUT, 0};
    const int ready = lwip_poll(&entry, 1, slice_ms(deadline));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return Error(errno_text(errno));
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (lwip_getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return Error(errno_text(errno));
  if (error != 0) return Error(errno_text(error));
  return Status();
}

}  // namespace

Result<std::unique_ptr<Listener>> listen_tcp(const std::string& device, const Ipv4Endpoint& endpoint) {
  const std::string where = "listen tcp " + endpoint_text(endpoint) + ": ";
  const int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return Error(where + errno_text(errno));
  FdGuard guard(s);
  if (auto bound = bind_to_device(s, device); !bound.ok()) return Error(where + bound.error().text());
  if (auto nonblocking = make_nonblocking(s); !nonblocking.ok()) return Error(where + nonblocking.error().text());
  // A listener may come back on its port while old connections linger in TIME-WAIT.
  int on = 1;
  lwip_setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = to_sockaddr(endpoint);
  if (lwip_bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Error(where + errno_text(errno));
  }
  // Up to 32 connections may wait to be accepted.
  if (lwip_listen(s, 32) != 0) return Error(where + errno_text(errno));
  std::string actual = local_text(s);
  return std::unique_ptr<Listener>(std::make_unique<StackListener>(guard.release(), std::move(actual)));
}

// Each failure returns with the socket closed by the guard. A connect that finishes at once skips
// the wait; EINPROGRESS waits up to the timeout, and any other error fails immediately.
Result<std::unique_ptr<Conn>> dial_tcp(const std::string& device, const Ipv4Endpoint& endpoint,
                                      std::chrono::milliseconds timeout) {
  const std::string where = "dial tcp " + endpoint_text(endpoint) + ": ";
  const int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return Error(where + errno_text(errno));
  FdGuard guard(s);
  if (auto bound = bind_to_device(s, device); !bound.ok()) return Error(where + bound.error().text());
  if (auto nonblocking = make_nonblocking(s); !nonblocking.ok()) return Error(where + nonblocking.error().text());
  // Set before connecting so it applies from the first segment.
  set_no_delay(s);
  const sockaddr_in address = to_sockaddr(endpoint);
  if (lwip_connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return Error(where + errno_text(errno));
    if (auto connected = wait_connected(s, timeout); !connected.ok()) {
      return Error(where + connected.error().text());
    }
  }
  return std::unique_ptr<Conn>(std::make_unique<StackConn>(guard.release()));
}

}  // namespace detail
}  // namespace mervo::netstack
