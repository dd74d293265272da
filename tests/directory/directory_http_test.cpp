// The directory over real HTTP on a loopback port, with a real SQLite file.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "directory/directory_service.h"
#include "directory/gateway_control.h"
#include "directory/http_server.h"
#include "directory/sqlite_store.h"
#include "tests/directory/test_support.h"

namespace mervo::directory {
namespace {

using testing::encode_segment;
using testing::http_call;
using testing::HttpAnswer;
using testing::random_pad_address;
using testing::random_wg_key;
using testing::registration_body;

// Drawn once per process, so every directory in this file reports the same gateway key.
const std::string kGatewayKey = random_wg_key();

// Each Pad draws its own address and keys; copying a Pad keeps them, which RepeatedRegistration
// uses.
struct Pad {
  std::string padaddr = random_pad_address();
  std::string alias;
  std::string pub = random_wg_key();
  std::string shared = random_wg_key();
  std::string body() const { return registration_body(padaddr, alias, pub, shared); }
};

// One running directory: store, service and server, restartable on the same file.
class Directory {
 public:
  Directory(std::string db_path, std::string pool, ServerLimits limits = {})
      : db_path_(std::move(db_path)), pool_(std::move(pool)), limits_(limits) {
    start();
  }
  // Built in dependency order: the service holds a reference to the store and the server's handler
  // calls the service, so each must exist before the next.
  void start() {
    auto store = SqliteStore::open(db_path_);
    if (!store.ok()) throw std::runtime_error(store.error().text());
    store_ = std::move(*store);
    service_ = std::make_unique<DirectoryService>(
        *store_, DirectorySettings{*AddressPool::parse(pool_), 2000, kGatewayKey, "gw.example.net"}, nullptr);
    // Port 0 lets the system pick a free loopback port, read back through port().
    auto server = HttpServer::start(
        "127.0.0.1", 0,
        [this](const HttpRequest& request) { return service_->handle(request.method, request.target, request.body); },
        limits_);
    if (!server.ok()) throw std::runtime_error(server.error().text());
    server_ = std::move(*server);
  }
  // Reverse order: the server is stopped first so no handler reaches a service or store that is
  // already gone.
  void stop() {
    server_.reset();
    service_.reset();
    store_.reset();
  }
  std::uint16_t port() const { return server_->port(); }
  PadStore& store() { return *store_; }

  HttpAnswer get(std::string_view target) { return http_call(port(), "GET", target); }
  HttpAnswer post(std::string_view target, std::string_view body) { return http_call(port(), "POST", target, body); }
  HttpAnswer register_pad(const Pad& pad) { return post("/mervo-pad/register", pad.body()); }
  HttpAnswer search(std::string_view query) { return get("/mervo-pad/searchPADs/" + encode_segment(query)); }

 private:
  std::string db_path_, pool_;
  ServerLimits limits_;
  std::unique_ptr<SqliteStore> store_;
  std::unique_ptr<DirectoryService> service_;
  std::unique_ptr<HttpServer> server_;
};

// Throws when the body is not JSON or not an object, which RoutesMethodsAndPaths checks with
// EXPECT_NO_THROW.
boost::json::object parse_object(const std::string& body) { return boost::json::parse(body).as_object(); }

// Keeps the server's order, so tests compare both matches and their order.
std::vector<std::string> found_aliases(const HttpAnswer& answer) {
  std::vector<std::string> aliases;
  const boost::json::object document = parse_object(answer.body);
  for (const auto& entry : document.at("addressbook").as_array()) {
    aliases.emplace_back(entry.at("alias").as_string());
  }
  return aliases;
}

class DirectoryHttpTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Directory directory{dir.file("pads.db"), "127.0.10.0/24"};
};

// The first pad in the /24 receives .2 and the next .3.
TEST_F(DirectoryHttpTest, RegisterThenLookUp) {
  Pad alice{.alias = "Alice"};
  HttpAnswer registered = directory.register_pad(alice);
  ASSERT_EQ(registered.status, 201) << registered.body;
  EXPECT_NE(registered.head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(registered.body, R"({"vpnip":"127.0.10.2","wg_server_pub_key":")" + kGatewayKey + R"("})");

  Pad bob{.alias = "Bob"};
  EXPECT_EQ(testing::json_text(directory.register_pad(bob).body, "vpnip"), "127.0.10.3");

  HttpAnswer found = directory.get("/mervo-pad/pad/" + alice.padaddr);
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(found.body, R"({"padaddr":")" + alice.padaddr + R"(","connaddr":"127.0.10.2:2000","alias":"Alice"})");

  HttpAnswer missing = directory.get("/mervo-pad/pad/" + random_pad_address());
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(parse_object(missing.body).contains("error"));
}

TEST_F(DirectoryHttpTest, TunnelEndpoint) {
  HttpAnswer answer = directory.get("/mervo-pad/getvpn");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"server":"gw.example.net"})");
}

