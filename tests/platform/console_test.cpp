/*
 * Checks read_line on a std::istream and on a file descriptor: line ends, CR LF included, are
 * dropped, and end of input gives an empty string. The descriptor form takes a flag that, on a
 * terminal, decides whether typed text is echoed. PseudoTerminal opens a master and slave pair, so
 * a test can type on the master, let read_line read from the slave, and then inspect what the
 * terminal echoed back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/console.h"

using namespace mervo;

TEST(ReadLine, StreamLinesWithoutLineEnds) {
  std::istringstream in("alice\r\n2000\n\nlast");
  EXPECT_EQ(read_line(in), "alice");
  EXPECT_EQ(read_line(in), "2000");
  // An empty line and end of input both give an empty string, so the result alone cannot tell them
  // apart.
  EXPECT_EQ(read_line(in), "");
  EXPECT_EQ(read_line(in), "last");
  EXPECT_EQ(read_line(in), "");  // end of input
  EXPECT_EQ(read_line(in), "");
}

// The write end is closed before reading, so the last, unterminated line ends at end of file.
TEST(ReadLine, DescriptorReadsOneLineAtATime) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "alice\r\n100.64.0.7\nsecret";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  // The second call still gets the second line, so a call must not consume bytes past its own line
  // end.
  EXPECT_EQ(read_line(fds[0], true), "alice");
  EXPECT_EQ(read_line(fds[0], true), "100.64.0.7");
  EXPECT_EQ(read_line(fds[0], false), "secret");  // not a terminal: read as it comes
  EXPECT_EQ(read_line(fds[0], false), "");
  ::close(fds[0]);
}

namespace {

// A pseudo-terminal: what the program reads from `user`, the keyboard writes to `keyboard`.
struct PseudoTerminal {
  int keyboard = -1;
  int user = -1;
  // If any step fails, user stays -1, which the test treats as a reason to skip. O_NOCTTY keeps
  // either end from becoming the test process's controlling terminal.
  PseudoTerminal() {
    keyboard = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (keyboard < 0 || ::grantpt(keyboard) != 0 || ::unlockpt(keyboard) != 0) return;
    user = ::open(::ptsname(keyboard), O_RDWR | O_NOCTTY);
  }
  ~PseudoTerminal() {
    if (user >= 0) ::close(user);
    if (keyboard >= 0) ::close(keyboard);
  }
  // Reads the slave side's settings, which is where read_line turns echo off and back on.
  bool echo_on() const {
    termios t{};
    ::tcgetattr(user, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  void type(const std::string& text) const { (void)::write(keyboard, text.data(), text.size()); }
  // Whatever the terminal shows, waiting at most `wait` for the first bytes.
  std::string screen(std::chrono::milliseconds wait) const {
    std::string out;
    // The first poll waits up to `wait`; once data arrives each later poll waits only 50 ms, so
    // the call returns soon after the echoed bytes stop.
    pollfd p{keyboard, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) > 0) {
      char buffer[256];
      ssize_t n = ::read(keyboard, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      wait = std::chrono::milliseconds(50);
    }
    return out;
  }
};

// read_line blocks on its own thread. For a hidden read the caller polls up to 500 times 10 ms, 5
// s in all, until echo is off, and records whether that happened; typing any earlier could be
// echoed before read_line changed the settings.
std::string typed_line(PseudoTerminal& terminal, bool echo, const std::string& text, bool& echo_was_off) {
  std::string line;
  std::thread reader([&] { line = read_line(terminal.user, echo); });
  // Type only once the reader has set the terminal up (bounded wait).
  echo_was_off = false;
  if (!echo) {
    for (int i = 0; i < 500 && terminal.echo_on(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    echo_was_off = !terminal.echo_on();
  }
  terminal.type(text);
  reader.join();
  return line;
}

}  // namespace

TEST(ReadLine, TerminalEchoIsOffForThePasswordAndRestoredAfter) {
  PseudoTerminal terminal;
  if (terminal.user < 0) GTEST_SKIP() << "no pseudo-terminal here";
  ASSERT_TRUE(terminal.echo_on());

  // The Enter key sends a carriage return; the terminal turns it into a line feed.
  bool echo_was_off = false;
  EXPECT_EQ(typed_line(terminal, false, "s3cret pass\r", echo_was_off), "s3cret pass");
  EXPECT_TRUE(echo_was_off);
  // Echo must be back on once the hidden read has returned.
  EXPECT_TRUE(terminal.echo_on());
  std::string shown = terminal.screen(std::chrono::milliseconds(200));
  // Nothing the terminal sent back may contain the typed secret.
  EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;

  EXPECT_EQ(typed_line(terminal, true, "alice\r", echo_was_off), "alice");
  shown = terminal.screen(std::chrono::milliseconds(2000));
  EXPECT_NE(shown.find("alice"), std::string::npos) << shown;
}
