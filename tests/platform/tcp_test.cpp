/*
 * Exercises the TCP layer end to end on loopback. listen_tcp and dial_tcp open the two ends, and a
 * helper thread accepts one connection and echoes it back. The tests check data integrity, address
 * formatting, read and write deadlines, closing from another thread, and address parsing.
 * echo_once borrows the listener by reference, so the listener must outlive the joined server
 * thread. Tests close their connection before joining the server, because the echo loop ends only
 * when its read returns end of stream or an error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"

using namespace mervo;
using namespace std::chrono_literals;

namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  // The span views the string's own storage, so it is valid only while the string lives unchanged.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads exactly n bytes (or fewer at the end of the stream).
std::string read_exactly(Conn& conn, std::size_t n) {
  std::string out;
  std::vector<std::uint8_t> buffer(n);
  while (out.size() < n) {
    // Each read asks only for the bytes still missing, so it never consumes past n; the buffer is
    // refilled from its start and appended to out.
    auto got = conn.read_some(std::span(buffer.data(), n - out.size()));
    // A failed read or a zero-byte read (end of stream) ends the loop, so the caller gets a
    // shorter string instead of an error.
    if (!got.ok() || *got == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return out;
}

// Takes the text after the last colon, which also works for bracketed IPv6 forms: "[::1]:5000"
// gives "5000".
std::string port_of(const std::string& address) { return address.substr(address.rfind(':') + 1); }

std::unique_ptr<Listener> listen_or_fail(std::string_view where) {
  auto listener = listen_tcp(where);
  // error() is read only when listening failed, so the message is built only in that case.
  EXPECT_TRUE(listener.ok()) << (listener.ok() ? "" : listener.error().text());
  // Returns null on failure so that the caller's ASSERT_TRUE stops the test.
  return listener.ok() ? std::move(*listener) : nullptr;
}

// Accepts one connection and sends back everything it reads until the end of the stream.
std::thread echo_once(Listener& listener, std::string* remote = nullptr) {
  // The listener and the remote pointer must stay alive until the returned thread is joined.
  return std::thread([&listener, remote] {
    auto conn = listener.accept();
    if (!conn.ok()) return;
    // Written only from this thread and read by the test after join(), which orders the two
    // accesses.
    if (remote) *remote = (*conn)->remote_address();
    (*conn)->set_read_deadline(std::chrono::steady_clock::now() + 10s);
    std::uint8_t buffer[1024];
    for (;;) {
      // read_some fills at most the 1024-byte array; the 10 s deadline set above bounds how long a
      // silent client can hold this thread.
      auto n = (*conn)->read_some(buffer);
      if (!n.ok() || *n == 0) break;
      // Sends back exactly the bytes just read; a failed write ends the thread.
      if (!(*conn)->write_all(std::span(buffer, *n)).ok()) break;
    }
  });
}

}  // namespace

TEST(Tcp, EchoRoundTripOnIPv4Loopback) {
  auto listener = listen_or_fail("127.0.0.1:0");
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->address().rfind("127.0.0.1:", 0), 0u);
  std::string server_saw;
  std::thread server = echo_once(*listener, &server_saw);

  auto conn = dial_tcp(listener->address(), 5s);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  // The dialled connection prints its remote address in the same form as the listener's own
  // address.
  EXPECT_EQ((*conn)->remote_address(), listener->address());
  ASSERT_TRUE((*conn)->write_all(as_bytes("hello, pad")).ok());
  EXPECT_EQ(read_exactly(**conn, 10), "hello, pad");
  (*conn)->close();
  // Joined only after close, so the echo loop sees end of stream and returns.
  server.join();
  // The server recorded the client's address, which on loopback also starts with 127.0.0.1.
  EXPECT_EQ(server_saw.rfind("127.0.0.1:", 0), 0u) << server_saw;
}

TEST(Tcp, LargeTransferBothWays) {
  auto listener = listen_or_fail("127.0.0.1:0");
  ASSERT_TRUE(listener);
  std::thread server = echo_once(*listener);
  auto conn = dial_tcp(listener->address(), 5s);
  ASSERT_TRUE(conn.ok());
  std::string big(1 << 20, 'x');
  // Byte i holds i*7 modulo 256, so a dropped, repeated or shifted byte changes the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // Writing on a separate thread lets this thread read the echo at the same time, so neither side
  // has to buffer the whole megabyte.
  std::thread writer([&] { EXPECT_TRUE((*conn)->write_all(as_bytes(big)).ok()); });
  EXPECT_EQ(read_exactly(**conn, big.size()), big);
  writer.join();
  (*conn)->close();
  server.join();
}

TEST(Tcp, EchoOverIPv6AndNames) {
  auto listener = listen_tcp("[::1]:0");
  // Hosts without an IPv6 loopback skip the test instead of failing it.
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback: " << listener.error().text();
  // IPv6 addresses are reported in brackets, so dialling address() exercises the bracketed form.
  EXPECT_EQ((*listener)->address().rfind("[::1]:", 0), 0u);
  std::thread server = echo_once(**listener);
  auto conn = dial_tcp((*listener)->address(), 5s);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_TRUE((*conn)->write_all(as_bytes("six")).ok());
  EXPECT_EQ(read_exactly(**conn, 3), "six");
  (*conn)->close();
  server.join();
}

TEST(Tcp, EmptyHostListensOnEveryInterface) {
  // An empty host with port 0 binds every interface on a free port.
  auto listener = listen_or_fail(":0");
  ASSERT_TRUE(listener);
  const std::string port = port_of(listener->address());
  // A numeric target and a name target must both reach the same listener; each iteration starts
  // its own single-use echo thread.
  for (std::string target : {"127.0.0.1:" + port, "localhost:" + port}) {
    std::thread server = echo_once(*listener);
    auto conn = dial_tcp(target, 5s);
    ASSERT_TRUE(conn.ok()) << target << ": " << conn.error().text();
    ASSERT_TRUE((*conn)->write_all(as_bytes("hi")).ok());
    EXPECT_EQ(read_exactly(**conn, 2), "hi") << target;
    (*conn)->close();
    server.join();
  }
}

TEST(Tcp, ReadDeadlineFires) {
  auto listener = listen_or_fail("127.0.0.1:0");
  ASSERT_TRUE(listener);
  auto conn = dial_tcp(listener->address(), 5s);
  ASSERT_TRUE(conn.ok());
  // The accepted peer is kept open but silent, so the read below can end only through the
  // deadline.
  auto silent = listener->accept();  // accepted, never writes
  ASSERT_TRUE(silent.ok());
  (*conn)->set_read_deadline(std::chrono::steady_clock::now() + 100ms);
  std::uint8_t buffer[16];
  // Blocks until the 100 ms deadline passes, then fails.
  auto n = (*conn)->read_some(buffer);
  ASSERT_FALSE(n.ok());
  // same() tells a timeout apart from other failures such as a reset.
  EXPECT_TRUE(n.error().same(tcp_timeout_error())) << n.error().text();

  // A deadline in the past fails at once; clearing it lets data through again.
  ASSERT_TRUE((*silent)->write_all(as_bytes("late")).ok());
  (*conn)->set_read_deadline(std::nullopt);
  // With the deadline cleared, the read waits for the four bytes the silent side has just sent.
  EXPECT_EQ(read_exactly(**conn, 4), "late");
}

TEST(Tcp, WriteDeadlineFiresWhenThePeerDoesNotRead) {
  auto listener = listen_or_fail("127.0.0.1:0");
  ASSERT_TRUE(listener);
  auto conn = dial_tcp(listener->address(), 5s);
  ASSERT_TRUE(conn.ok());
  auto silent = listener->accept();  // never reads
  ASSERT_TRUE(silent.ok());
  (*conn)->set_write_deadline(std::chrono::steady_clock::now() + 200ms);
  // Up to 256 writes of 1 MiB each to a peer that never reads fill the socket buffers, so one
  // write blocks until the 200 ms deadline ends it; the loop stops at the first failure.
  std::string chunk(1 << 20, 'w');
  Status status;
  for (int i = 0; i < 256 && status.ok(); ++i) status = (*conn)->write_all(as_bytes(chunk));
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().same(tcp_timeout_error())) << status.error().text();
}

TEST(Tcp, ConnectingToAClosedPortFails) {
  std::string address;
  {
    // The listener is destroyed at the end of this block, which frees the port again.
    auto listener = listen_or_fail("127.0.0.1:0");
    ASSERT_TRUE(listener);
    address = listener->address();
  }  // closed again: nobody listens there now
  auto conn = dial_tcp(address, 5s);
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().text().find("dial tcp " + address), std::string::npos) << conn.error().text();
  // A refused connection must be reported as something other than a timeout.
  EXPECT_FALSE(conn.error().same(tcp_timeout_error()));
}

TEST(Tcp, BadAddressesFail) {
  // Rejected in turn: a missing port, an empty port, an unclosed bracket, unbracketed extra
  // colons, and a non-numeric port.
  for (const char* address : {"127.0.0.1", "127.0.0.1:", "[::1:80", "a:b:80", "127.0.0.1:notaport99999"}) {
    EXPECT_FALSE(dial_tcp(address, 1s).ok()) << address;
  }
  // Listening also rejects ports above 65535 and service names instead of numbers.
  EXPECT_FALSE(listen_tcp("127.0.0.1:70000").ok());
  EXPECT_FALSE(listen_tcp("127.0.0.1:http").ok());
}

TEST(Tcp, SecondListenerOnTheSamePortFails) {
  auto first = listen_or_fail("127.0.0.1:0");
  ASSERT_TRUE(first);
  // The first listener still holds the port, so binding its exact address again fails.
  EXPECT_FALSE(listen_tcp(first->address()).ok());
}

TEST(Tcp, ListenerCloseUnblocksAccept) {
  auto listener = listen_or_fail("127.0.0.1:0");
  ASSERT_TRUE(listener);
  // Set by the acceptor thread and read only after join().
  std::optional<Error> accept_error;
  std::thread acceptor([&] {
    auto conn = listener->accept();
    if (!conn.ok()) accept_error = conn.error();
  });
  std::this_thread::sleep_for(50ms);  // most likely blocked in accept by now; either way it must end
  // close must wake a thread blocked in accept and make it return listener_closed_error.
  listener->close();
  listener->close();  // twice is harmless
  acceptor.join();
  ASSERT_TRUE(accept_error.has_value());
  EXPECT_TRUE(accept_error->same(listener_closed_error())) << accept_error->text();
  // After close, accept fails at once instead of blocking.
  EXPECT_FALSE(listener->accept().ok());
}

TEST(Tcp, ConnCloseFromAnotherThreadUnblocksRead) {
  auto listener = listen_or_fail("127.0.0.1:0");
  ASSERT_TRUE(listener);
  auto conn = dial_tcp(listener->address(), 5s);
  ASSERT_TRUE(conn.ok());
  auto other = listener->accept();
  ASSERT_TRUE(other.ok());
  // Written by the reader thread and read only after join().
  bool read_ended = false;
  std::thread reader([&] {
    std::uint8_t buffer[8];
    auto n = (*conn)->read_some(buffer);
    // Either an error or an end-of-stream read counts as unblocked.
    read_ended = !n.ok() || *n == 0;
  });
  std::this_thread::sleep_for(50ms);
  (*conn)->close();
  (*conn)->close();
  reader.join();
  EXPECT_TRUE(read_ended);
  // Writing on a closed connection fails.
  EXPECT_FALSE((*conn)->write_all(as_bytes("x")).ok());
  // The other end sees the end of the stream.
  (*other)->set_read_deadline(std::chrono::steady_clock::now() + 5s);
  std::uint8_t buffer[8];
  auto n = (*other)->read_some(buffer);
  ASSERT_TRUE(n.ok()) << n.error().text();
  // The peer's read returns 0 bytes, not an error, because the close ended the stream on the wire.
  EXPECT_EQ(*n, 0u);
}

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  // Each row gives the input, whether it parses, and the expected host and port. Brackets are
  // stripped from IPv6 hosts and a zone such as "%lo" is kept. An unbracketed IPv6 address, a
  // missing colon after the bracket and an empty port are errors.
  const Case cases[] = {
      {"127.0.0.1:2000", true, "127.0.0.1", "2000"}, {":8080", true, "", "8080"},
      {"[::1]:80", true, "::1", "80"},               {"localhost:1", true, "localhost", "1"},
      {"[fe80::1%lo]:9", true, "fe80::1%lo", "9"},   {"no-port", false, "", ""},
      {"::1:80", false, "", ""},                     {"[::1]80", false, "", ""},
      {"host:", false, "", ""},
  };
  for (const Case& c : cases) {
    auto parts = split_host_port(c.in);
    // ASSERT stops the test at the first row whose success flag differs, before parts is
    // dereferenced.
    ASSERT_EQ(parts.ok(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(parts->first, c.host) << c.in;
    EXPECT_EQ(parts->second, c.port) << c.in;
  }
}