// The same body again gives 200 and the same address; a changed public key, a changed shared key
// or another pad with the same public key gives 409, and the store still holds only the original
// keys.
TEST_F(DirectoryHttpTest, RepeatedRegistration) {
  Pad pad{.alias = "Carol"};
  ASSERT_EQ(directory.register_pad(pad).status, 201);

  HttpAnswer again = directory.register_pad(pad);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(testing::json_text(again.body, "vpnip"), "127.0.10.2");

  Pad other_pub = pad, other_shared = pad, stolen_key{.alias = "Mallory"};
  other_pub.pub = random_wg_key();
  other_shared.shared = random_wg_key();
  stolen_key.pub = pad.pub;
  for (const Pad& clash : {other_pub, other_shared, stolen_key}) {
    HttpAnswer refused = directory.register_pad(clash);
    EXPECT_EQ(refused.status, 409);
    EXPECT_TRUE(parse_object(refused.body).contains("error"));
  }
  auto stored = directory.store().all();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->front().wg_pub_key, pad.pub);
  EXPECT_EQ(stored->front().wg_shared_key, pad.shared);
}

TEST_F(DirectoryHttpTest, BadRegistrationsStoreNothing) {
  const Pad good{.alias = "ok"};
  // In turn: no body, broken JSON, null, values of the wrong form, an empty alias, a 65-character
  // alias, a tab, a short key, a 33-byte key and a 16-byte address.
  const std::string bodies[] = {
      "",
      "{",
      "null",
      R"({"padaddr":"x","alias":"a","wg_pub_key":"k","wg_shared_key":"k"})",
      registration_body(good.padaddr, "", good.pub, good.shared),
      registration_body(good.padaddr, std::string(65, 'z'), good.pub, good.shared),
      registration_body(good.padaddr, "tab\there", good.pub, good.shared),
      registration_body(good.padaddr, "ok", "AAAA", good.shared),
      registration_body(good.padaddr, "ok", good.pub, base64_encode(testing::random_bytes(33))),
      registration_body(base58_encode(testing::random_bytes(16)), "ok", good.pub, good.shared),
  };
  for (const auto& body : bodies) {
    HttpAnswer refused = directory.post("/mervo-pad/register", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_FALSE(testing::json_text(refused.body, "error").empty()) << refused.body;
  }
  EXPECT_TRUE(directory.store().all()->empty());
  // The request that was fine all along is still taken, with the first address.
  EXPECT_EQ(testing::json_text(directory.register_pad(good).body, "vpnip"), "127.0.10.2");
}

// Alias search is a case-insensitive substring match in which '%', '_' and '/' match only
// themselves; an address prefix of 12 characters finds its pad, and an empty query answers an
// empty list with 200.
TEST_F(DirectoryHttpTest, SearchByAliasAndAddressPrefix) {
  Pad alice{.alias = "Alice Smith"}, alice_caps{.alias = "ALICE"}, slash{.alias = "bob/builder"},
      percent{.alias = "100% sure"}, underscore{.alias = "a_b"}, other{.alias = "Dave"};
  for (const Pad* pad : {&alice, &alice_caps, &slash, &percent, &underscore, &other}) {
    ASSERT_EQ(directory.register_pad(*pad).status, 201);
  }
  EXPECT_EQ(found_aliases(directory.search("alice")), (std::vector<std::string>{"Alice Smith", "ALICE"}));
  EXPECT_EQ(found_aliases(directory.search("aLiCe sM")), (std::vector<std::string>{"Alice Smith"}));
  EXPECT_EQ(found_aliases(directory.search("b/b")), (std::vector<std::string>{"bob/builder"}));
  EXPECT_EQ(found_aliases(directory.search("0% s")), (std::vector<std::string>{"100% sure"}));
  EXPECT_EQ(found_aliases(directory.search("%")), (std::vector<std::string>{"100% sure"}));
  EXPECT_EQ(found_aliases(directory.search("_")), (std::vector<std::string>{"a_b"}));
  EXPECT_EQ(found_aliases(directory.search("zzz")), std::vector<std::string>{});

  HttpAnswer by_address = directory.search(other.padaddr.substr(0, 12));
  ASSERT_EQ(by_address.status, 200);
  EXPECT_EQ(by_address.body, R"({"addressbook":[{"alias":"Dave","padaddress":")" + other.padaddr + R"("}]})");

  HttpAnswer empty = directory.get("/mervo-pad/searchPADs/");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"addressbook":[]})");
}

