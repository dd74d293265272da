// The command channel of real pads, driven as the page drives it: sign-up,
// log-in after a restart, contacts, the status check, frames it refuses, and
// the requests that end the process.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/messaging/pad_harness.h"

namespace mervo::testing {
namespace {

using namespace std::chrono_literals;

std::string regex_quote(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\/])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The configuration file of a new pad, byte for byte but for the keys.
std::string config_pattern(const std::string& alias, const std::string& address) {
  // 43 Base64 characters plus '=' is the length of 32 encoded bytes.
  const std::string b64key = "[A-Za-z0-9+/]{43}=";
  return "\\[mynode\\]\r\n"
         "AddressBookFolder    = nodes\\.ab\r\n"
         "Username             = " + alias + "\r\n"
         "NodeAddress          = " + address + "\r\n"
         "PrivateKey           = [1-9A-HJ-NP-Za-km-z]+\r\n"
         "IpAddressAndPort     = (127\\.0\\.20\\.[0-9]+):2000\r\n"
         "WebClientHostAndPort = 127\\.0\\.0\\.1:8080\r\n"
         "DnsUrl               = " + regex_quote(kDirectoryUrl) + "\r\n"
         "\r\n"
         "\\[vpn\\]\r\n"
         "Address             = \\1/32\r\n"
         "PrivateKey          = " + b64key + "\r\n"
         "PublicKey           = [^\r\n]*\r\n"
         "PresharedKey        = " + b64key + "\r\n"
         "AllowedIPs          = 100\\.64\\.0\\.0/10\r\n"
         "Endpoint            = 127\\.0\\.0\\.1:13231\r\n"
         "PersistentKeepalive = 30\r\n";
}

// This is the contact file layout with aligned '=' signs. It is used both for a pad's own file and
// for contacts saved into its address book.
std::string own_contact_text(const std::string& alias, const std::string& address, const std::string& ip_and_port) {
  return "[node]\r\nUsername         = " + alias + "\r\nNodeAddress      = " + address +
         "\r\nIpAddressAndPort = " + ip_and_port + "\r\n";
}

std::string listen_address_of(const Pad& pad) {
  std::smatch m;
  std::string text = read_text(pad.config_path());
  // The five spaces match only the [mynode] line layout. The result is the whole "ip:port" value,
  // or empty when the line is missing.
  if (!std::regex_search(text, m, std::regex("IpAddressAndPort     = ([^\r\n]*)"))) return {};
  return m[1];
}

TEST(LocalApi, SignUpOfTwoPadsThenRestartAndLogIn) {
  TwoPads pads;
  ASSERT_TRUE(pads.ready()) << pads.a.log() << pads.b.log();
  ASSERT_NE(pads.a.address, pads.b.address);
  for (Pad* pad : {&pads.a, &pads.b}) {
    const std::string alias = pad == &pads.a ? "alice" : "bob";
    EXPECT_GE(pad->address.size(), 43u);
    std::string config = read_text(pad->config_path());
    EXPECT_TRUE(std::regex_match(config, std::regex(config_pattern(alias, pad->address)))) << config;
    std::string listen = listen_address_of(*pad);
    // Each pad's own contact file sits in the folder root, named by its address, and repeats its
    // listen address.
    EXPECT_EQ(read_text(pad->folder() + "/" + pad->address + ".node"), own_contact_text(alias, pad->address, listen));
    EXPECT_TRUE(std::filesystem::is_directory(pad->folder() + "/nodes.ab"));
    // The pad's own file is kept out of its address book.
    EXPECT_FALSE(std::filesystem::exists(pad->folder() + "/nodes.ab/" + pad->address + ".node"));
  }
  // Two pads never share a listen address here.
  EXPECT_NE(listen_address_of(pads.a), listen_address_of(pads.b));

  // Restart A on its own local address and log in.
  pads.a.kill();
  pads.a.use_own_web_address();
  ASSERT_TRUE(pads.a.start()) << pads.a.log();
  auto api = pads.a.open("/wsapi");
  ASSERT_TRUE(api);
  auto init = call(*api, code::INIT);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->msgtype, code::ACK_INIT);
  // A wrong password is answered ERROR and leaves the pad locked, which the next request confirms.
  auto wrong = call(*api, code::UNLOCK, log_in_record("alice", "not-the-password"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->msgtype, code::ERROR);
  auto locked = call(*api, code::ABREQUEST);  // the status is still INIT
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->msgtype, code::ERROR);
  auto right = call(*api, code::UNLOCK, log_in_record("alice", TwoPads::kPasswordA));
  ASSERT_TRUE(right);
  EXPECT_EQ(right->msgtype, code::UNLOCK);
  // The UNLOCK reply carries the pad's own address as its data.
  EXPECT_EQ(data_bytes(right->data), pads.a.address);
  auto book = call(*api, code::ABREQUEST);
  ASSERT_TRUE(book);
  EXPECT_EQ(book->msgtype, code::ABREPLY);
  // An empty address book is sent as null, not as an empty array.
  EXPECT_EQ(data_bytes(book->data), R"({"addressbook":null})");
  // The reply's time is in seconds.
  EXPECT_EQ(std::to_string(right->timestamp).size(), 10u);

