/*
 * Starts a child program with posix_spawn. The child reads stdin from one pipe and writes stdout
 * and stderr together into another, using the parent's environment merged with extra variables.
 * The output pipe is non-blocking, so drain() takes whatever is available, and output(),
 * wait_for() and wait_for_output() call it while polling. running() reaps the child with a
 * non-blocking waitpid and caches its exit code. The destructor kills a child that is still
 * running, waits up to 5 s, and closes the parent's pipe ends.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace mervo::testing {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  int out[2], in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdin reads from in[0] and both stdout and stderr go to out[1], so the two
  // streams interleave in one buffer; the parent's ends are closed in the child.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, in[1]);

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Given variables override inherited ones of the same name.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into env_text and argv_text, which must outlive the posix_spawn call.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // posix_spawn takes program as a path and does not search PATH.
  int err = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  if (err != 0) throw std::runtime_error("spawn " + program + ": " + std::strerror(err));
  // The parent already closed its copy of out[1], so reads see end of file once every writer in
  // the child has closed it.
  out_fd_ = out[0];
  in_fd_ = in[1];
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
  // Signal 9 (SIGKILL) ends a running child so that the wait below returns quickly.
  if (running()) kill(9);
  (void)wait_for(std::chrono::seconds(5));
  if (out_fd_ >= 0) ::close(out_fd_);
  if (in_fd_ >= 0) ::close(in_fd_);
}

void Process::drain() {
  char buf[4096];
  for (;;) {
    auto n = ::read(out_fd_, buf, sizeof buf);
    // Returns at end of file, and also when the non-blocking pipe is momentarily empty and read
    // fails.
    if (n <= 0) return;
    output_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Process::output() {
  drain();
  return output_;
}

bool Process::running() {
  // Once a code is cached the child has been reaped, so waitpid is not called on its pid again.
  if (exit_code_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // A signalled child reports 128 plus the signal number, e.g. 137 after signal 9.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  // A result of 0 means the child is still running; an error from waitpid counts as not running.
  return r == 0;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    // Draining while waiting keeps the pipe from filling up and blocking the child's writes.
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  drain();
  // Empty when waitpid failed instead of reporting an exit.
  return exit_code_;
}

void Process::kill(int signal) {
  // No signal is sent once the child has been reaped.
  if (running()) ::kill(pid_, signal);
}

bool Process::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the limit, so output that arrived during the final sleep still counts.
  return output().find(text) != std::string::npos;
}

void Process::write_stdin(const std::string& text) { (void)::write(in_fd_, text.data(), text.size()); }
void Process::close_stdin() {
  // Closing stdin gives the child end of file; setting -1 keeps the destructor from closing the
  // descriptor again.
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

bool wait_for_port(const std::string& host, int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    // Each attempt uses a fresh socket, closed whether or not connect succeeded; attempts repeat
    // every 50 ms until the limit.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace mervo::testing