// Quotes and SQL words in a query are matched only as text: none of these finds anything, the
// alias that contains them is found by its own words, and both records remain.
TEST_F(DirectoryHttpTest, SearchTextIsOnlyText) {
  Pad quoted{.alias = "o'Brien\"; DROP TABLE pads; --"}, plain{.alias = "plain"};
  ASSERT_EQ(directory.register_pad(quoted).status, 201);
  ASSERT_EQ(directory.register_pad(plain).status, 201);
  for (std::string_view attack : {"' OR '1'='1", "\" OR 1=1 --", "'; DELETE FROM pads; --", ") UNION SELECT * FROM pads --"}) {
    HttpAnswer answer = directory.search(attack);
    ASSERT_EQ(answer.status, 200) << attack;
    EXPECT_EQ(found_aliases(answer), std::vector<std::string>{}) << attack;
  }
  EXPECT_EQ(found_aliases(directory.search("drop table pads;")), std::vector<std::string>{quoted.alias});
  EXPECT_EQ(directory.store().all()->size(), 2u);
}

// 60 matches are cut to the first 50 in registration order, and the same 50 come back whatever the
// case of the query.
TEST_F(DirectoryHttpTest, SearchAnswersAtMostFiftyInRegistrationOrder) {
  std::vector<std::string> registered;
  for (int i = 0; i < 60; ++i) {
    Pad pad{.alias = "many-" + std::to_string(i)};
    ASSERT_EQ(directory.register_pad(pad).status, 201);
    registered.push_back(pad.alias);
  }
  auto aliases = found_aliases(directory.search("MANY"));
  ASSERT_EQ(aliases.size(), 50u);
  EXPECT_TRUE(std::equal(aliases.begin(), aliases.end(), registered.begin()));
  EXPECT_EQ(found_aliases(directory.search("many")), aliases);
}

// After reopening the same file the pad is found again, registering it anew gives 200, and the
// next new pad gets .3, so allocation continues after stored addresses.
TEST_F(DirectoryHttpTest, RecordsSurviveARestart) {
  Pad pad{.alias = "Persistent"};
  ASSERT_EQ(directory.register_pad(pad).status, 201);
  directory.stop();
  directory.start();
  HttpAnswer found = directory.get("/mervo-pad/pad/" + pad.padaddr);
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(testing::json_text(found.body, "alias"), "Persistent");
  EXPECT_EQ(directory.register_pad(pad).status, 200);
  EXPECT_EQ(testing::json_text(directory.register_pad(Pad{.alias = "next"}).body, "vpnip"), "127.0.10.3");
}