  // Signing up again on the unlocked pad would replace its identity: refused, nothing written.
  const std::string before = read_text(pads.a.config_path());
  auto again = call(*api, code::NEWCONFIG, sign_up_record("mallory", "other-password"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->msgtype, code::ERROR);
  // The configuration is compared byte for byte with the copy taken before the refused sign-up.
  EXPECT_EQ(read_text(pads.a.config_path()), before);
}

TEST(LocalApi, ContactsSaveListSearchRemove) {
  TwoPads pads;
  ASSERT_TRUE(pads.ready()) << pads.a.log() << pads.b.log();
  auto& api = *pads.a_api;

  // The request names only an alias and an address, yet the saved file must equal B's own layout,
  // including B's listen address.
  auto saved = call(api, code::ABSAVE, contact_record("bob", pads.b.address));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->msgtype, code::ABSAVEREPLY);
  const std::string contact_file = pads.a.folder() + "/nodes.ab/" + pads.b.address + ".node";
  EXPECT_EQ(read_text(contact_file), own_contact_text("bob", pads.b.address, listen_address_of(pads.b)));

  auto listed = call(api, code::ABREQUEST);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->msgtype, code::ABREPLY);
  // The listing is compared exactly: a single entry, with alias before padaddress.
  EXPECT_EQ(data_bytes(listed->data), R"({"addressbook":[{"alias":"bob","padaddress":")" + pads.b.address + "\"}]}");

  // The search term is sent Base64-encoded, as the page sends it. "bo" matches bob, and A's own
  // address is absent because it is not in the book.
  auto found = call(api, code::ABSEARCH, page_base64("bo").value());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->msgtype, code::ABSEARCHREPLY);
  auto answer = data_bytes(found->data).value_or("");
  EXPECT_NE(answer.find(pads.b.address), std::string::npos) << answer;
  EXPECT_EQ(answer.find(pads.a.address), std::string::npos) << answer;

  // An address that is not Base58 never becomes a file name.
  auto bad = call(api, code::ABSAVE, contact_record("x", "../../mervo-pad"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->msgtype, code::ERROR);

  auto removed = call(api, code::ABDELETE, contact_record("bob", pads.b.address));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->msgtype, code::ABDELETEREPLY);
  EXPECT_FALSE(std::filesystem::exists(contact_file));
  // Deleting a contact that is already gone is answered ERROR.
  auto again = call(api, code::ABDELETE, contact_record("bob", pads.b.address));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->msgtype, code::ERROR);
  auto empty = call(api, code::ABREQUEST);
  ASSERT_TRUE(empty);
  // Once the last contact is removed, the book is reported as null again.
  EXPECT_EQ(data_bytes(empty->data), R"({"addressbook":null})");
}

// Each Step holds a request code, its data, and the reply code expected for it.
struct Step {
  std::uint16_t request;
  std::string data;
  std::uint16_t reply;
};

// n numbers the steps in failure messages. An ASSERT_TRUE in this void helper only leaves
// run_steps; the calling test carries on.
void run_steps(WsClient& api, const std::vector<Step>& steps) {
  int n = 0;
  for (const auto& step : steps) {
    auto reply = call(api, step.request, step.data);
    ASSERT_TRUE(reply) << "step " << n << " request " << step.request;
    EXPECT_EQ(reply->msgtype, step.reply) << "step " << n << " request " << step.request;
    ++n;
  }
}

