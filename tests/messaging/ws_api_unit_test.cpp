// The local API's records without a network: request frames in, replies and
// events out, the status check, and the page's one-byte-per-character data.
#include <gtest/gtest.h>

#include <optional>

#include "pad/ws_api.h"
#include "platform/codec.h"
#include "tests/messaging/page_codec.h"

namespace mervo {
namespace {

// Fields that a frame leaves out are expected at their defaults: zero, or an empty data string.
struct CmdsCase {
  const char* frame;
  bool ok;
  std::uint16_t msgtype = 0;
  std::int64_t timestamp = 0;
  const char* data = "";
};

TEST(DecodeCmds, Table) {
  // The rows show these rules. A missing or null field, or a null document, decodes to defaults.
  // msgtype must be an integer from 0 to 65535, so 1.5, 1e3, text and booleans are refused.
  // timestamp covers the whole int64 range, and 2^63 is refused. data must be text. Any non-object
  // document other than null is refused.
  const CmdsCase cases[] = {
      {R"({"msgtype":1000,"timestamp":1700000000123,"data":""})", true, 1000, 1700000000123, ""},
      {R"({"msgtype":66,"timestamp":1,"data":"eyJ4IjoiMSJ9"})", true, 66, 1, "eyJ4IjoiMSJ9"},
      {R"({"data":"abc","timestamp":5,"msgtype":2000})", true, 2000, 5, "abc"},
      {R"({})", true},
      {R"(null)", true},
      {R"({"msgtype":null,"timestamp":null,"data":null})", true},
      {R"({"msgtype":0})", true, 0},
      {R"({"msgtype":65535})", true, 65535},
      {R"({"msgtype":66,"other":[1,2,{"a":null}]})", true, 66},
      {R"({"timestamp":-5})", true, 0, -5},
      {R"({"timestamp":9223372036854775807})", true, 0, 9223372036854775807},
      {R"({"timestamp":-9223372036854775808})", true, 0, std::numeric_limits<std::int64_t>::min()},
      {R"({"msgtype":65536})", false},
      {R"({"msgtype":-1})", false},
      {R"({"msgtype":1.5})", false},
      {R"({"msgtype":1e3})", false},
      {R"({"msgtype":"66"})", false},
      {R"({"msgtype":true})", false},
      {R"({"timestamp":"now"})", false},
      {R"({"timestamp":1.25})", false},
      {R"({"timestamp":9223372036854775808})", false},
      {R"({"data":5})", false},
      {R"({"data":{"a":"b"}})", false},
      {R"([1000])", false},
      {R"("text")", false},
      {R"(42)", false},
      {"not json", false},
      {"", false},
      {R"({"msgtype":1000)", false},
  };
  for (const auto& c : cases) {
    auto cmd = decode_cmds(c.frame);
    ASSERT_EQ(cmd.ok(), c.ok) << c.frame;
    // A refused frame has no fields to compare.
    if (!c.ok) continue;
    EXPECT_EQ(cmd->MsgType, c.msgtype) << c.frame;
    EXPECT_EQ(cmd->Timestamp, c.timestamp) << c.frame;
    EXPECT_EQ(cmd->Data, c.data) << c.frame;
  }
}

TEST(ApplyStatusCheck, Table) {
  using S = PadStatus;
  // A refused request returns W instead of its own code.
  constexpr std::uint16_t W = kWrongState;
  struct Case {
    S before;
    std::uint16_t request;
    std::uint16_t passed;
    S after;
  };
  // Read per row as status before, request, value returned, status after. INIT (1000) is passed in
  // every status and moves OFFLINE and ONLINE to INIT. UNLOCK (1011) passes everywhere except
  // NOCONFIG, NEWCONFIG (1012) only in NOCONFIG, and QUIT (65535) in all four. ONLINE passes every
  // code listed, including unknown ones. A refused row never changes the status.
  const Case cases[] = {
      {S::OFFLINE, 1000, 1000, S::INIT},     {S::OFFLINE, 1011, 1011, S::OFFLINE}, {S::OFFLINE, 65535, 65535, S::OFFLINE},
      {S::OFFLINE, 1012, W, S::OFFLINE},     {S::OFFLINE, 2000, W, S::OFFLINE},    {S::OFFLINE, 66, W, S::OFFLINE},
      {S::OFFLINE, 1020, W, S::OFFLINE},     {S::OFFLINE, 0, W, S::OFFLINE},       {S::OFFLINE, 1301, W, S::OFFLINE},
      {S::INIT, 1000, 1000, S::INIT},        {S::INIT, 1011, 1011, S::INIT},       {S::INIT, 65535, 65535, S::INIT},
      {S::INIT, 1012, W, S::INIT},           {S::INIT, 2000, W, S::INIT},          {S::INIT, 1300, W, S::INIT},
      {S::INIT, 9999, W, S::INIT},           {S::NOCONFIG, 1000, 1000, S::NOCONFIG},
      {S::NOCONFIG, 1012, 1012, S::NOCONFIG}, {S::NOCONFIG, 65535, 65535, S::NOCONFIG},
      {S::NOCONFIG, 1011, W, S::NOCONFIG},   {S::NOCONFIG, 2000, W, S::NOCONFIG},  {S::NOCONFIG, 66, W, S::NOCONFIG},
      {S::ONLINE, 1000, 1000, S::INIT},      {S::ONLINE, 1011, 1011, S::ONLINE},   {S::ONLINE, 66, 66, S::ONLINE},
      {S::ONLINE, 2000, 2000, S::ONLINE},    {S::ONLINE, 1020, 1020, S::ONLINE},   {S::ONLINE, 9999, 9999, S::ONLINE},
      {S::ONLINE, 65000, 65000, S::ONLINE},  {S::ONLINE, 65535, 65535, S::ONLINE},
  };
  for (const auto& c : cases) {
    PadStatus status = c.before;
    // The status is passed by reference, so both the result and the change are checked.
    EXPECT_EQ(apply_status_check(status, c.request), c.passed)
        << String(c.before) << " " << c.request;
    EXPECT_EQ(status, c.after) << String(c.before) << " " << c.request;
  }
}

TEST(EncodeReply, ExactBytes) {
  // Exact bytes: keys in the order msgtype, timestamp, data; a negative timestamp is written as
  // is, and a quote inside data is escaped.
  EXPECT_EQ(encode_reply(1011, 1700000000, "QUJD"), R"({"msgtype":1011,"timestamp":1700000000,"data":"QUJD"})");
  EXPECT_EQ(encode_reply(255, 0, ""), R"({"msgtype":255,"timestamp":0,"data":""})");
  EXPECT_EQ(encode_reply(65535, -1, "a\"b"), R"({"msgtype":65535,"timestamp":-1,"data":"a\"b"})");
}

TEST(EncodeEvent, ExactBytesAndInnerRecord) {
  TextMessage message{"9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin", "hi \"there\" \\u00e4"};
  std::string frame = encode_event(message, 1712345678);
  std::string inner = R"({"padaddress":"9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin","text":"hi \"there\" \\u00e4"})";
  EXPECT_EQ(frame, R"({"event":66,"timestamp":1712345678,"data":")" + base64_encode(inner) + "\"}");

  EXPECT_EQ(encode_event(TextMessage{"A", ""}, 1),
            R"({"event":66,"timestamp":1,"data":")" + base64_encode(std::string(R"({"padaddress":"A","text":""})")) + "\"}");
}