// Known paths with the wrong method give 405, unknown ones 404, a bad percent escape 400, and a
// query string is ignored; every answer, error or not, is a JSON object.
TEST_F(DirectoryHttpTest, RoutesMethodsAndPaths) {
  struct Case {
    const char* method;
    std::string target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/mervo-pad/register", 405},
      {"POST", "/mervo-pad/getvpn", 405},
      {"DELETE", "/mervo-pad/pad/abc", 405},
      {"GET", "/mervo-pad/nothing", 404},
      {"GET", "/other/getvpn", 404},
      {"GET", "/mervo-pad/pad/a/b", 404},
      {"GET", "/mervo-pad/searchPADs/%zz", 400},
      {"GET", "/mervo-pad/getvpn?x=1", 200},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = http_call(directory.port(), c.method, c.target, c.method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    EXPECT_NO_THROW(parse_object(answer.body)) << answer.body;
  }
}

TEST_F(DirectoryHttpTest, RefusesBodiesOverTheLimit) {
  // One byte over 64 KiB is refused with 413; exactly 64 KiB of spaces is accepted as a size and
  // then refused as JSON with 400.
  HttpAnswer too_big = directory.post("/mervo-pad/register", std::string(64 * 1024 + 1, 'x'));
  EXPECT_EQ(too_big.status, 413);
  HttpAnswer at_limit = directory.post("/mervo-pad/register", std::string(64 * 1024, ' '));
  EXPECT_EQ(at_limit.status, 400);
  EXPECT_TRUE(directory.store().all()->empty());
}

TEST(DirectoryLimitsTest, PoolExhaustionAnswers503) {
  testing::TempDir dir;
  // A /30 has four addresses and only .2 is handed out, so the second pad gets 503 and nothing new
  // is stored.
  Directory directory(dir.file("pads.db"), "127.0.10.0/30");  // room for one pad
  EXPECT_EQ(directory.register_pad(Pad{.alias = "one"}).status, 201);
  HttpAnswer full = directory.register_pad(Pad{.alias = "two"});
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(directory.store().all()->size(), 1u);
}

// The headers never get their closing blank line, so the request can only end by the 300 ms
// request timeout closing the connection.
TEST(DirectoryLimitsTest, SlowClientIsCutOff) {
  testing::TempDir dir;
  Directory directory(dir.file("pads.db"), "127.0.10.0/24", ServerLimits{.request_timeout = std::chrono::milliseconds(300)});
  testing::ClientSocket slow(directory.port(), 10);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send_all("GET /mervo-pad/getvpn HTTP/1.1\r\nHost: x\r\n"));  // never finished
  bool closed = false;
  slow.read_to_end(&closed);
  EXPECT_TRUE(closed) << "the server kept a request open that never completed";
}