TEST(LocalApi, StatusGatingOfAPadWithAConfiguration) {
  TwoPads pads;
  ASSERT_TRUE(pads.ready()) << pads.a.log();
  pads.a.kill();
  pads.a.use_own_web_address();
  ASSERT_TRUE(pads.a.start()) << pads.a.log();
  auto api = pads.a.open("/wsapi");
  ASSERT_TRUE(api);
  const std::string right = log_in_record("alice", TwoPads::kPasswordA);
  const std::string wrong = log_in_record("alice", "wrong");
  const std::string message = message_record(pads.b.address, "gated");
  // The steps run in order on one socket, and each depends on the status the previous one left.
  // The pad moves from OFFLINE to INIT, then to ONLINE, and INIT takes it back to locked.
  run_steps(*api, {
                      // OFFLINE: only INIT, log-in and exit pass
                      {code::ABREQUEST, "", code::ERROR},
                      {code::MSG, message, code::ERROR},
                      {code::NEWCONFIG, sign_up_record("x", "y"), code::ERROR},
                      {code::KILL, "", code::ERROR},
                      {code::CHECK_VPN, "", code::ERROR},
                      {code::UNLOCK, wrong, code::ERROR},
                      // INIT
                      {code::INIT, "", code::ACK_INIT},
                      {code::ABREQUEST, "", code::ERROR},
                      {code::DIE, message, code::ERROR},
                      {code::UNLOCK, wrong, code::ERROR},
                      {code::ABSEARCH, "", code::ERROR},
                      {code::UNLOCK, right, code::UNLOCK},
                      // ONLINE: everything passes; unknown codes are errors
                      {code::CHECK_VPN, "", code::ERROR},
                      {9999, "", code::ERROR},
                      {0, "", code::ERROR},
                      {code::ABREQUEST, "", code::ABREPLY},
                      // INIT on an unlocked pad locks it again
                      {code::INIT, "", code::ACK_INIT},
                      {code::ABREQUEST, "", code::ERROR},
                      {code::UNLOCK, right, code::UNLOCK},
                      {code::ABREQUEST, "", code::ABREPLY},
                  });
  // KILL was refused while the pad was offline, so the configuration survives the whole sequence.
  EXPECT_TRUE(std::filesystem::exists(pads.a.config_path()));
}

TEST(LocalApi, StatusGatingOfAPadWithoutAConfiguration) {
  // This pad was never signed up, so it has no configuration.
  Pad pad("127.0.21.3");
  ASSERT_TRUE(pad.start()) << pad.log();
  auto api = pad.open("/wsapi");
  ASSERT_TRUE(api);
  // Without a configuration, INIT answers ACK_INIT_NEW each time, and UNLOCK is refused both
  // before and after it.
  run_steps(*api, {
                      {code::UNLOCK, log_in_record("a", "b"), code::ERROR},
                      {code::ABREQUEST, "", code::ERROR},
                      {code::INIT, "", code::ACK_INIT_NEW},
                      {code::UNLOCK, log_in_record("a", "b"), code::ERROR},
                      {code::KILL, "", code::ERROR},
                      {9999, "", code::ERROR},
                      {code::INIT, "", code::ACK_INIT_NEW},
                  });
  // The pad's folder exists even though nobody signed up.
  EXPECT_TRUE(std::filesystem::is_directory(pad.folder()));
}

TEST(LocalApi, BinaryFrameIsAnsweredBinaryAndTextFrameText) {
  Pad pad("127.0.21.3");
  ASSERT_TRUE(pad.start()) << pad.log();
  auto api = pad.open("/wsapi");
  ASSERT_TRUE(api);
  // The sequence true, false, true switches the frame type both ways on one socket. Each reply's
  // type must follow its request's type.
  for (bool binary : {true, false, true}) {
    auto reply = call(*api, code::INIT, "", binary);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->msgtype, code::ACK_INIT_NEW);
    EXPECT_EQ(reply->binary, binary);
  }
}