TEST(EncodeAddrBook, NullWhenEmptyAndOrderedEntries) {
  // An empty book encodes as null, not as an empty array; entries keep their order, each with
  // alias before padaddress.
  EXPECT_EQ(encode_addr_book(AddrBook{}), R"({"addressbook":null})");
  AddrBook book{{Contact{"bob", "Baddr"}, Contact{"carol", "Caddr"}}};
  EXPECT_EQ(encode_addr_book(book),
            R"({"addressbook":[{"alias":"bob","padaddress":"Baddr"},{"alias":"carol","padaddress":"Caddr"}]})");
}

TEST(DecodePageData, EachByteIsOneCharacter) {
  struct Case {
    std::string base64;
    std::optional<std::string> text;
  };
  // Each decoded byte becomes one character U+0000 to U+00FF, written out as UTF-8: E4 becomes C3
  // A4, and 01 stays 01. Empty input gives empty text; bad characters or a length that is not a
  // multiple of four are refused.
  const Case cases[] = {
      {"", std::string()},
      {base64_encode(std::string("plain")), std::string("plain")},
      // p ä s s w ö r d as the browser's encoder writes it: one byte per character.
      {base64_encode(std::string("p\xE4sssw\xF6rd")), std::string("p\xC3\xA4sssw\xC3\xB6rd")},
      {base64_encode(std::string("\xFF\x80\x01", 3)), std::string("\xC3\xBF\xC2\x80\x01", 5)},
      {"not base64!", std::nullopt},
      {"QUJ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto text = decode_page_data(c.base64);
    ASSERT_EQ(text.ok(), c.text.has_value()) << c.base64;
    if (c.text) {
      EXPECT_EQ(*text, *c.text) << c.base64;
    }
  }
}

TEST(DecodePageData, RoundTripsWhatThePageEncodes) {
  // Whatever page_base64 accepts must come back as the original UTF-8, including ÿ and ð at the
  // top of its range.
  for (std::string text : {"pässwörd", "{\"alias\":\"x\",\"password\":\"ÿ\"}", "ascii only", "ð"}) {
    auto encoded = testing::page_base64(text);
    ASSERT_TRUE(encoded) << text;
    auto decoded = decode_page_data(*encoded);
    ASSERT_TRUE(decoded.ok()) << text;
    EXPECT_EQ(*decoded, text);
  }
  // The browser cannot encode a character above U+00FF.
  EXPECT_FALSE(testing::page_base64("€"));
}

}  // namespace
}  // namespace mervo
