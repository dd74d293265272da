// The user-space stack: two interfaces in one process wired back to back, so
// every TCP segment leaves through one interface's output and enters through
// the other's input. Sockets are bound to their interface, so nothing is
// routed locally inside the stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/codec.h"
#include "platform/netstack/netstack.h"

namespace mervo::netstack {
namespace {

using namespace std::chrono_literals;

// ---- pure helpers ----

TEST(Ipv4Endpoint, ParsesAndRejects) {
  struct Case {
    const char* text;
    bool any_host;
    bool ok;
    std::uint32_t address;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"100.64.0.1:80", false, true, 0x64400001, 80},
      {"0.0.0.0:0", false, true, 0, 0},
      {"255.255.255.255:65535", false, true, 0xffffffff, 65535},
      {":8080", true, true, 0, 8080},
      {":8080", false, false, 0, 0},
      {"100.64.0.1", false, false, 0, 0},
      {"100.64.0.1:", false, false, 0, 0},
      {"100.64.0.1:65536", false, false, 0, 0},
      {"100.64.0.1:8x", false, false, 0, 0},
      {"100.64.0:80", false, false, 0, 0},
      {"100.64.0.256:80", false, false, 0, 0},
      {"100.64.0.01:80", false, false, 0, 0},
      {"localhost:80", false, false, 0, 0},
      {"[::1]:80", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ipv4_endpoint(c.text, c.any_host);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text;
    if (parsed.ok() && c.ok) {
      EXPECT_EQ(parsed->address, c.address) << c.text;
      EXPECT_EQ(parsed->port, c.port) << c.text;
      if (!c.any_host) {
        EXPECT_EQ(endpoint_text(*parsed), c.text);
      }
    }
  }
}

std::vector<std::uint8_t> ipv4_packet(std::uint32_t destination, std::size_t total, std::size_t padding = 0) {
  std::vector<std::uint8_t> p(total + padding, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(total >> 8);
  p[3] = static_cast<std::uint8_t>(total);
  p[16] = static_cast<std::uint8_t>(destination >> 24);
  p[17] = static_cast<std::uint8_t>(destination >> 16);
  p[18] = static_cast<std::uint8_t>(destination >> 8);
  p[19] = static_cast<std::uint8_t>(destination);
  return p;
}

TEST(Ipv4Destination, ReadsOnlyWholeIpv4Packets) {
  EXPECT_EQ(ipv4_destination(ipv4_packet(0x0a090002, 40)), 0x0a090002u);
  EXPECT_EQ(ipv4_destination(ipv4_packet(0x0a090002, 40, 12)), 0x0a090002u);  // trailing padding is fine
  auto too_short = ipv4_packet(0x0a090002, 40);
  too_short.resize(30);
  EXPECT_FALSE(ipv4_destination(too_short));  // claims more bytes than it has
  auto ipv6 = ipv4_packet(0x0a090002, 40);
  ipv6[0] = 0x60;
  EXPECT_FALSE(ipv4_destination(ipv6));
  auto bad_header = ipv4_packet(0x0a090002, 40);
  bad_header[0] = 0x44;  // header of 16 bytes
  EXPECT_FALSE(ipv4_destination(bad_header));
  EXPECT_FALSE(ipv4_destination(std::vector<std::uint8_t>(10, 0x45)));
}

// ---- two interfaces back to back ----

// Carries the packets one interface sends into the other one.
struct Wire {
  std::mutex mutex;
  std::shared_ptr<Interface> target;
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::size_t> largest{0};

  void carry(std::span<const std::uint8_t> packet) {
    std::shared_ptr<Interface> to;
    {
      std::lock_guard lock(mutex);
      to = target;
    }
    ++packets;
    std::size_t seen = largest;
    while (packet.size() > seen && !largest.compare_exchange_weak(seen, packet.size())) {
    }
    if (to) to->input(packet);
  }
  void connect(std::shared_ptr<Interface> to) {
    std::lock_guard lock(mutex);
    target = std::move(to);
  }
};

class BackToBack : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = make("10.9.0.1", a_to_b_);
    b_ = make("10.9.0.2", b_to_a_);
    ASSERT_TRUE(a_ && b_);
    a_to_b_.connect(b_);
    b_to_a_.connect(a_);
  }
  void TearDown() override {
    a_to_b_.connect(nullptr);
    b_to_a_.connect(nullptr);
    a_.reset();
    b_.reset();
  }

  static std::shared_ptr<Interface> make(const std::string& address, Wire& wire) {
    InterfaceOptions options;
    options.address = address;
    options.make_default = false;
    auto created = Interface::create(options, [&wire](std::span<const std::uint8_t> p) { wire.carry(p); });
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error().text());
    return created.ok() ? *created : nullptr;
  }

