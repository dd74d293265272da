// Chat messages between two real pads on loopback: the page's request 66 on
// one pad, the event 66 on the other pad's page, the key exchange and its
// recovery, and what happens while the receiving page is missing.
#include <gtest/gtest.h>

#include <future>

#include "tests/messaging/pad_harness.h"

namespace mervo::testing {
namespace {

using namespace std::chrono_literals;

// Both strings are counted in pad B's log to tell connections and key exchanges apart.
constexpr const char* kNewConnection = "new connection address=";
constexpr const char* kKeyInitLine = "KEY_INIT KEY_INIT";

// Returns nullopt when call produced no reply; otherwise it returns the reply's code, whatever
// that code is.
std::optional<std::uint16_t> send_chat(WsClient& api, const std::string& to, const std::string& text) {
  auto reply = call(api, code::MSG, message_record(to, text));
  if (!reply) return std::nullopt;
  return reply->msgtype;
}

// Waits (bounded) until `pad` logged `text` at least `count` times.
bool wait_count(Pad& pad, const std::string& text, std::size_t count) {
  // Polls every 20 ms for up to 10 s. A count above `count` also succeeds.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (pad.count_in_log(text) < count) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(Chat, FirstMessageAgreesAKeyAndLaterOnesNeedOneConnection) {
  TwoPads pads;
  ASSERT_TRUE(pads.ready()) << pads.a.log() << pads.b.log();
  auto events = TwoPads::open_events(pads.b);
  ASSERT_TRUE(events);

  // The baseline is taken after ready(), because setting up the pads already opened connections to
  // B.
  const std::size_t connections = pads.b.count_in_log(kNewConnection);
  EXPECT_EQ(send_chat(*pads.a_api, pads.b.address, "hello bob"), code::MSG_ACK) << pads.a.log();
  auto first = read_event(*events);
  ASSERT_TRUE(first) << pads.b.log();
  EXPECT_EQ(first->padaddress, pads.a.address);
  EXPECT_EQ(first->text, "hello bob");
  // A time in milliseconds would be three digits longer.
  EXPECT_EQ(std::to_string(first->timestamp).size(), 10u);  // seconds
  // The first message costs B two incoming connections, one for the key exchange and one for the
  // message. The exact check after the wait rules out a third.
  ASSERT_TRUE(wait_count(pads.b, kNewConnection, connections + 2));
  EXPECT_EQ(pads.b.count_in_log(kNewConnection), connections + 2);
  EXPECT_EQ(pads.b.count_in_log(kKeyInitLine), 1u);
  // The key exchange came first, then the message.
  std::string log = pads.b.log();
  EXPECT_LT(log.find(kKeyInitLine), log.find("MSG message=hello bob"));

  EXPECT_EQ(send_chat(*pads.a_api, pads.b.address, "second"), code::MSG_ACK);
  auto second = read_event(*events);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "second");
  // The second message reuses the agreed key: one more connection and no new KEY_INIT line.
  ASSERT_TRUE(wait_count(pads.b, kNewConnection, connections + 3));
  EXPECT_EQ(pads.b.count_in_log(kNewConnection), connections + 3);
  EXPECT_EQ(pads.b.count_in_log(kKeyInitLine), 1u);

  // And back the other way.
  auto a_events = TwoPads::open_events(pads.a);
  ASSERT_TRUE(a_events);
  EXPECT_EQ(send_chat(*pads.b_api, pads.a.address, "hi alice"), code::MSG_ACK);
  auto reply = read_event(*a_events);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->padaddress, pads.b.address);
  EXPECT_EQ(reply->text, "hi alice");
}

TEST(Chat, TextsArriveExactlyAsThePageWroteThem) {
  TwoPads pads;
  ASSERT_TRUE(pads.ready());
  auto events = TwoPads::open_events(pads.b);
  ASSERT_TRUE(events);
  // The page writes every character outside 7-bit ASCII as a backslash-u escape.
  for (std::string text : {std::string(R"(caf\u00e9 \ud83d\ude00 and \u00fcber)"), std::string(R"(quotes "x" and \\ back)"),
                           std::string(""), std::string("tab\tnew\nline"), std::string(3000, 'z')}) {
    // Each text must come back byte for byte, with the backslash escapes kept literally. The cases
    // include an empty text, a tab and a newline, and 3000 characters.
    EXPECT_EQ(send_chat(*pads.a_api, pads.b.address, text), code::MSG_ACK) << text;
    auto got = read_event(*events);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->text, text);
    EXPECT_EQ(got->padaddress, pads.a.address);
  }
}

