// The directory's HTTP/1.1 server: a small pool of threads runs every
// connection; each request is handed whole to a handler that returns a JSON
// reply. Bodies over the limit get 413, a request that takes longer than the
// time limit closes its connection, and connections beyond the cap are closed
// at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "directory/directory_service.h"
#include "platform/error.h"

namespace mervo::directory {

struct HttpRequest {
  std::string_view method;
  std::string_view target;
  std::string_view body;
};

using RequestHandler = std::function<Reply(const HttpRequest&)>;

struct ServerLimits {
  std::size_t max_body_bytes = 64 * 1024;
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  std::size_t max_connections = 256;
  unsigned threads = 4;
};

class HttpServer {
 public:
  // Listens on host:port (port 0: a free one) and serves until stop().
  static Result<std::unique_ptr<HttpServer>> start(const std::string& host, std::uint16_t port, RequestHandler handler,
                                                    ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // Stops accepting, drops open connections, joins the threads. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mervo::directory
