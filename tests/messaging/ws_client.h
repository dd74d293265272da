// A WebSocket client for tests, speaking to a pad's "/wsapi" and "/events"
// the way the page does. Every operation is bounded by a time limit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace mervo::testing {

struct WsFrame {
  bool binary = false;
  std::string payload;
};

class WsClient {
 public:
  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Opens ws://host:port + path. `origin` is sent as the Origin header when given.
  // On a refused upgrade, http_status() gives the server's HTTP status.
  bool connect(const std::string& host, int port, const std::string& path,
               const std::optional<std::string>& origin = std::nullopt,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
  int http_status() const;

  bool send(const std::string& payload, bool binary = false,
            std::chrono::milliseconds limit = std::chrono::seconds(10));

  // The next data frame, or nullopt when none came within `limit` (the read
  // stays pending and a later call goes on with it) or the socket closed.
  std::optional<WsFrame> read(std::chrono::milliseconds limit);
  // True once the server closed the socket or the connection broke.
  bool closed() const;

  // Drops the TCP connection without a closing handshake (a page that vanished).
  void drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mervo::testing