TEST(LocalApi, FrameThatIsNotARequestClosesTheSocketWithoutReply) {
  Pad pad("127.0.21.3");
  ASSERT_TRUE(pad.start()) << pad.log();
  // Five malformed frames are sent: text that is not JSON, msgtype as a string, msgtype above
  // 65535, data as a number, and timestamp as a string. Each frame gets a fresh socket because the
  // pad closes the one it received.
  for (std::string frame : {std::string("not json"), std::string(R"({"msgtype":"1000"})"),
                            std::string(R"({"msgtype":70000})"), std::string(R"({"msgtype":1000,"data":1})"),
                            std::string(R"({"msgtype":1000,"timestamp":"x"})")}) {
    auto api = pad.open("/wsapi");
    ASSERT_TRUE(api);
    ASSERT_TRUE(api->send(frame));
    // Up to 10 s pass with no reply, then the socket must be found closed.
    EXPECT_FALSE(api->read(10s)) << frame;
    EXPECT_TRUE(api->closed()) << frame;
  }
  // The pad goes on serving new sockets.
  auto api = pad.open("/wsapi");
  ASSERT_TRUE(api);
  auto reply = call(*api, code::INIT);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->msgtype, code::ACK_INIT_NEW);
  // After refusing the bad frames, the process is still serving and still running.
  EXPECT_TRUE(pad.running());
}

TEST(LocalApi, ForeignOriginIsRefusedWith403) {
  Pad pad("127.0.21.3");
  ASSERT_TRUE(pad.start()) << pad.log();
  // The page's own origin is the scheme, host and port of the pad's web address.
  const std::string own = "http://127.0.21.3:" + std::to_string(Pad::kWebPort);
  for (std::string path : {"/wsapi", "/events"}) {
    WsClient foreign;
    // Both a foreign host and the pad's own host on another port are refused with 403 during the
    // handshake, on /wsapi and on /events alike.
    EXPECT_FALSE(foreign.connect("127.0.21.3", Pad::kWebPort, path, std::string("http://evil.example")));
    EXPECT_EQ(foreign.http_status(), 403) << path;
    WsClient other_port;
    EXPECT_FALSE(other_port.connect("127.0.21.3", Pad::kWebPort, path, std::string("http://127.0.21.3:9999")));
    EXPECT_EQ(other_port.http_status(), 403) << path;
    WsClient same;
    EXPECT_TRUE(same.connect("127.0.21.3", Pad::kWebPort, path, own)) << path;
    WsClient none;
    // A request without an Origin header is accepted.
    EXPECT_TRUE(none.connect("127.0.21.3", Pad::kWebPort, path)) << path;
  }
  EXPECT_TRUE(pad.running());
}

TEST(LocalApi, QuitEndsTheProcessWithStatusOneAndNoReply) {
  Pad pad("127.0.21.3");
  ASSERT_TRUE(pad.start()) << pad.log();
  auto api = pad.open("/wsapi");
  ASSERT_TRUE(api);
  // QUIT is sent without call because no reply comes back.
  ASSERT_TRUE(api->send(page_request(code::QUIT)));
  // The process must end with status 1 within 20 s.
  EXPECT_EQ(pad.wait_exit(20s), 1);
  EXPECT_FALSE(api->read(5s));
  EXPECT_NE(pad.log().find("Exit signal - terminating!"), std::string::npos);
}

TEST(LocalApi, KillWipesTheFolderAndTheSequenceEndsTheProcess) {
  TwoPads pads;
  ASSERT_TRUE(pads.ready()) << pads.a.log();
  auto& api = *pads.a_api;
  // KILL is answered END and wipes the folder, while the process keeps running.
  auto end = call(api, code::KILL);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->msgtype, code::END);
  EXPECT_FALSE(std::filesystem::exists(pads.a.folder()));
  EXPECT_TRUE(pads.a.running());  // the channel stays open after the reply
  // A frame that is not a request ends the handler; the sequence writes its 1313 and ends the process.
  ASSERT_TRUE(api.send("not json"));
  // The final frame written by the ending sequence is awaited for up to 20 s.
  auto last = api.read(20s);
  ASSERT_TRUE(last);
  EXPECT_EQ(parse_reply(last->payload).value().msgtype, code::END);
  EXPECT_EQ(pads.a.wait_exit(20s), 1);
  std::string log = pads.a.log();
  EXPECT_NE(log.find("Received kill pad command"), std::string::npos);
  EXPECT_NE(log.find("Performing final cleanup before termination"), std::string::npos);
  EXPECT_NE(log.find("Process termination initiated. PAD terminating..."), std::string::npos);
}