TEST(Chat, RestartedPeerLostItsKeyAndANewOneIsAgreed) {
  TwoPads pads;
  ASSERT_TRUE(pads.ready());
  {
    // The events socket lives in this inner scope, so B's page is closed before B is killed.
    auto events = TwoPads::open_events(pads.b);
    ASSERT_TRUE(events);
    EXPECT_EQ(send_chat(*pads.a_api, pads.b.address, "before"), code::MSG_ACK);
    ASSERT_TRUE(read_event(*events));
  }
  // The restarted B starts without the key agreed before, while A still holds it.
  pads.b.kill();
  pads.b.use_own_web_address();
  ASSERT_TRUE(pads.b.start()) << pads.b.log();
  auto b_api = pads.b.open("/wsapi");
  ASSERT_TRUE(b_api);
  auto unlocked = log_in(*b_api, "bob", TwoPads::kPasswordB);
  ASSERT_TRUE(unlocked);
  ASSERT_EQ(unlocked->msgtype, code::UNLOCK);
  auto events = TwoPads::open_events(pads.b);
  ASSERT_TRUE(events);

  const std::size_t key_errors = pads.a.count_in_log("node send completed with key error");
  const std::size_t key_inits = pads.b.count_in_log(kKeyInitLine);  // both of B's runs
  EXPECT_EQ(send_chat(*pads.a_api, pads.b.address, "after restart"), code::MSG_ACK) << pads.a.log();
  auto got = read_event(*events);
  ASSERT_TRUE(got) << pads.b.log();
  EXPECT_EQ(got->text, "after restart");
  // Exactly one failed send on A with the old key and exactly one new exchange on B show the key
  // was replaced once and the message still arrived.
  EXPECT_EQ(pads.a.count_in_log("node send completed with key error"), key_errors + 1);
  EXPECT_EQ(pads.b.count_in_log(kKeyInitLine), key_inits + 1);
}

TEST(Chat, StoppedPeerIsReportedOffline) {
  TwoPads pads;
  ASSERT_TRUE(pads.ready());
  // With B gone, A's dial fails and the request is answered OFFLINE.
  pads.b.kill();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(send_chat(*pads.a_api, pads.b.address, "anyone?"), code::OFFLINE);
  // The dial's 5-second limit bounds it; reported for the record, not asserted.
  std::printf("stopped peer answered after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
}

TEST(Chat, UnknownAddressIsReportedOffline) {
  TwoPads pads;
  ASSERT_TRUE(pads.ready());
  // Both an address that no running pad has and an empty address are answered OFFLINE.
  EXPECT_EQ(send_chat(*pads.a_api, "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin", "to nobody"), code::OFFLINE);
  EXPECT_EQ(send_chat(*pads.a_api, "", "to nothing"), code::OFFLINE);
}

TEST(Chat, WithoutAPageTheSenderTimesOutAndTheMessageWaitsForThePage) {
  TwoPads pads;
  ASSERT_TRUE(pads.ready());
  // No events socket is open on B, so A's send is answered OFFLINE. B still keeps the message and
  // hands it to the first page that opens.
  EXPECT_EQ(send_chat(*pads.a_api, pads.b.address, "held for you"), code::OFFLINE);
  auto events = TwoPads::open_events(pads.b);
  ASSERT_TRUE(events);
  auto got = read_event(*events);
  ASSERT_TRUE(got) << pads.b.log();
  EXPECT_EQ(got->padaddress, pads.a.address);
  EXPECT_EQ(got->text, "held for you");
}

TEST(Chat, MessageForAVanishedPageReachesTheNextPage) {
  TwoPads pads;
  ASSERT_TRUE(pads.ready());
  {
    auto events = TwoPads::open_events(pads.b);
    ASSERT_TRUE(events);
    EXPECT_EQ(send_chat(*pads.a_api, pads.b.address, "key first"), code::MSG_ACK);
    ASSERT_TRUE(read_event(*events));
  }
  // Four rounds are run because whether a stale loop picks up the message first depends on timing.
  for (int round = 0; round < 4; ++round) {
    auto stale = TwoPads::open_events(pads.b);
    ASSERT_TRUE(stale);
    const std::string text = "round " + std::to_string(round);
    stale->drop();  // the page vanished without a close handshake
    // The send runs on another thread because it does not finish until B delivers. If an assertion
    // returns early, the std::async future's destructor still waits for it, so `text` and `pads`
    // outlive the send.
    auto sent = std::async(std::launch::async, [&] { return send_chat(*pads.a_api, pads.b.address, text); });
    (void)pads.b.wait_log("message received: " + pads.a.address + " " + text, 2s);
    auto next = TwoPads::open_events(pads.b);
    ASSERT_TRUE(next);
    auto got = read_event(*next);
    ASSERT_TRUE(got) << "round " << round << "\n" << pads.b.log();
    EXPECT_EQ(got->text, text);
    // MSG_ACK arrives only after the message reached the new page.
    EXPECT_EQ(sent.get(), code::MSG_ACK);
  }
  // How often a stale loop took the message first (depends on timing; shown, not asserted).
  std::printf("messages taken by a vanished page's loop and passed on: %zu of 4\n", pads.b.count_in_log("write failed:"));
}

}  // namespace
}  // namespace mervo::testing
