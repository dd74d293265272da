// Passwords outside ASCII: the page sends each character as one byte inside
// its Base64, the console hands over UTF-8; both must open the same keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/messaging/pad_harness.h"

namespace mervo::testing {
namespace {

using namespace std::chrono_literals;

// Both accented letters are at or below U+00FF, so page_base64 accepts this password.
const std::string kPassword = "pässwörd";

std::string node_address_in(const Pad& pad) {
  std::smatch m;
  std::string text = read_text(pad.config_path());
  // Needs the exact spacing of the written file; gives an empty string when the line is missing.
  if (!std::regex_search(text, m, std::regex("NodeAddress          = ([^\r\n]*)"))) return {};
  return m[1];
}

void expect_locked(WsClient& api, const std::string& what) {
  // ABREQUEST must answer ERROR while the pad is locked, which shows that a refused unlock changed
  // nothing.
  auto refused = call(api, code::ABREQUEST);
  ASSERT_TRUE(refused) << what;
  EXPECT_EQ(refused->msgtype, code::ERROR) << what;
}

TEST(Password, PageSignUpAndLogInWithCharactersAboveAscii) {
  Directory directory;
  ASSERT_TRUE(directory.ok());
  Pad pad("127.0.21.4");
  ASSERT_TRUE(pad.start()) << pad.log();
  {
    auto api = pad.open("/wsapi");
    ASSERT_TRUE(api);
    // The page's Base64 carries ä and ö as the single bytes E4 and F6.
    ASSERT_NE(data_bytes(sign_up_record("alice", kPassword)).value().find("p\xE4ssw\xF6rd"), std::string::npos);
    ASSERT_FALSE(sign_up(pad, *api, "alice", kPassword).empty()) << pad.log();
  }
  pad.kill();
  // Sign-up wrote a configuration file; this points its page address back at this pad's host so
  // the restart serves where open() connects.
  pad.use_own_web_address();
  ASSERT_TRUE(pad.start()) << pad.log();
  auto api = pad.open("/wsapi");
  ASSERT_TRUE(api);
  auto init = call(*api, code::INIT);
  ASSERT_TRUE(init);
  // ACK_INIT shows that the configuration survived the restart and is waiting for a password.
  ASSERT_EQ(init->msgtype, code::ACK_INIT);

  struct Refused {
    std::string what;
    std::string data;
  };
  // Each record must get ERROR and leave the pad locked; the list also covers an unterminated
  // inner object and a non-string password.
  const Refused refused[] = {
      {"ascii look-alike", log_in_record("alice", "passwörd")},
      {"last letter differs", log_in_record("alice", "pässwörð")},
      {"empty", log_in_record("alice", "")},
      {"the UTF-8 bytes sent one per character", log_in_record("alice", "p\xC3\x83\xC2\xA4ssw\xC3\x83\xC2\xB6rd")},
      {"broken inner JSON", page_base64(R"({"alias":"alice","password":"pässwörd")").value()},
      {"inner JSON of another type", page_base64(R"({"alias":"alice","password":42})").value()},
  };
  for (const auto& r : refused) {
    auto reply = call(*api, code::UNLOCK, r.data);
    ASSERT_TRUE(reply) << r.what;
    EXPECT_EQ(reply->msgtype, code::ERROR) << r.what;
    expect_locked(*api, r.what);
  }
  // The right password on the same connection unlocks, and the reply carries the address from
  // sign-up. The log is searched for the password's UTF-8 form.
  auto unlocked = call(*api, code::UNLOCK, log_in_record("alice", kPassword));
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(unlocked->msgtype, code::UNLOCK);
  EXPECT_EQ(data_bytes(unlocked->data), pad.address);
  EXPECT_EQ(pad.log().find(kPassword), std::string::npos);
}

TEST(Password, ConsoleMadePadUnlocksFromThePage) {
  Directory directory;
  ASSERT_TRUE(directory.ok());
  Pad pad("127.0.21.5");
  // The console types UTF-8. The run serves on the created file's 127.0.0.1:8080 once the
  // pad exists, so it is stopped as soon as the pad is made.
  pad.launch({"-newpad", "-no-vpn", "-noui", "-debug"}, "carol\n1.1.1.1\n2000\n" + kPassword + "\n");
  ASSERT_TRUE(pad.wait_log("New PAD created!", 60s)) << pad.log();
  pad.kill();
  // Every prompt must appear in the output, and the typed password must never be echoed.
  std::string dialogue = pad.log();
  for (const char* prompt : {"Enter username: ", "Enter PAD(VPN) IP Address: ", "Enter PAD Port: ", "Enter key password: "})
    EXPECT_NE(dialogue.find(prompt), std::string::npos) << prompt;
  EXPECT_EQ(dialogue.find(kPassword), std::string::npos);
  // The address comes from the created file, and a .node file named after it must exist.
  pad.address = node_address_in(pad);
  ASSERT_FALSE(pad.address.empty()) << read_text(pad.config_path());
  EXPECT_TRUE(std::filesystem::exists(pad.folder() + "/" + pad.address + ".node"));

  pad.use_own_web_address();
  ASSERT_TRUE(pad.start()) << pad.log();
  auto api = pad.open("/wsapi");
  ASSERT_TRUE(api);
  // log_in sends INIT before its UNLOCK; the later plain UNLOCK reuses that state without another
  // INIT.
  auto wrong = log_in(*api, "carol", "passwörd");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->msgtype, code::ERROR);
  auto unlocked = call(*api, code::UNLOCK, log_in_record("carol", kPassword));
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(unlocked->msgtype, code::UNLOCK);
  EXPECT_EQ(data_bytes(unlocked->data), pad.address);
}

}  // namespace
}  // namespace mervo::testing