TEST(LocalApi, KillThenPageGoneStillEndsTheProcess) {
  TwoPads pads;
  ASSERT_TRUE(pads.ready()) << pads.a.log();
  auto end = call(*pads.a_api, code::KILL);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->msgtype, code::END);
  // The socket is dropped without a close handshake. The handler's failed read, logged as "read
  // failed:", still leads to the end of the process.
  pads.a_api->drop();
  EXPECT_EQ(pads.a.wait_exit(20s), 1);
  EXPECT_NE(pads.a.log().find("read failed:"), std::string::npos);
}

TEST(LocalApi, DieNotifiesThePeerAndEndsAfterQuit) {
  TwoPads pads;
  ASSERT_TRUE(pads.ready()) << pads.a.log();
  auto events = TwoPads::open_events(pads.b);
  ASSERT_TRUE(events);
  // DIE carries a last message addressed to B.
  auto end = call(*pads.a_api, code::DIE, message_record(pads.b.address, "so long"));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->msgtype, code::END);
  EXPECT_FALSE(std::filesystem::exists(pads.a.folder()));
  auto farewell = read_event(*events);
  ASSERT_TRUE(farewell) << pads.b.log();
  EXPECT_EQ(farewell->padaddress, pads.a.address);
  // B's page receives the farewell text with a fixed prefix placed before the sender's words.
  EXPECT_EQ(farewell->text, "User terminated his PAD! so long");
  // The page then sends EXIT while unloading: the process ends before the sequence runs.
  ASSERT_TRUE(pads.a_api->send(page_request(code::QUIT)));
  EXPECT_EQ(pads.a.wait_exit(20s), 1);
  // The missing cleanup line shows that QUIT ended the process before the sequence ran.
  EXPECT_EQ(pads.a.log().find("Performing final cleanup before termination"), std::string::npos);
}

TEST(LocalApi, DieWithAnUnreachablePeerIsStillAnswered) {
  TwoPads pads;
  ASSERT_TRUE(pads.ready()) << pads.a.log();
  // With B already stopped, the END answer and the wiped folder must not depend on reaching the
  // peer.
  pads.b.kill();
  auto end = call(*pads.a_api, code::DIE, message_record(pads.b.address, "nobody hears"));
  ASSERT_TRUE(end);
  EXPECT_EQ(end->msgtype, code::END);
  EXPECT_FALSE(std::filesystem::exists(pads.a.folder()));
}

TEST(LocalApi, NoLogLineHoldsAPassword) {
  TwoPads pads;
  ASSERT_TRUE(pads.ready()) << pads.a.log();
  // A distinct wrong password is used so that its absence from the logs is checked as well.
  const std::string wrong_password = "Wr0ng-Secret-Guess";
  pads.a.kill();
  pads.a.use_own_web_address();
  ASSERT_TRUE(pads.a.start()) << pads.a.log();
  auto api = pads.a.open("/wsapi");
  ASSERT_TRUE(api);
  auto failed = log_in(*api, "alice", wrong_password);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->msgtype, code::ERROR);
  auto unlocked = call(*api, code::UNLOCK, log_in_record("alice", TwoPads::kPasswordA));
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(unlocked->msgtype, code::UNLOCK);

  for (Pad* pad : {&pads.a, &pads.b}) {
    std::string log = pad->log();
    // Debug lines must be present, which gives the absence of secrets its meaning.
    EXPECT_NE(log.find("level=debug"), std::string::npos);  // debug lines are on
    // The whole request records are searched for, not only the bare passwords, in the logs of both
    // pads.
    for (const std::string& secret :
         {std::string(TwoPads::kPasswordA), std::string(TwoPads::kPasswordB), wrong_password,
          sign_up_record("alice", TwoPads::kPasswordA), sign_up_record("bob", TwoPads::kPasswordB),
          log_in_record("alice", wrong_password), log_in_record("alice", TwoPads::kPasswordA)})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace mervo::testing