  // A listener on B and a connection from A to it, plus the accepted end.
  void connect_pair(std::unique_ptr<Conn>& client, std::unique_ptr<Conn>& server) {
    auto listener = b_->listen_tcp("10.9.0.2:0");
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    auto accepted = std::async(std::launch::async, [&] { return (*listener)->accept(); });
    auto dialed = a_->dial_tcp((*listener)->address(), 5s);
    ASSERT_TRUE(dialed.ok()) << dialed.error().text();
    ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
    auto got = accepted.get();
    ASSERT_TRUE(got.ok()) << got.error().text();
    client = std::move(*dialed);
    server = std::move(*got);
  }

  Wire a_to_b_, b_to_a_;
  std::shared_ptr<Interface> a_, b_;
};

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  return bytes;
}

Result<std::vector<std::uint8_t>> read_exactly(Conn& conn, std::size_t size) {
  std::vector<std::uint8_t> got(size);
  std::size_t have = 0;
  while (have < size) {
    auto n = conn.read_some(std::span(got).subspan(have));
    if (!n.ok()) return n.error();
    if (*n == 0) return Error("end of stream after " + std::to_string(have));
    have += *n;
  }
  return got;
}

TEST_F(BackToBack, EchoTravelsThroughOutputAndInput) {
  auto listener = b_->listen_tcp("10.9.0.2:7000");
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  EXPECT_EQ((*listener)->address(), "10.9.0.2:7000");

  const auto payload = pattern(300 * 1024);
  auto server = std::async(std::launch::async, [&]() -> Status {
    auto conn = (*listener)->accept();
    if (!conn.ok()) return conn.error();
    std::vector<std::uint8_t> buffer(16384);
    std::size_t echoed = 0;
    while (echoed < payload.size()) {
      auto n = (*conn)->read_some(buffer);
      if (!n.ok()) return n.error();
      if (*n == 0) return Error("early end");
      if (auto w = (*conn)->write_all(std::span(buffer).first(*n)); !w.ok()) return w;
      echoed += *n;
    }
    (*conn)->close();
    return Status();
  });

  auto client = a_->dial_tcp("10.9.0.2:7000", 5s);
  ASSERT_TRUE(client.ok()) << client.error().text();
  EXPECT_EQ((*client)->remote_address(), "10.9.0.2:7000");
  auto writer = std::async(std::launch::async, [&] { return (*client)->write_all(payload); });
  auto echoed = read_exactly(**client, payload.size());
  ASSERT_TRUE(echoed.ok()) << echoed.error().text();
  EXPECT_TRUE(*echoed == payload);
  ASSERT_TRUE(writer.get().ok());
  ASSERT_EQ(server.wait_for(10s), std::future_status::ready);
  auto served = server.get();
  EXPECT_TRUE(served.ok()) << served.error().text();

  // The server closed: the client sees the end of the stream.
  std::uint8_t byte = 0;
  (*client)->set_read_deadline(std::chrono::steady_clock::now() + 5s);
  auto end = (*client)->read_some(std::span(&byte, 1));
  ASSERT_TRUE(end.ok()) << end.error().text();
  EXPECT_EQ(*end, 0u);

  // Every segment crossed the wire, none larger than the MTU.
  const std::size_t segments = payload.size() / 1260;
  EXPECT_GT(a_to_b_.packets.load(), segments);
  EXPECT_GT(b_to_a_.packets.load(), segments);
  EXPECT_LE(a_to_b_.largest.load(), 1300u);
  EXPECT_LE(b_to_a_.largest.load(), 1300u);
  EXPECT_EQ(a_->counters().packets_out, a_to_b_.packets.load());
  EXPECT_EQ(b_->counters().packets_in, a_to_b_.packets.load());
  EXPECT_EQ(a_->counters().packets_in, b_to_a_.packets.load());
}

TEST_F(BackToBack, AcceptedConnectionKnowsTheDialer) {
  std::unique_ptr<Conn> client, server;
  connect_pair(client, server);
  ASSERT_TRUE(client && server);
  EXPECT_TRUE(server->remote_address().starts_with("10.9.0.1:")) << server->remote_address();
}

