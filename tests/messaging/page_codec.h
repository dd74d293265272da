// How the page writes its requests and reads replies and events: JSON
// records whose "data" is Base64 of text written one byte per character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mervo::testing {

// Base64 of `utf8_text` with each character U+0000 to U+00FF as one byte, as
// the browser's encoder does; nullopt for a character above U+00FF.
std::optional<std::string> page_base64(std::string_view utf8_text);

// The JSON text of an object whose values are all text, keys in the given order.
std::string page_object(const std::vector<std::pair<std::string, std::string>>& fields);

// Base64 of page_object(fields), as the page sends a record.
std::string page_record(const std::vector<std::pair<std::string, std::string>>& fields);

// {"msgtype":code,"timestamp":<now in ms>,"data":data}
std::string page_request(std::uint16_t code, std::string_view data = {});

struct PageReply {
  std::uint16_t msgtype = 0;  // "msgtype", or "event" for the event channel
  std::int64_t timestamp = 0;
  std::string data;           // as written (Base64 or "")
  bool binary = false;
};
std::optional<PageReply> parse_reply(std::string_view frame, bool binary = false);

// The bytes that a Base64 "data" carries (nullopt when not Base64).
std::optional<std::string> data_bytes(std::string_view base64);

}  // namespace mervo::testing
