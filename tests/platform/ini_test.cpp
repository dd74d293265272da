/*
 * Checks the INI writer, the INI reader and two file helpers. write_ini emits sections in
 * insertion order with CR LF line ends, pads keys so the delimiters line up within each section,
 * puts a blank line between sections and quotes values only where needed; it fails on values, key
 * names or section names it cannot write in a form that reads back. parse_ini accepts many looser
 * forms, returns an empty string from get for anything absent, and fails the whole load on one bad
 * line, naming only its number. load_ini reads from disk, and write_file_atomically replaces a
 * file whole with a chosen mode.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "platform/ini.h"
#include "temp_dir.h"

using namespace mervo;
using mervo::testing::TempDir;

namespace {

// Keys are set in the order the expected text lists them, and the byte-for-byte test shows the
// writer keeps that order.
IniFile configuration_file() {
  IniFile file;
  file.set("mynode", "AddressBookFolder", "nodes.ab");
  file.set("mynode", "Username", "alice");
  file.set("mynode", "NodeAddress", "7Hq3bVwGqSx5ZqJ4mhnR5F2kKcvZ8Xo2n1yJpL9dEfQa");
  file.set("mynode", "PrivateKey", "c2FsdA==.bm9uY2U=.Y2lwaGVyK3RleHQ/");
  file.set("mynode", "IpAddressAndPort", "100.64.0.7:2000");
  file.set("mynode", "WebClientHostAndPort", "127.0.0.1:8080");
  file.set("mynode", "DnsUrl", "http://127.0.0.1:8020/mervo-pad/");
  file.set("vpn", "Address", "100.64.0.7/32");
  file.set("vpn", "PrivateKey", "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=");
  file.set("vpn", "PublicKey", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");
  file.set("vpn", "PresharedKey", "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=");
  file.set("vpn", "AllowedIPs", "100.64.0.0/10");
  file.set("vpn", "Endpoint", "127.0.0.1:13231");
  file.set("vpn", "PersistentKeepalive", "30");
  return file;
}

// Delimiters line up one column past the longest key of each section, not of the whole file: in
// [mynode] the longest key has 20 characters, so an 8-character key is followed by 13 spaces,
// while in [vpn] the longest has 19, so its column sits one to the left.
const char kConfigurationText[] =
    "[mynode]\r\n"
    "AddressBookFolder    = nodes.ab\r\n"
    "Username             = alice\r\n"
    "NodeAddress          = 7Hq3bVwGqSx5ZqJ4mhnR5F2kKcvZ8Xo2n1yJpL9dEfQa\r\n"
    "PrivateKey           = c2FsdA==.bm9uY2U=.Y2lwaGVyK3RleHQ/\r\n"
    "IpAddressAndPort     = 100.64.0.7:2000\r\n"
    "WebClientHostAndPort = 127.0.0.1:8080\r\n"
    "DnsUrl               = http://127.0.0.1:8020/mervo-pad/\r\n"
    "\r\n"
    "[vpn]\r\n"
    "Address             = 100.64.0.7/32\r\n"
    "PrivateKey          = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\r\n"
    "PublicKey           = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\r\n"
    "PresharedKey        = FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=\r\n"
    "AllowedIPs          = 100.64.0.0/10\r\n"
    "Endpoint            = 127.0.0.1:13231\r\n"
    "PersistentKeepalive = 30\r\n";

}  // namespace

TEST(IniWrite, ConfigurationFileByteForByte) {
  auto text = write_ini(configuration_file());
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(*text, kConfigurationText);
}

TEST(IniWrite, ContactFileByteForByte) {
  IniFile file;
  file.set("node", "Username", "bob");
  file.set("node", "NodeAddress", "9xYzAbCdEfGhJkLmNpQrStUvWx1234567890abcdefgh");
  file.set("node", "IpAddressAndPort", "100.64.0.9:2000");
  auto text = write_ini(file);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "[node]\r\n"
            "Username         = bob\r\n"
            "NodeAddress      = 9xYzAbCdEfGhJkLmNpQrStUvWx1234567890abcdefgh\r\n"
            "IpAddressAndPort = 100.64.0.9:2000\r\n");
}

// An empty value is written as the key, the padded delimiter and one space; a section without keys
// still gets its header; a blank line goes between sections but not after the last.
TEST(IniWrite, EmptyValuesSectionsAndDefaultSection) {
  IniFile file;
  file.set("a", "Key", "");
  file.section("empty");
  file.set("b", "X", "1");
  auto text = write_ini(file);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "[a]\r\nKey = \r\n\r\n[empty]\r\n\r\n[b]\r\nX = 1\r\n");

  IniFile nothing;
  nothing.section("");  // the unnamed section without keys is not written
  EXPECT_EQ(*write_ini(nothing), "");
}

// Replacing A's value keeps A first; the column is set by Bb, the longest key, so A gets two
// spaces.
TEST(IniWrite, ReplacingAValueKeepsItsPlace) {
  IniFile file;
  file.set("s", "A", "1");
  file.set("s", "Bb", "2");
  file.set("s", "A", "3");
  EXPECT_EQ(*write_ini(file), "[s]\r\nA  = 3\r\nBb = 2\r\n");
}

// Every key set by configuration_file is checked through get, and the sections and their keys must
// come back in file order.
TEST(IniRead, ConfigurationFileReadsBack) {
  auto file = parse_ini(kConfigurationText);
  ASSERT_TRUE(file.ok()) << file.error().text();
  IniFile expected = configuration_file();
  for (const IniSection& section : expected.sections())
    for (const IniKey& key : section.keys) EXPECT_EQ(file->get(section.name, key.name), key.value) << key.name;
  ASSERT_EQ(file->sections().size(), 2u);
  EXPECT_EQ(file->sections()[0].name, "mynode");
  EXPECT_EQ(file->sections()[1].keys.back().name, "PersistentKeepalive");
}

// An expected empty string also covers absent keys and sections, because get returns an empty
// string for them.
struct ReadCase {
  const char* name;
  std::string text;
  const char* section;
  const char* key;
  std::string expected;
};

class IniReadCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniReadCases, ValueAsExpected) {
  const ReadCase& c = GetParam();
  auto file = parse_ini(c.text);
  ASSERT_TRUE(file.ok()) << c.name << ": " << file.error().text();
  EXPECT_EQ(file->get(c.section, c.key), c.expected) << c.name;
}

// The table fixes these reading rules: LF, CR LF, no final line end and a leading UTF-8 byte order
// mark all work; ':' acts like '='; names and values are trimmed; '#' or ';' starts a comment
// line, and an inline one ends an unquoted value even with no space before it; backquotes keep
// ';', '#' and spaces; triple double quotes and backquotes may span lines, keeping line ends as
// written; surrounding single or double quotes are removed; a trailing backslash joins the next
// line, dropping its leading spaces; the later duplicate key wins; keys before any header get an
// empty section name.
INSTANTIATE_TEST_SUITE_P(
    Table, IniReadCases,
    ::testing::Values(
        ReadCase{"lf_line_ends", "[node]\nUsername = bob\nNodeAddress = abc\n", "node", "NodeAddress", "abc"},
        ReadCase{"crlf_line_ends", "[node]\r\nUsername = bob\r\n", "node", "Username", "bob"},
        ReadCase{"no_final_line_end", "[node]\nUsername = bob", "node", "Username", "bob"},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF[node]\r\nUsername = bob\r\n", "node", "Username", "bob"},
        ReadCase{"colon_delimiter", "[node]\nUsername: bob\n", "node", "Username", "bob"},
        ReadCase{"trimmed", "  [ node ]  \n\t Username \t=\t bob  \t\n", "node", "Username", "bob"},
        ReadCase{"comment_lines", "# top\n; other\n[node]\n# Username = x\nUsername = bob\n", "node", "Username", "bob"},
        ReadCase{"inline_hash_comment", "[s]\nk = abc # note\n", "s", "k", "abc"},
        ReadCase{"inline_semicolon_comment", "[s]\nk = abc;note\n", "s", "k", "abc"},
        ReadCase{"comment_after_header", "[s] ; the section\nk = v\n", "s", "k", "v"},
        ReadCase{"backquoted_semicolon", "[s]\nk = `a;b#c`\n", "s", "k", "a;b#c"},
        ReadCase{"backquoted_keeps_spaces", "[s]\nk = ` x `\n", "s", "k", " x "},
        ReadCase{"triple_quoted_single_line", "[s]\nk = \"\"\"a`b\"\"\"\n", "s", "k", "a`b"},
        ReadCase{"triple_quoted_lines", "[s]\nk = \"\"\"one\ntwo\nthree\"\"\"\nn = 1\n", "s", "k", "one\ntwo\nthree"},
        ReadCase{"triple_quoted_crlf_kept", "[s]\r\nk = \"\"\"one\r\ntwo\"\"\"\r\n", "s", "k", "one\r\ntwo"},
        ReadCase{"backquoted_lines", "[s]\nk = `one\ntwo`\n", "s", "k", "one\ntwo"},
        ReadCase{"line_after_quoted_lines", "[s]\nk = \"\"\"one\ntwo\"\"\"\nn = 1\n", "s", "n", "1"},
        ReadCase{"double_quotes_stripped", "[s]\nk = \"  padded  \"\n", "s", "k", "  padded  "},
        ReadCase{"single_quotes_stripped", "[s]\nk = 'x'\n", "s", "k", "x"},
        ReadCase{"inner_quote_kept", "[s]\nk = a\"b\n", "s", "k", "a\"b"},
        ReadCase{"continuation", "[s]\nk = abc\\\n   def\nn = 1\n", "s", "k", "abcdef"},
        ReadCase{"continuation_twice", "[s]\nk = a\\\nb\\\nc\n", "s", "k", "abc"},
        ReadCase{"continuation_next_key_intact", "[s]\nk = a\\\nb\nn = 1\n", "s", "n", "1"},
        ReadCase{"continuation_crlf", "[s]\r\nk = a\\\r\nb\r\n", "s", "k", "ab"},
        ReadCase{"empty_value", "[s]\nk =\n", "s", "k", ""},
        ReadCase{"equals_in_value", "[s]\nk = a=b:c\n", "s", "k", "a=b:c"},
        ReadCase{"missing_key", "[node]\nUsername = bob\n", "node", "NodeAddress", ""},
        ReadCase{"missing_section", "[node]\nUsername = bob\n", "mynode", "Username", ""},
        ReadCase{"names_case_sensitive", "[node]\nusername = bob\n", "node", "Username", ""},
        ReadCase{"section_case_sensitive", "[Node]\nUsername = bob\n", "node", "Username", ""},
        ReadCase{"later_duplicate_wins", "[s]\nk = 1\nk = 2\n", "s", "k", "2"},
        ReadCase{"repeated_section_merges", "[s]\na = 1\n[t]\nb = 2\n[s]\nc = 3\n", "s", "a", "1"},
        ReadCase{"keys_before_any_section", "k = v\n[s]\n", "", "k", "v"},
        ReadCase{"empty_file", "", "s", "k", ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Every CR is removed to make an LF copy; writing both parsed results must give the same text, so
// parsing keeps no trace of the line-end style.
TEST(IniRead, LfAndCrLfFilesLoadTheSame) {
  std::string crlf = kConfigurationText;
  std::string lf;
  for (char c : crlf)
    if (c != '\r') lf += c;
  auto a = parse_ini(crlf);
  auto b = parse_ini(lf);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*write_ini(*a), *write_ini(*b));
}

// One entry per rule: a line with no delimiter, an unclosed header, an empty key, an empty section
// name, text after a header that is not a comment, and triple-quoted or backquoted values that
// never close.
TEST(IniRead, BadLinesFailTheWholeLoad) {
  const char* bad[] = {
      "[s]\njust some text\n",
      "[s]\nk = v\n[unclosed\n",
      "[s]\n= value without name\n",
      "[]\nk = v\n",
      "[s] trailing\n",
      "[s]\nk = \"\"\"never closed\nmore\n",
      "[s]\nk = `never closed\n",
  };
  for (const char* text : bad) {
    auto file = parse_ini(text);
    EXPECT_FALSE(file.ok()) << text;
  }
}

// The error gives the failing line's number, 3 here, but none of that line's text.
TEST(IniRead, ErrorNamesTheLineButNotItsText) {
  auto file = parse_ini("[s]\nk = v\nsecret-looking-line\n");
  ASSERT_FALSE(file.ok());
  EXPECT_NE(file.error().text().find("line 3"), std::string::npos) << file.error().text();
  EXPECT_EQ(file.error().text().find("secret"), std::string::npos);
}

// The expected forms show the writer's choices: bare where possible; backquotes when ';' or '#'
// appears; triple double quotes for a line end or a backquote; double quotes for leading or
// trailing blanks unless ';' also appears; and backquotes for bare text the reader would change,
// such as a trailing backslash or surrounding quotes.
TEST(IniRoundTrip, ValuesThatNeedQuoting) {
  struct Case {
    std::string value;
    std::string written;  // the value as it appears after " = "
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a;b", "`a;b`"},
      {"a#b", "`a#b`"},
      {"two\nlines", "\"\"\"two\nlines\"\"\""},
      {"back`quote", "\"\"\"back`quote\"\"\""},
      {" leading", "\" leading\""},
      {"trailing\t", "\"trailing\t\""},
      {" both ; and ", "` both ; and `"},
      // Bare, these would not read back; they get backquotes.
      {"ends in \\", "`ends in \\`"},
      {"\"quoted\"", "`\"quoted\"`"},
      {"'single'", "`'single'`"},
      {"\"\"\"x", "`\"\"\"x`"},
  };
  for (const Case& c : cases) {
    IniFile file;
    file.set("s", "k", c.value);
    file.set("s", "next", "1");
    auto text = write_ini(file);
    ASSERT_TRUE(text.ok()) << c.value;
    // k is padded to four characters to line up with next; the compared prefix stops where next's
    // line begins, so a multi-line value is compared whole.
    EXPECT_EQ(text->substr(0, text->find("\r\nnext")), "[s]\r\nk    = " + c.written) << c.value;
    auto back = parse_ini(*text);
    ASSERT_TRUE(back.ok()) << c.value;
    EXPECT_EQ(back->get("s", "k"), c.value);
    EXPECT_EQ(back->get("s", "next"), "1");
  }
}

// These values only need to read back unchanged; their exact written form is not checked.
TEST(IniRoundTrip, MoreAwkwardValues) {
  const std::string values[] = {"", "x = y", "a\r\nb", "\r", "`\n`", "a\"\"\"b", "[not a section]", "# not a comment",
                                "\\", "\"", "'", "\"\"", "mixed ` and ;", "ünïcödé"};
  for (const std::string& value : values) {
    IniFile file;
    file.set("s", "k", value);
    file.set("s", "after", "2");
    auto text = write_ini(file);
    ASSERT_TRUE(text.ok()) << value;
    auto back = parse_ini(*text);
    ASSERT_TRUE(back.ok()) << value;
    EXPECT_EQ(back->get("s", "k"), value);
    EXPECT_EQ(back->get("s", "after"), "2");
  }
}

TEST(IniWrite, RefusesWhatCannotBeReadBack) {
  IniFile value;
  value.set("s", "k", "`\"\"\"\nx");  // no quoting keeps this
  EXPECT_FALSE(write_ini(value).ok());
  // Key names holding a delimiter, having no characters, starting with a blank or a comment sign,
  // or holding a line end are refused, as is a section name containing ']'.
  for (const char* name : {"a=b", "a:b", "", " padded", "#k", "line\nbreak"}) {
    IniFile file;
    file.set("s", name, "v");
    EXPECT_FALSE(write_ini(file).ok()) << name;
  }
  IniFile section;
  section.set("a]b", "k", "v");
  EXPECT_FALSE(write_ini(section).ok());
}

// A missing file fails with an error that names the file, and a file with a bad line fails to
// load.
TEST(IniLoad, FromDiskAndMissingFile) {
  TempDir dir;
  mervo::testing::write_text(dir.file("mervo-pad.conf"), kConfigurationText);
  auto file = load_ini(dir.file("mervo-pad.conf"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->get("vpn", "PersistentKeepalive"), "30");

  auto missing = load_ini(dir.file("nothing.conf"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("nothing.conf"), std::string::npos);

  mervo::testing::write_text(dir.file("bad.node"), "[node]\nnot a key\n");
  EXPECT_FALSE(load_ini(dir.file("bad.node")).ok());
}

// The second write is shorter and uses another mode: none of the first content may remain, the new
// mode applies to the replaced file, and the folder ends up holding only the target, so no
// temporary file is left.
TEST(WriteFileAtomically, CreatesWithModeAndReplacesWhole) {
  TempDir dir;
  const std::string path = dir.file("mervo-pad.conf");
  ASSERT_TRUE(write_file_atomically(path, "first version, longer\r\n", 0600).ok());
  EXPECT_EQ(mervo::testing::read_text(path), "first version, longer\r\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  ASSERT_TRUE(write_file_atomically(path, "second\r\n", 0640).ok());
  EXPECT_EQ(mervo::testing::read_text(path), "second\r\n");
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WriteFileAtomically, FailureLeavesTargetAndNoTemporaryFile) {
  TempDir dir;
  // A missing parent folder makes the write fail.
  EXPECT_FALSE(write_file_atomically(dir.file("missing/folder.conf"), "x", 0600).ok());

  // A folder in the target's place cannot be replaced by a file.
  const std::string target = dir.file("occupied");
  std::filesystem::create_directory(target);
  mervo::testing::write_text(target + "/inside", "kept");
  auto status = write_file_atomically(target, "new", 0600);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(mervo::testing::read_text(target + "/inside"), "kept");
  // The folder holds only the occupied directory afterwards, so no temporary file was left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}
