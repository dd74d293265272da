/*
 * Decodes and encodes flat JSON objects whose values are all strings, and converts bytes to UTF-8
 * one character per byte. Decoding fills every requested key with "" before reading the object, so
 * any key not found stays empty.
 */
#include "pad/json_records.h"

#include <boost/json.hpp>

namespace mervo {

namespace json = boost::json;

Result<TextFields> decode_text_fields(std::string_view text, std::initializer_list<std::string_view> keys) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec) return Error(ec.message());
  TextFields fields;
  // Pre-filling here is what turns a missing key, a null value or a whole-body null into "" rather
  // than an absent map entry.
  for (auto key : keys) fields.emplace(std::string(key), std::string());
  if (value.is_null()) return fields;
  if (!value.is_object()) return Error("json: cannot unmarshal " + std::string(json::to_string(value.kind())) + " into an object");
  const auto& object = value.as_object();
  for (auto key : keys) {
    auto it = object.find(key);
    if (it == object.end() || it->value().is_null()) continue;
    if (!it->value().is_string())
      return Error("json: cannot unmarshal " + std::string(json::to_string(it->value().kind())) + " into field \"" +
                   std::string(key) + "\" of type string");
    fields[std::string(key)] = std::string(it->value().as_string());
  }
  return fields;
}

std::string encode_text_fields(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  json::object object;
  // Assigning by key means a repeated key keeps its last value at its first position.
  for (const auto& [key, value] : fields) object[key] = value;
  return json::serialize(object);
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Bytes 0x80 to 0xFF take two UTF-8 bytes. For example, 0xE9 gives 0xC0|3 = 0xC3, then
      // 0x80|0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace mervo
