#include "platform/console.h"

#include <cerrno>
#include <csignal>
#include <iterator>
#include <termios.h>
#include <unistd.h>

namespace mervo {

namespace {

void drop_carriage_return(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// The terminal state to put back if a signal ends the process while the echo is off.
volatile sig_atomic_t g_restore_fd = -1;
termios g_saved_terminal{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[std::size(kEndingSignals)]{};

extern "C" void restore_terminal_and_reraise(int signal_number) {
  if (g_restore_fd >= 0) ::tcsetattr(g_restore_fd, TCSANOW, &g_saved_terminal);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
    if (kEndingSignals[i] == signal_number) ::sigaction(signal_number, &g_previous[i], nullptr);
  ::raise(signal_number);  // delivered to the previous disposition once this handler returns
}

// Echo off for the life of the object; the signal handlers make sure an
// interrupted password prompt does not leave the terminal silent.
// TCSANOW, not TCSAFLUSH: input typed ahead is kept.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the Enter key still moves to a new line
    g_saved_terminal = saved_;
    g_restore_fd = fd;
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &action, &g_previous[i]);
    ::tcsetattr(fd, TCSANOW, &quiet);
  }
  ~EchoOff() {
    if (g_restore_fd < 0) return;
    ::tcsetattr(fd_, TCSANOW, &saved_);
    g_restore_fd = -1;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
};

std::string read_raw_line(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  drop_carriage_return(line);
  return line;
}

}  // namespace

std::string read_line(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return "";
  drop_carriage_return(line);
  return line;
}

std::string read_line(int fd, bool echo) {
  if (echo || !::isatty(fd)) return read_raw_line(fd);
  EchoOff quiet(fd);
  return read_raw_line(fd);
}

}  // namespace mervo