TEST_F(BackToBack, InputDropsPacketsNotForTheInterface) {
  const auto before = b_->counters();
  EXPECT_FALSE(b_->input(ipv4_packet(0x0a090063, 40)));  // 10.9.0.99
  EXPECT_FALSE(b_->input(ipv4_packet(0x0a090001, 40)));  // the other interface's address
  EXPECT_FALSE(b_->input(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(b_->input({}));
  const auto after = b_->counters();
  EXPECT_EQ(after.dropped_in, before.dropped_in + 4);
  EXPECT_EQ(after.packets_in, before.packets_in);
  EXPECT_EQ(b_->address(), "10.9.0.2");
  EXPECT_EQ(b_->mtu(), 1300);
}

TEST_F(BackToBack, ReadDeadlinePassesThenReadingGoesOn) {
  std::unique_ptr<Conn> client, server;
  connect_pair(client, server);
  ASSERT_TRUE(client && server);
  std::uint8_t buffer[16];
  server->set_read_deadline(std::chrono::steady_clock::now() + 200ms);
  auto timed_out = server->read_some(buffer);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(is_timeout(timed_out.error())) << timed_out.error().text();

  // A deadline already in the past fails at once, even with nothing to wait for.
  server->set_read_deadline(std::chrono::steady_clock::now() - 1s);
  auto past = server->read_some(buffer);
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(is_timeout(past.error()));

  server->set_read_deadline(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(client->write_all(to_bytes("ping")).ok());
  auto got = read_exactly(*server, 4);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(std::string(got->begin(), got->end()), "ping");
}

TEST_F(BackToBack, WriteDeadlinePassesWhenThePeerDoesNotRead) {
  std::unique_ptr<Conn> client, server;
  connect_pair(client, server);
  ASSERT_TRUE(client && server);
  // Far more than the peer's window and our send buffer together.
  const auto big = pattern(4 * 1024 * 1024);
  client->set_write_deadline(std::chrono::steady_clock::now() + 500ms);
  auto written = client->write_all(big);
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(is_timeout(written.error())) << written.error().text();
}

TEST_F(BackToBack, DialToAClosedPortFails) {
  auto dialed = a_->dial_tcp("10.9.0.2:7999", 5s);
  ASSERT_FALSE(dialed.ok());
  EXPECT_FALSE(is_timeout(dialed.error())) << dialed.error().text();
  EXPECT_TRUE(dialed.error().text().starts_with("dial tcp 10.9.0.2:7999: ")) << dialed.error().text();
}

TEST_F(BackToBack, DialToAnAddressNobodyAnswersTimesOut) {
  // The SYN leaves A, and B drops it: it is not addressed to B.
  const auto dropped_before = b_->counters().dropped_in;
  auto dialed = a_->dial_tcp("10.9.0.3:80", 300ms);
  ASSERT_FALSE(dialed.ok());
  EXPECT_TRUE(is_timeout(dialed.error())) << dialed.error().text();
  EXPECT_GT(b_->counters().dropped_in, dropped_before);
}

TEST_F(BackToBack, DialRejectsNamesAndBadAddresses) {
  for (const char* bad : {"localhost:80", "10.9.0.2", "10.9.0.2:http", ""}) {
    auto dialed = a_->dial_tcp(bad, 300ms);
    EXPECT_FALSE(dialed.ok()) << bad;
  }
}

TEST_F(BackToBack, CloseFromAnotherThreadEndsABlockedRead) {
  std::unique_ptr<Conn> client, server;
  connect_pair(client, server);
  ASSERT_TRUE(client && server);
  auto reader = std::async(std::launch::async, [&] {
    std::uint8_t buffer[16];
    return server->read_some(buffer);
  });
  EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);  // really blocked
  server->close();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reader.get().ok());
  // Closing twice is harmless, and a closed connection refuses work.
  server->close();
  EXPECT_FALSE(server->write_all(to_bytes("x")).ok());
}

TEST_F(BackToBack, ListenerCloseEndsABlockedAccept) {
  auto listener = b_->listen_tcp(":0");
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  EXPECT_TRUE((*listener)->address().starts_with("10.9.0.2:") || (*listener)->address().starts_with("0.0.0.0:"));
  auto accepting = std::async(std::launch::async, [&] { return (*listener)->accept(); });
  EXPECT_EQ(accepting.wait_for(200ms), std::future_status::timeout);
  (*listener)->close();
  ASSERT_EQ(accepting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(accepting.get().ok());
}

TEST_F(BackToBack, PortInUseIsRefused) {
  auto first = b_->listen_tcp("10.9.0.2:7100");
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = b_->listen_tcp("10.9.0.2:7100");
  EXPECT_FALSE(second.ok());
}

TEST_F(BackToBack, RetiringATwinInterfaceKeepsConnectionsOfTheOther) {
  std::unique_ptr<Conn> client, server;
  connect_pair(client, server);
  ASSERT_TRUE(client && server);
  {
    Wire nowhere;
    auto twin = make("10.9.0.2", nowhere);  // a replaced tunnel with the same address
    ASSERT_TRUE(twin);
  }
  server->set_read_deadline(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(client->write_all(to_bytes("still here")).ok());
  auto got = read_exactly(*server, 10);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(to_text(*got), "still here");
}

TEST(Interface, RejectsBadOptions) {
  auto output = [](std::span<const std::uint8_t>) {};
  for (const char* address : {"", "100.64.1", "host", "100.64.1.2/32"}) {
    InterfaceOptions options;
    options.address = address;
    EXPECT_FALSE(Interface::create(options, output).ok()) << address;
  }
  InterfaceOptions prefix;
  prefix.address = "10.9.1.1";
  prefix.prefix_length = 33;
  EXPECT_FALSE(Interface::create(prefix, output).ok());
}

}  // namespace
}  // namespace mervo::netstack
