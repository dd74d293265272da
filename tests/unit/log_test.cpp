/*
 * Checks the platform's text helpers and logger: the spacing rule of join, the verbs of
 * printf-style format, the logger's level filter and its two output forms, and the String names of
 * message types and pad statuses, including the numeric fallback for unnamed values. The capture
 * helper points a Logger at a temporary file, runs one block, then reads back exactly what that
 * block wrote.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "pad/messagetype.h"
#include "platform/codec.h"
#include "platform/log.h"

using namespace mervo;

TEST(LogJoin, SpaceOnlyBetweenTwoNonTextValues) {
  EXPECT_EQ(join("using vpn address=", std::string("10.0.0.1")), "using vpn address=10.0.0.1");
  EXPECT_EQ(join("falling back to default configuration", "Status", std::string("NOCONFIG")),
            "falling back to default configurationStatusNOCONFIG");
  // join puts a space only between two neighbours that are both non-text. For (1, 2, "x", 3, 4): 1
  // and 2 get a space, 2 and "x" touch, "x" and 3 touch, 3 and 4 get a space, giving "1 2x3 4".
  EXPECT_EQ(join(1, 2, "x", 3, 4), "1 2x3 4");
  EXPECT_EQ(join("error send_message", Error("boom")), "error send_messageboom");
  // Errors count as non-text values, so two of them are spaced, while std::string counts as text.
  EXPECT_EQ(join(Error("a"), Error("b")), "a b");
  EXPECT_EQ(join(Bytes{1, 2}), "[1 2]");
}

TEST(LogFormat, Verbs) {
  EXPECT_EQ(format("%d bytes written to %s", 12, "/x"), "12 bytes written to /x");
  // %x writes Bytes as two lowercase hex digits per byte, while %s writes the same bytes as raw
  // characters.
  EXPECT_EQ(format("%s KEY_INIT %x", String(MessageType::KEY_INIT), Bytes{0x0a, 0xff}), "KEY_INIT KEY_INIT 0aff");
  EXPECT_EQ(format("sig=%s", Bytes{'a', 'b'}), "sig=ab");
  EXPECT_EQ(format("100%% %v", Error("e")), "100% e");
  // A verb with no argument left is written as %!s(MISSING) instead of failing.
  EXPECT_EQ(format("%s %s", "one"), "one %!s(MISSING)");
}

namespace {
// The logger keeps writing to f until it is given another output. f is flushed and rewound before
// reading so that every buffered write is read back from the start.
std::string capture(Logger& logger, auto&& fn) {
  std::FILE* f = std::tmpfile();
  logger.set_output(f);
  fn();
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  while (auto n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  std::fclose(f);
  return out;
}
}  // namespace

TEST(Logger, LevelsFilterAndFormsDiffer) {
  Logger logger;
  logger.set_console_form(true);
  auto out = capture(logger, [&] {
    // A fresh Logger does not enable debug, so "hidden" is never written.
    if (logger.enabled(LogLevel::debug)) logger.write(LogLevel::debug, std::source_location::current(), "hidden");
    logger.write(LogLevel::error, std::source_location::current(), "shown");
  });
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  // The console form starts with the abbreviated level and a bracket, and the message follows "]
  // ".
  EXPECT_EQ(out.rfind("ERRO[", 0), 0u) << out;
  EXPECT_NE(out.find("] shown\n"), std::string::npos) << out;

  logger.set_console_form(false);
  logger.set_level(LogLevel::debug);
  logger.set_report_caller(true);
  out = capture(logger, [&] { logger.write(LogLevel::debug, std::source_location::current(), "two words"); });
  // The key=value form quotes a message containing a space, and report_caller adds the func and
  // file keys.
  EXPECT_NE(out.find("level=debug msg=\"two words\" func="), std::string::npos) << out;
  EXPECT_NE(out.find("file=\"log_test.cpp:"), std::string::npos) << out;
  EXPECT_EQ(out.rfind("time=", 0), 0u);
}

TEST(CodeNames, NamedAndFallbackForms) {
  EXPECT_EQ(String(MessageType::MSG_ACK), "MSG_ACK");
  EXPECT_EQ(String(MessageType::KEY_ERROR), "KEY_ERROR");
  // Values with no name fall back to TypeName(number).
  EXPECT_EQ(String(static_cast<MessageType>(182)), "MessageType(182)");
  // PAD_DIE and PAD_QUIT are declared enumerators, yet String gives them the numeric form.
  EXPECT_EQ(String(MessageType::PAD_DIE), "MessageType(1300)");
  EXPECT_EQ(String(MessageType::PAD_QUIT), "MessageType(65535)");
  EXPECT_EQ(String(MessageType::PAD_STATUS), "PAD_STATUS");
  EXPECT_EQ(String(PadStatus::ONLINE), "ONLINE");
  EXPECT_EQ(String(PadStatus::NOCONFIG), "NOCONFIG");
  EXPECT_EQ(String(PadStatus::OFFLINE), "OFFLINE");
  EXPECT_EQ(String(PadStatus::INIT), "INIT");
  EXPECT_EQ(String(static_cast<PadStatus>(3)), "PadStatus(3)");
  EXPECT_EQ(String(static_cast<PadStatus>(255)), "PadStatus(255)");
}
