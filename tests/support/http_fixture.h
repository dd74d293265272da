// A small scripted HTTP server on loopback for tests of the directory client:
// each path answers with a status and body, optionally after a delay.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mervo::testing {

struct FixtureAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class HttpFixture {
 public:
  // Listens on host:port (port 0 picks a free one).
  explicit HttpFixture(std::string host = "127.0.0.1", unsigned short port = 0);
  ~HttpFixture();

  // Answers for an exact path ("/mervo-pad/getvpn"); paths that start with a
  // prefix ending in "*" match every path with that prefix.
  void answer(std::string path, FixtureAnswer a);
  // Handler for POST bodies (the request body is recorded too).
  std::vector<std::string> requests() const;  // "METHOD target"
  std::vector<std::string> bodies() const;
  std::string base_url() const;  // "http://host:port"
  unsigned short port() const { return port_; }

 private:
  void serve();
  void serve_one(int fd);
  FixtureAnswer find(const std::string& target) const;

  std::string host_;
  unsigned short port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, FixtureAnswer> answers_;
  std::vector<std::string> requests_;
  std::vector<std::string> bodies_;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

}  // namespace mervo::testing
