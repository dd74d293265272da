// The local HTTP server: one route table, a static file tree, WebSocket
// upgrades with an origin check, and a Host check against DNS rebinding.
// Every connection runs on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace mervo {

class WebSocket {
 public:
  struct Frame {
    bool binary = false;
    std::string payload;
  };
  virtual ~WebSocket() = default;

  // Blocking read of one data frame (control frames are answered inside).
  virtual Result<Frame> read() = 0;
  virtual Status write(const Frame& frame) = 0;
  virtual void close() = 0;

  // For a socket the server only writes to: from now on incoming frames are
  // consumed in the background of alive() and write(), so pings are answered
  // and a page that went away is noticed. read() must not be used after this.
  virtual void watch_incoming() = 0;
  // Gives false once the other side closed or the connection broke.
  virtual bool alive() = 0;
};

// What a route handler gets for one request.
class WebRequest {
 public:
  virtual ~WebRequest() = default;
  virtual std::string_view path() const = 0;
  virtual std::string header(std::string_view name) const = 0;
  // Checks the origin (absent, or the same host and port as the Host header,
  // compared without regard to case) and completes the WebSocket handshake.
  // On failure the server has already answered with an HTTP error.
  virtual Result<std::unique_ptr<WebSocket>> upgrade() = 0;
};

using WebHandler = std::function<void(WebRequest&)>;

struct StaticFile {
  std::string_view path;  // relative, e.g. "assets/css/x.css"
  std::span<const std::uint8_t> data;
};

class WebServer {
 public:
  WebServer();
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Exact-path routes; every other path goes to the static tree.
  void handle(std::string path, WebHandler handler);
  void serve_files(std::vector<StaticFile> files);
  // Host names besides loopback names and addresses that the Host header may carry.
  void allow_host(std::string host);

  // Binds host:port (an empty host binds 127.0.0.1). Gives the bound address.
  Result<std::string> listen(std::string_view host_port);
  // Accepts connections until stop(); gives an error when accepting fails for good.
  Status serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Host header check: loopback names and addresses, or one of `allowed` (port ignored).
bool host_header_allowed(std::string_view host_header, const std::vector<std::string>& allowed);
// Origin check of WebSocket upgrades.
bool origin_allowed(std::string_view origin, std::string_view host_header);
std::string content_type_for(std::string_view path);

}  // namespace mervo
