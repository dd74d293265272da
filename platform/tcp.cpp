/*
 * Implements Conn and Listener over POSIX TCP sockets. dial_tcp splits host:port, resolves it with
 * getaddrinfo and tries each address in turn under one shared deadline. listen_tcp binds either a
 * wildcard socket or the first resolved address that binds. TcpConn uses non-blocking descriptors
 * and retries recv and send by polling until the deadline for that direction, which other threads
 * may change under a mutex. close() shuts the socket down to wake blocked callers, while the
 * destructor releases the descriptor.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mervo {

using Clock = std::chrono::steady_clock;

// Shared instance, so callers can recognise a timeout with same(), as dial_tcp does.
const Error& tcp_timeout_error() {
  static const Error error("i/o timeout");
  return error;
}

const Error& listener_closed_error() {
  static const Error error("use of closed network listener");
  return error;
}

// Examples: "[::1]:80" gives host ::1 and port 80. "host:80" splits at the last colon. "a:b:80"
// without brackets is refused, and ":80" gives an empty host, which both dial_tcp and listen_tcp
// treat as having no host.
Result<std::pair<std::string, std::string>> split_host_port(std::string_view host_port) {
  std::string_view host;
  std::string_view port;
  if (host_port.starts_with('[')) {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return Error("missing ']' in address " + std::string(host_port));
    host = host_port.substr(1, close - 1);
    std::string_view after = host_port.substr(close + 1);
    if (!after.starts_with(':')) return Error("missing port in address " + std::string(host_port));
    port = after.substr(1);
  } else {
    std::size_t colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return Error("missing port in address " + std::string(host_port));
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
    // An unbracketed IPv6 address would leave further colons in host.
    if (host.find(':') != std::string_view::npos) return Error("too many colons in address " + std::string(host_port));
  }
  if (port.empty()) return Error("missing port in address " + std::string(host_port));
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

namespace {

Error system_error(std::string_view op, std::string_view target, int err) {
  return Error(std::string(op) + " " + std::string(target) + ": " + std::strerror(err));
}

// "host:port"; IPv6 in brackets, IPv4-mapped IPv6 shown as IPv4.
std::string format_address(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::string port = std::to_string(ntohs(v6.sin6_port));
    // A mapped address carries the IPv4 address in its last four bytes, so peers reaching a
    // dual-stack socket over IPv4 show in plain IPv4 form.
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + port;
    }
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + port;
  }
  // Other families give an empty string.
  return "";
}

std::string peer_address(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // On failure the address is empty, and remote_ keeps that empty string for the object's life.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  return format_address(address);
}

std::string local_address(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "";
  return format_address(address);
}

// Milliseconds for poll: -1 without a deadline, 0 once it has passed.
int poll_timeout(Deadline deadline) {
  if (!deadline) return -1;
  // Rounding up keeps poll from waking just before the deadline: 1.2 ms left gives 2. Large values
  // are clamped to INT_MAX.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

bool passed(Deadline deadline) { return deadline && Clock::now() >= *deadline; }

// Waits until `fd` is ready for `events` or the deadline passes.
Status wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    // Checked before every poll, so a deadline that has already passed times out without waiting.
    if (passed(deadline)) return tcp_timeout_error();
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, poll_timeout(deadline));
    if (n > 0) return {};
    if (n == 0) continue;  // the loop head decides whether the deadline passed
    // An interrupted poll is retried; any other poll failure ends the wait with that error.
    if (errno != EINTR) return Error(std::string("poll: ") + std::strerror(errno));
  }
}

class TcpConn final : public Conn {
 public:
  // remote_ is computed once here, so error texts still name the peer after the connection is shut
  // down.
  explicit TcpConn(int fd) : fd_(fd), remote_(peer_address(fd)) {}
  ~TcpConn() override { ::close(fd_); }
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Result<std::size_t> read_some(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (closed_) return Error("read " + remote_ + ": use of closed network connection");
      // A zero from recv is the peer's orderly close and is passed up as a zero-length read.
      ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return system_error("read", remote_, errno);
      // The deadline is read again on each retry, so a deadline changed on another thread applies
      // at the next wait.
      if (Status ready = wait_ready(fd_, POLLIN, read_deadline()); !ready.ok()) return ready.error();
    }
  }

  Status write_all(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      if (closed_) return Error("write " + remote_ + ": use of closed network connection");
      // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        // A partial send advances the span, and the loop sends the rest.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return system_error("write", remote_, errno);
      if (Status ready = wait_ready(fd_, POLLOUT, write_deadline()); !ready.ok()) return ready.error();
    }
    return {};
  }

  void set_read_deadline(Deadline deadline) override {
    std::lock_guard lock(mutex_);
    read_deadline_ = deadline;
  }
  void set_write_deadline(Deadline deadline) override {
    std::lock_guard lock(mutex_);
    write_deadline_ = deadline;
  }

  // Shutting down (not closing) wakes a reader or writer on another thread
  // without letting the descriptor number be reused under it; the
  // descriptor itself is released with the object.
  void close() override {
    // exchange lets only the first close() shut the socket down.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  std::string remote_address() const override { return remote_; }

 private:
  // Guarded by mutex_, because the setters may run on another thread while a read or write waits.
  Deadline read_deadline() const {
    std::lock_guard lock(mutex_);
    return read_deadline_;
  }
  Deadline write_deadline() const {
    std::lock_guard lock(mutex_);
    return write_deadline_;
  }

  const int fd_;
  const std::string remote_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mutex_;
  Deadline read_deadline_;
  Deadline write_deadline_;
};

class TcpListener final : public Listener {
 public:
  explicit TcpListener(int fd) : fd_(fd), address_(local_address(fd)) {}
  ~TcpListener() override { ::close(fd_); }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  Result<std::unique_ptr<Conn>> accept() override {
    for (;;) {
      if (closed_) return listener_closed_error();
      // Each accepted socket is non-blocking and close-on-exec, matching the poll-based waits in
      // TcpConn.
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return std::unique_ptr<Conn>(std::make_unique<TcpConn>(fd));
      }
      // A failure after close() comes from the shutdown, so it is reported as the closed-listener
      // error rather than an errno message.
      if (closed_) return listener_closed_error();
      // A connection aborted before it was accepted is skipped, and accept tries again.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return system_error("accept", address_, errno);
    }
  }

  // Shutting the socket down wakes an accept() blocked on another thread.
  void close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  std::string address() const override { return address_; }

 private:
  const int fd_;
  const std::string address_;
  std::atomic<bool> closed_{false};
};

// Frees the getaddrinfo list on every return path.
struct AddrInfoList {
  addrinfo* head = nullptr;
  ~AddrInfoList() {
    if (head) ::freeaddrinfo(head);
  }
};

// The connect is non-blocking: EINPROGRESS means the handshake continues, so the code waits for
// writability until the deadline and then reads SO_ERROR for the outcome. Every failure closes the
// socket through give_up.
Result<int> connect_one(const addrinfo& ai, Clock::time_point deadline) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
  auto give_up = [fd](Error error) -> Result<int> {
    ::close(fd);
    return error;
  };
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return give_up(Error(std::strerror(errno)));
    if (Status ready = wait_ready(fd, POLLOUT, deadline); !ready.ok()) return give_up(ready.error());
    int err = 0;
    socklen_t length = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    if (err != 0) return give_up(Error(std::strerror(err)));
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The listening socket has no SOCK_NONBLOCK, so accept() blocks until a connection arrives or
// close() shuts the socket down. SO_REUSEADDR lets a restarted listener bind a port still held by
// old connections.
Result<int> bind_and_listen(const sockaddr* address, socklen_t length, int family, std::string_view host_port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_error("listen tcp", host_port, errno);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6) {
    int off = 0;  // one socket for IPv4 and IPv6 when listening on every interface
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, address, length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // errno is saved before close(), which may overwrite it.
    int err = errno;
    ::close(fd);
    return system_error("listen tcp", host_port, err);
  }
  return fd;
}

// Tries a dual-stack IPv6 wildcard first and falls back to the IPv4 wildcard on the same port.
Result<int> listen_any(std::uint16_t port, std::string_view host_port) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_any;
  v6.sin6_port = htons(port);
  Result<int> fd = bind_and_listen(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, AF_INET6, host_port);
  if (fd.ok()) return fd;
  // No IPv6 on this host: every IPv4 interface.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_ANY);
  v4.sin_port = htons(port);
  return bind_and_listen(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, AF_INET, host_port);
}

// Accepts digits only. The in-loop check stops at the digit after the value passes 65535, so long
// strings cannot overflow: "700000" fails on its sixth digit, and "70000" fails at the final
// check.
Result<std::uint16_t> parse_port(std::string_view text, std::string_view host_port) {
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > 65535) return Error("invalid port in address " + std::string(host_port));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (text.empty() || value > 65535) return Error("invalid port in address " + std::string(host_port));
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// The deadline is computed once, so all addresses share one timeout budget. With an empty host,
// getaddrinfo receives no node and no AI_PASSIVE, which yields loopback addresses.
Result<std::unique_ptr<Conn>> dial_tcp(std::string_view host_port, std::chrono::milliseconds timeout) {
  const std::string target = "dial tcp " + std::string(host_port);
  auto parts = split_host_port(host_port);
  if (!parts.ok()) return Error(target + ": " + parts.error().text());
  const auto& [host, port] = *parts;
  const Clock::time_point deadline = Clock::now() + timeout;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfoList list;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list.head);
  if (rc != 0) return Error(target + ": " + ::gai_strerror(rc));

  Error last("no address");
  for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
    Result<int> fd = connect_one(*ai, deadline);
    if (fd.ok()) return std::unique_ptr<Conn>(std::make_unique<TcpConn>(*fd));
    // A timeout ends the loop, since the shared deadline has also passed for every later address;
    // it is returned without the target prefix.
    if (fd.error().same(tcp_timeout_error())) return tcp_timeout_error();
    last = fd.error();
  }
  // Only the last address's error is reported.
  return Error(target + ": " + last.text());
}

Result<std::unique_ptr<Listener>> listen_tcp(std::string_view host_port) {
  auto parts = split_host_port(host_port);
  if (!parts.ok()) return Error("listen tcp: " + parts.error().text());
  const auto& [host, port_text] = *parts;
  Result<std::uint16_t> port = parse_port(port_text, host_port);
  if (!port.ok()) return port.error();

  // If every resolved address fails to bind, fd ends up holding the error from the last attempt.
  Result<int> fd = Error("no address");
  if (host.empty()) {
    fd = listen_any(*port, host_port);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    AddrInfoList list;
    int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &list.head);
    if (rc != 0) return Error("listen tcp " + std::string(host_port) + ": " + ::gai_strerror(rc));
    for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next) {
      fd = bind_and_listen(ai->ai_addr, ai->ai_addrlen, ai->ai_family, host_port);
      if (fd.ok()) break;
    }
  }
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<Listener>(std::make_unique<TcpListener>(*fd));
}

}  // namespace mervo
