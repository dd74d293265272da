// Running the project's programs from tests: start with arguments and
// environment, read what they print, wait for their exit with a bound.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mervo::testing {

class Process {
 public:
  // Starts `program` with `args`; `env` entries are added to (or replace) the test's environment.
  Process(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit code, or nullopt when it did not end within `limit` (killed by a signal: 128 + signal).
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  bool running();
  void kill(int signal = 9);
  int pid() const { return pid_; }
  // Everything written to standard output and standard error so far.
  std::string output();
  // Waits (bounded) until the output contains `text`.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit);
  void write_stdin(const std::string& text);
  void close_stdin();

 private:
  void drain();
  int pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string output_;
  std::optional<int> exit_code_;
};

// Waits (bounded) until a TCP connection to host:port succeeds.
bool wait_for_port(const std::string& host, int port, std::chrono::milliseconds limit);

}  // namespace mervo::testing