// With two idle connections holding the cap of 2, a third is closed without any reply; once they
// close, a request is retried up to 100 times 20 ms apart because the server may notice the closes
// only later.
TEST(DirectoryLimitsTest, ConnectionsBeyondTheCapAreClosed) {
  testing::TempDir dir;
  Directory directory(dir.file("pads.db"), "127.0.10.0/24", ServerLimits{.max_connections = 2});
  auto idle_one = std::make_unique<testing::ClientSocket>(directory.port());
  auto idle_two = std::make_unique<testing::ClientSocket>(directory.port());
  ASSERT_TRUE(idle_one->connected() && idle_two->connected());

  testing::ClientSocket third(directory.port());
  ASSERT_TRUE(third.send_all("GET /mervo-pad/getvpn HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  bool closed = false;
  EXPECT_EQ(third.read_to_end(&closed), "");
  EXPECT_TRUE(closed);

  idle_one.reset();
  idle_two.reset();
  int status = 0;
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    status = directory.get("/mervo-pad/getvpn").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
}

// Both requests go out on one connection at once; the first keeps it open and the second asks for
// close, so read_to_end ends after both answers.
TEST(DirectoryLimitsTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  testing::TempDir dir;
  Directory directory(dir.file("pads.db"), "127.0.10.0/24");
  testing::ClientSocket client(directory.port());
  ASSERT_TRUE(client.send_all("GET /mervo-pad/getvpn HTTP/1.1\r\nHost: x\r\n\r\n"
                              "GET /mervo-pad/searchPADs/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string both = client.read_to_end();
  EXPECT_NE(both.find(R"({"server":"gw.example.net"})"), std::string::npos);
  EXPECT_NE(both.find(R"({"addressbook":[]})"), std::string::npos);
}

// Stands in for the gateway daemon's control socket: records each
// configuration text and answers with a chosen errno.
class FakeGatewaySocket {
 public:
  // Binds and listens before the thread starts, so a client made right after construction finds
  // the socket ready.
  explicit FakeGatewaySocket(std::string path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0) {
      throw std::runtime_error("cannot listen on " + path_);
    }
    thread_ = std::thread([this] { serve(); });
  }
  // serve checks running_ at least every 50 ms poll, so the join waits at most about that long
  // plus any client being served.
  ~FakeGatewaySocket() {
    running_ = false;
    thread_.join();
    ::close(listener_);
  }
  // Applies to the next answers; 0 reports success and a negative value a refusal.
  void answer_errno(int value) { errno_answer_ = value; }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // A request ends at its blank line "\n\n", a closed connection or a 5-second receive timeout;
  // the text is recorded and answered with "errno=N" and a blank line.
  void serve() {
    while (running_) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      timeval timeout{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      std::string text;
      char buffer[1024];
      while (!text.ends_with("\n\n")) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        received_.push_back(text);
      }
      std::string answer = "errno=" + std::to_string(errno_answer_.load()) + "\n\n";
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  std::string path_;
  int listener_ = -1;
  std::atomic<bool> running_{true};
  std::atomic<int> errno_answer_{0};
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// The control socket takes keys in hex, while registration carries them in base64.
std::string hex_of(const std::string& base64_key) { return hex_encode(*base64_decode(base64_key)); }

// Members are built in order: the temp dir before the socket path is used, the fake daemon
// listening before the control socket client, and the store before the service that holds it.
class ProvisioningTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  FakeGatewaySocket daemon{dir.file("wg.sock")};
  WgControlSocket gateway{dir.file("wg.sock")};
  std::unique_ptr<SqliteStore> store = std::move(*SqliteStore::open(dir.file("pads.db")));
  DirectoryService service{*store, DirectorySettings{*AddressPool::parse("100.64.0.0/10"), 2000, kGatewayKey, "gw"},
                           &gateway};
};

TEST_F(ProvisioningTest, RegistrationAddsThePeer) {
  Pad pad{.alias = "tunnelled"};
  Reply reply = service.handle("POST", "/mervo-pad/register", pad.body());
  ASSERT_EQ(reply.status, 201u) << reply.body;
  EXPECT_EQ(testing::json_text(reply.body, "vpnip"), "100.64.0.2");
  ASSERT_EQ(daemon.received().size(), 1u);
  EXPECT_EQ(daemon.received()[0], "set=1\npublic_key=" + hex_of(pad.pub) + "\npreshared_key=" + hex_of(pad.shared) +
                                      "\nreplace_allowed_ips=true\nallowed_ip=100.64.0.2/32\n\n");
}

TEST_F(ProvisioningTest, RefusedPeerFailsTheRegistrationAndStoresNothing) {
  // A refusal from the gateway answers 500 and stores nothing; the same registration then succeeds
  // with .2, so the refused attempt used no address.
  daemon.answer_errno(-22);
  Pad pad{.alias = "refused"};
  Reply reply = service.handle("POST", "/mervo-pad/register", pad.body());
  EXPECT_EQ(reply.status, 500u);
  EXPECT_TRUE(store->all()->empty());
  daemon.answer_errno(0);
  EXPECT_EQ(service.handle("POST", "/mervo-pad/register", pad.body()).status, 201u);
  EXPECT_EQ(testing::json_text(service.find_pad(pad.padaddr).body, "connaddr"), "100.64.0.2:2000");
}

// Three registrations send three texts and provision_all a fourth holding all peers: "set=1", four
// lines per peer and the closing blank line make 1 + 12 + 1 newlines, with the third pad at
// 100.64.0.4.
TEST_F(ProvisioningTest, StartUpAddsEveryStoredPadAgain) {
  std::vector<Pad> pads{Pad{.alias = "a"}, Pad{.alias = "b"}, Pad{.alias = "c"}};
  for (auto& pad : pads) ASSERT_EQ(service.register_pad(pad.body()).status, 201u);
  ASSERT_TRUE(service.provision_all().ok());
  auto texts = daemon.received();
  ASSERT_EQ(texts.size(), 4u);
  const std::string& all = texts.back();
  EXPECT_TRUE(all.starts_with("set=1\n"));
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1 + 4 * 3 + 1);
  for (const auto& pad : pads) EXPECT_NE(all.find("public_key=" + hex_of(pad.pub) + "\n"), std::string::npos);
  EXPECT_NE(all.find("allowed_ip=100.64.0.4/32\n"), std::string::npos);
}

// With no socket at the path, adding a peer fails, and the error text must not contain the
// preshared key.
TEST(ProvisioningWithoutGatewayTest, MissingSocketIsAnError) {
  testing::TempDir dir;
  WgControlSocket gateway(dir.file("absent.sock"));
  PadRecord pad{random_pad_address(), "a", random_wg_key(), random_wg_key(), 0x64400002};
  auto status = gateway.add_peers({&pad, 1});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text().find(pad.wg_shared_key), std::string::npos);
}

}  // namespace
}  // namespace mervo::directory
