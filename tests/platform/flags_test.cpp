/*
 * Checks FlagSet parsing with the pad's own set of four boolean flags and one text flag. A table
 * of argument lists gives the expected outcome kind for each and, when parsing succeeds, the value
 * of every flag and the arguments left unparsed; bound variables and get_bool or get_text must
 * agree. Further tests pin down the usage text, the first line of each complaint, the argc/argv
 * form, and that adding a flag writes its default into its target.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/flags.h"

using namespace mervo;

namespace {

// The pad's own flag set.
struct PadFlags {
  // The set's name appears in the usage header that a later test checks.
  FlagSet set{"mervo-pad"};
  bool no_vpn = false;
  std::string address;
  PadFlags() {
    // Only no-vpn and address are bound to variables; the other flags are read back through
    // get_bool.
    set.add_bool("no-vpn", false, "no-vpn default false, set it to 'true' to run pad without vpn", &no_vpn);
    set.add_bool("newpad", false, "Generate new PAD configuration, keys and address");
    set.add_bool("debug", false, "for debugging");
    set.add_bool("noui", false, "for no ui run");
    set.add_text("address", "", "for specific address", &address);
  }
};

// Help and bad cases give only name, args and kind; the remaining fields stay value-initialised
// and go unchecked, because the test returns early for those kinds.
struct Case {
  const char* name;
  std::vector<std::string> args;
  FlagOutcome::Kind kind;
  bool newpad;
  bool debug;
  bool noui;
  bool no_vpn;
  std::string address;
  std::vector<std::string> rest;
};

using K = FlagOutcome::Kind;

class FlagCases : public ::testing::TestWithParam<Case> {};

TEST_P(FlagCases, Parse) {
  const Case& c = GetParam();
  PadFlags flags;
  FlagOutcome outcome = flags.set.parse(c.args);
  ASSERT_EQ(outcome.kind, c.kind) << c.name << ": " << outcome.message;
  if (c.kind != K::ok) return;
  EXPECT_EQ(flags.set.get_bool("newpad"), c.newpad);
  EXPECT_EQ(flags.set.get_bool("debug"), c.debug);
  EXPECT_EQ(flags.set.get_bool("noui"), c.noui);
  EXPECT_EQ(flags.no_vpn, c.no_vpn);
  // Both the bound variable and get_bool are compared, so a parse must update both.
  EXPECT_EQ(flags.set.get_bool("no-vpn"), c.no_vpn);
  EXPECT_EQ(flags.address, c.address);
  EXPECT_EQ(flags.set.get_text("address"), c.address);
  EXPECT_EQ(outcome.rest, c.rest);
}

// The table fixes these rules: one or two dashes, never three; names are case-sensitive; a boolean
// accepts only the shown spellings, an empty value is bad, and it never takes the next argument; a
// text flag takes the next argument even when it looks like a flag, or everything after the first
// '='; the last setting of a flag wins; parsing stops at the first non-flag or a lone '-', both
// kept in rest, while '--' is dropped; help after other flags still gives help.
INSTANTIATE_TEST_SUITE_P(
    Table, FlagCases,
    ::testing::Values(
        Case{"none", {}, K::ok, false, false, false, false, "", {}},
        Case{"bare_bools", {"-newpad", "--debug", "-noui", "--no-vpn"}, K::ok, true, true, true, true, "", {}},
        Case{"bool_equals", {"-debug=true", "-noui=false", "--no-vpn=1"}, K::ok, false, true, false, true, "", {}},
        Case{"bool_spellings", {"-debug=t", "-noui=TRUE", "-newpad=True", "-no-vpn=T"}, K::ok, true, true, true, true, "", {}},
        Case{"bool_off_spellings", {"-debug", "-debug=0", "-noui", "-noui=F", "-newpad=FALSE"}, K::ok, false, false, false, false, "", {}},
        Case{"text_next_argument", {"-address", "10.1.2.3"}, K::ok, false, false, false, false, "10.1.2.3", {}},
        Case{"text_equals", {"--address=10.1.2.3"}, K::ok, false, false, false, false, "10.1.2.3", {}},
        Case{"text_equals_empty", {"-address="}, K::ok, false, false, false, false, "", {}},
        Case{"text_next_looks_like_flag", {"-address", "-debug"}, K::ok, false, false, false, false, "-debug", {}},
        Case{"text_equals_keeps_equals", {"-address=a=b"}, K::ok, false, false, false, false, "a=b", {}},
        Case{"stops_at_non_flag", {"-debug", "serve", "-noui", "-bogus"}, K::ok, false, true, false, false, "", {"serve", "-noui", "-bogus"}},
        Case{"lone_dash_is_not_a_flag", {"-", "-debug"}, K::ok, false, false, false, false, "", {"-", "-debug"}},
        Case{"double_dash_ends_flags", {"-noui", "--", "-debug"}, K::ok, false, false, true, false, "", {"-debug"}},
        Case{"bool_does_not_take_next", {"-debug", "false"}, K::ok, false, true, false, false, "", {"false"}},
        Case{"help_short", {"-h"}, K::help},
        Case{"help_long", {"-help"}, K::help},
        Case{"help_double_dash", {"--help"}, K::help},
        Case{"help_after_flags", {"-debug", "-h"}, K::help},
        Case{"unknown_flag", {"-verbose"}, K::bad},
        Case{"unknown_after_good", {"-debug", "--verbose=1"}, K::bad},
        Case{"bad_bool_value", {"-debug=yes"}, K::bad},
        Case{"empty_bool_value", {"-debug="}, K::bad},
        Case{"text_missing_value", {"-address"}, K::bad},
        Case{"three_dashes", {"---debug"}, K::bad},
        Case{"dash_equals", {"-=x"}, K::bad},
        Case{"case_matters", {"-Debug"}, K::bad}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace

// The help message is exactly usage(), which begins with a header naming the set; a text flag is
// listed with the word text after its name.
TEST(Flags, UsageListsEveryFlagWithItsHelp) {
  PadFlags flags;
  FlagOutcome outcome = flags.set.parse(std::vector<std::string>{"-help"});
  ASSERT_EQ(outcome.kind, K::help);
  EXPECT_EQ(outcome.message, flags.set.usage());
  EXPECT_EQ(outcome.message.rfind("Usage of mervo-pad:\n", 0), 0u);
  for (const char* text : {"-newpad", "Generate new PAD configuration, keys and address", "-debug", "for debugging",
                           "-noui", "for no ui run", "-address text", "for specific address", "-no-vpn",
                           "no-vpn default false, set it to 'true' to run pad without vpn"})
    EXPECT_NE(outcome.message.find(text), std::string::npos) << text;
}

// A bad outcome's message is one complaint line, a line feed, then the full usage text.
TEST(Flags, BadOutcomeGivesComplaintThenUsage) {
  PadFlags flags;
  FlagOutcome unknown = flags.set.parse(std::vector<std::string>{"-verbose"});
  ASSERT_EQ(unknown.kind, K::bad);
  EXPECT_EQ(unknown.message, "flag provided but not defined: -verbose\n" + flags.set.usage());

  FlagOutcome bad_value = flags.set.parse(std::vector<std::string>{"-debug=maybe"});
  EXPECT_EQ(bad_value.message.substr(0, bad_value.message.find('\n')), "invalid boolean value \"maybe\" for -debug");

  FlagOutcome missing = flags.set.parse(std::vector<std::string>{"-address"});
  EXPECT_EQ(missing.message.substr(0, missing.message.find('\n')), "flag needs an argument: -address");
}

// argc is 4: argv[0], the program name, is skipped and the trailing nullptr is not counted.
TEST(Flags, ArgcArgvSkipsProgramName) {
  PadFlags flags;
  const char* argv[] = {"mervo-pad", "-address", "192.0.2.1", "-noui", nullptr};
  FlagOutcome outcome = flags.set.parse(4, argv);
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(flags.address, "192.0.2.1");
  EXPECT_TRUE(flags.set.get_bool("noui"));
}

// Adding a flag writes its default into the target at once, before any parse, and usage shows both
// of these defaults after their help text. Asking for a flag that was never added gives false or
// an empty string rather than an error.
TEST(Flags, DefaultsApplyToTargetsAndShowInUsage) {
  FlagSet set("prog");
  bool on = false;
  std::string text = "old";
  set.add_bool("on", true, "starts on", &on);
  set.add_text("where", "here", "a place", &text);
  EXPECT_TRUE(on);
  EXPECT_EQ(text, "here");
  EXPECT_NE(set.usage().find("starts on (default true)"), std::string::npos);
  EXPECT_NE(set.usage().find("a place (default here)"), std::string::npos);
  EXPECT_FALSE(set.get_bool("unknown"));
  EXPECT_EQ(set.get_text("unknown"), "");
}
