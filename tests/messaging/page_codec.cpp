/*
 * Builds and reads the JSON frames the page exchanges with the pad. A request carries msgtype, a
 * millisecond wall-clock timestamp and a data string. A record inside data is a JSON object of
 * text fields, turned into one byte per character and then into Base64. Replies are read
 * leniently: "event" stands in when "msgtype" is missing or zero, and data_bytes reverses the
 * Base64 through the platform codec.
 */
#include "tests/messaging/page_codec.h"

#include <boost/json.hpp>
#include <chrono>

#include "platform/codec.h"

namespace mervo::testing {

namespace json = boost::json;

// ASCII is copied as is; a two-byte UTF-8 sequence is decoded and kept as one byte. For example C3
// A4 gives (0x03 << 6) | 0x24 = 0xE4.
std::optional<std::string> page_base64(std::string_view utf8_text) {
  std::string bytes;
  for (std::size_t i = 0; i < utf8_text.size();) {
    auto c = static_cast<unsigned char>(utf8_text[i]);
    if (c < 0x80) {
      bytes += static_cast<char>(c);
      ++i;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8_text.size()) {
      unsigned code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8_text[i + 1]) & 0x3Fu);
      // A two-byte sequence can reach U+07FF; anything above U+00FF has no single byte and is
      // refused.
      if (code > 0xFF) return std::nullopt;
      bytes += static_cast<char>(code);
      i += 2;
    } else {
      // Also reached by a lead byte with no byte after it.
      return std::nullopt;  // three or four UTF-8 bytes: above U+00FF
    }
  }
  return base64_encode(bytes);
}

std::string page_object(const std::vector<std::pair<std::string, std::string>>& fields) {
  json::object object;
  // Boost.JSON keeps insertion order; a repeated key keeps its first position but takes the later
  // value.
  for (const auto& [key, value] : fields) object[key] = value;
  return json::serialize(object);
}

std::string page_record(const std::vector<std::pair<std::string, std::string>>& fields) {
  // value() throws std::bad_optional_access when any field has a character above U+00FF.
  return page_base64(page_object(fields)).value();
}

std::string page_request(std::uint16_t code, std::string_view data) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  json::object object;
  object["msgtype"] = code;
  object["timestamp"] = static_cast<std::int64_t>(now.count());
  object["data"] = data;
  return json::serialize(object);
}

std::optional<PageReply> parse_reply(std::string_view frame, bool binary) {
  boost::system::error_code ec;
  json::value value = json::parse(frame, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto& object = value.as_object();
  PageReply reply;
  reply.binary = binary;
  const json::value* code = object.if_contains("msgtype");
  // A non-integer msgtype is not replaced, so it fails the check below.
  if (!code || (code->is_int64() && code->as_int64() == 0)) code = object.if_contains("event");
  if (!code || !code->is_int64()) return std::nullopt;
  reply.msgtype = static_cast<std::uint16_t>(code->as_int64());
  // A missing or mistyped timestamp or data is skipped, and the field keeps its default.
  if (auto* t = object.if_contains("timestamp"); t && t->is_int64()) reply.timestamp = t->as_int64();
  if (auto* d = object.if_contains("data"); d && d->is_string()) reply.data = std::string(d->as_string());
  return reply;
}

std::optional<std::string> data_bytes(std::string_view base64) {
  // nullopt only when the Base64 decode fails; the bytes then go to to_text.
  auto bytes = base64_decode(base64);
  if (!bytes) return std::nullopt;
  return to_text(*bytes);
}

}  // namespace mervo::testing
