// Runs a program as a child process with its output on pipes; every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mervo::directory::testing {

class ChildProcess {
 public:
  // Both pipes are close-on-exec, so the child's original pipe descriptors close at execv. The
  // dup2 copies on descriptors 1 and 2 do not carry that flag and stay open in the program. When
  // pipe creation fails, pid_ stays -1 and started() reports false.
  explicit ChildProcess(std::vector<std::string> args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      // argv[0] is used as the program path exactly as given, because execv does no PATH search.
      // Exit code 127 marks an execv that returned.
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has already closed its write ends here. A later read therefore sees end-of-file
    // once every writer in the child is gone.
    out_ = out[0];
    err_ = err[0];
  }
  ~ChildProcess() {
    // A child whose exit stop() never collected is killed and reaped here, so the process does not
    // outlive the object.
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Reads standard output until a line containing `marker` arrives; that line, or nullopt.
  std::optional<std::string> wait_for_line(std::string_view marker, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Each complete line moves from pending_ to output_ together with its newline, and a
      // trailing partial line stays in pending_. Example: pending_ "ab\ncd" with marker "x" adds
      // "ab\n" to output_ and keeps "cd". Lines consumed before a match stay in output_.
      for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, end);
        output_ += pending_.substr(0, end + 1);
        pending_.erase(0, end + 1);
        if (line.find(marker) != std::string::npos) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The remaining time is recomputed on each pass, so many small reads still end by the
      // deadline. End-of-file also yields nullopt.
      if (left.count() <= 0 || !read_some(out_, pending_, static_cast<int>(left.count()))) return std::nullopt;
    }
  }

  // Sends `signal` (if any) and waits for the exit; the exit code, or -1 if it did not end in time.
  int stop(int signal = SIGTERM, std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (exit_status_) return *exit_status_;
    // A signal of 0 sends nothing; wait_exit relies on this to only wait.
    if (signal) ::kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Death by a signal maps to 128 plus the signal number, as shells report it: SIGTERM (15)
        // gives 143 and SIGKILL (9) gives 137.
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        drain();
        return *exit_status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // exit_status_ stays empty here, so a later call waits again and the destructor kills the
    // child.
    return -1;
  }
  int wait_exit() { return stop(0); }

  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

 private:
  // Each call does at most one read of up to 4096 bytes. It returns false on a poll time-out or
  // error, on end-of-file, or on a read error.
  static bool read_some(int fd, std::string& into, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  void drain() {
    // Each read waits at most 100 ms, so draining ends at end-of-file or after 100 ms of silence.
    // A last line without a newline still lands in output_.
    while (read_some(out_, pending_, 100)) {
    }
    output_ += pending_;
    pending_.clear();
    // Standard error is read only here, so errors() stays empty until stop() has seen the exit.
    while (read_some(err_, errors_, 100)) {
    }
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string pending_, output_, errors_;
  // This is set once, when the child is reaped. It lets stop() return the same code again without
  // waiting.
  std::optional<int> exit_status_;
};

}  // namespace mervo::directory::testing
