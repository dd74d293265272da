/*
 * Runs a scripted HTTP server on loopback. The constructor binds and listens, then starts an
 * accept thread that hands each connection to its own worker thread. A worker reads one request
 * and records its method, target and body, then looks up the scripted answer. It optionally waits,
 * writes the response and closes the connection. The answer table and the records are shared
 * between the test thread and the workers under one mutex. The destructor sets the stop flag and
 * shuts down the listening socket to end accept, then joins the accept thread and every worker.
 */
#include "tests/support/http_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace mervo::testing {

HttpFixture::HttpFixture(std::string host, unsigned short port) : host_(std::move(host)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
  // A bind or listen failure throws with the system's message; up to 64 pending connections can
  // queue.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error(std::string("fixture cannot listen: ") + std::strerror(errno));
  // getsockname reads back the port actually bound, which is the one the system picked when port 0
  // was passed.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts only after port_ is set, so base_url() is correct as soon as the constructor
  // returns.
  thread_ = std::thread([this] { serve(); });
}

HttpFixture::~HttpFixture() {
  // The flag is set before the shutdown, so serve sees it when accept fails and returns instead of
  // retrying.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // The accept thread is joined first, so workers_ no longer grows while the workers are joined.
  thread_.join();
  for (auto& w : workers_) w.join();
}

void HttpFixture::answer(std::string path, FixtureAnswer a) {
  std::lock_guard lock(mutex_);
  answers_[std::move(path)] = std::move(a);
}

std::vector<std::string> HttpFixture::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
std::vector<std::string> HttpFixture::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}
std::string HttpFixture::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

FixtureAnswer HttpFixture::find(const std::string& target) const {
  std::lock_guard lock(mutex_);
  if (auto it = answers_.find(target); it != answers_.end()) return it->second;
  for (const auto& [path, a] : answers_)
    if (path.ends_with("*") && target.starts_with(path.substr(0, path.size() - 1))) return a;
  // Targets with no match get 404 with a JSON error body.
  return FixtureAnswer{404, "{\"error\":\"not found\"}"};
}

void HttpFixture::serve() {
  while (!stopping_) {
    // Blocks until a client connects or the destructor shuts the socket down.
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    // Each connection is served on its own thread, and these threads are kept so the destructor
    // can join them.
    workers_.emplace_back([this, fd] { serve_one(fd); });
  }
}

void HttpFixture::serve_one(int fd) {
  std::string data;
  char buf[4096];
  std::size_t header_end = std::string::npos;
  std::size_t content_length = 0;
  // Read the head, then the body it announces (bounded by a poll time-out).
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Gives up when no data arrives within 3 s or poll fails, so a stalled client cannot hold the
    // worker forever.
    if (::poll(&p, 1, 3000) <= 0) break;
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (header_end == std::string::npos && (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      auto pos = data.find("Content-Length: ");
      // pos + 16 skips the 16 characters of "Content-Length: ", and stoul stops at the following
      // "\r"; only a header before the blank line counts.
      if (pos != std::string::npos && pos < header_end) content_length = std::stoul(data.substr(pos + 16));
    }
    // Done once the head, its 4-byte blank line and the announced body have all arrived.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
  }
  auto first_space = data.find(' ');
  auto second_space = data.find(' ', first_space + 1);
  std::string method = data.substr(0, first_space);
  // The target is the text between the first two spaces, e.g. "/path" from "GET /path HTTP/1.1".
  std::string target = first_space == std::string::npos ? "" : data.substr(first_space + 1, second_space - first_space - 1);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(method + " " + target);
    // The body is recorded only when a complete head was seen; it is everything after the blank
    // line.
    if (header_end != std::string::npos) bodies_.push_back(data.substr(header_end + 4));
  }
  // find takes the mutex itself, so it is called after the block above has released it.
  FixtureAnswer a = find(target);
  // Sleep in small steps so a stopping fixture does not wait for the whole delay.
  for (auto slept = std::chrono::milliseconds(0); slept < a.delay && !stopping_; slept += std::chrono::milliseconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Content-Length and "Connection: close" tell the client where the response ends, and the socket
  // is closed right after.
  std::string response = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
  (void)::write(fd, response.data(), response.size());
  ::close(fd);
}

}  // namespace mervo::testing
