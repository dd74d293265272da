/*
 * Checks registration bodies and builds the directory's JSON answers. parse_registration_request
 * reads four text fields through a table that pairs each key with its checker (is_pad_address,
 * is_alias or is_wireguard_key) and the rule it reports. Each answer builder writes one small
 * object and serializes it. fold_case gives the lower-cased alias form that the store searches on.
 */
#include "directory/pad_record.h"

#include <boost/json.hpp>

#include "platform/codec.h"

namespace mervo::directory {

namespace json = boost::json;

namespace {

// Counted in code points, not bytes: an alias of 64 "é" is 128 bytes and still passes.
constexpr std::size_t kMaxAliasCharacters = 64;
// Both key formats, Base58 pad addresses and Base64 tunnel keys, must decode to exactly this many
// bytes.
constexpr std::size_t kKeyBytes = 32;

// Boost.JSON has already checked that strings are valid UTF-8, so this only
// has to walk code points: count them and refuse C0, DEL and C1 controls.
bool walk_alias(std::string_view text, std::size_t& characters) {
  characters = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    unsigned code_point;
    std::size_t length;
    // The lead byte gives the sequence length and its payload bits: 0xxxxxxx is one byte, 110xxxxx
    // two, 1110xxxx three, 11110xxx four. A stray continuation byte (10xxxxxx) or a byte from 0xf8
    // up ends the walk with false.
    if (lead < 0x80) {
      code_point = lead, length = 1;
    } else if ((lead & 0xe0) == 0xc0) {
      code_point = lead & 0x1f, length = 2;
    } else if ((lead & 0xf0) == 0xe0) {
      code_point = lead & 0x0f, length = 3;
    } else if ((lead & 0xf8) == 0xf0) {
      code_point = lead & 0x07, length = 4;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    // Each continuation byte adds six bits: "é" is c3 a9, giving (0x03 << 6) | 0x29 = 0xe9.
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code_point = (code_point << 6) | (next & 0x3f);
    }
    // Refuses C0 controls below 0x20 (tab and newline too), DEL at 0x7f and the C1 range 0x80 to
    // 0x9f. A character is counted only after it passes.
    if (code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f)) return false;
    i += length;
    ++characters;
  }
  return true;
}

// Yields null both when the key is absent and when its value is not a string (a number, say), so
// the caller reports both cases with one message.
const json::string* text_field(const json::object& object, std::string_view key) {
  auto* value = object.if_contains(key);
  return value ? value->if_string() : nullptr;
}

}  // namespace

bool is_pad_address(std::string_view text) {
  auto key = base58_decode(text);
  // The round trip refuses texts that decode to the same key but are written differently.
  return key && key->size() == kKeyBytes && base58_encode(*key) == text;
}

bool is_wireguard_key(std::string_view text) {
  auto key = base64_decode(text);
  return key && key->size() == kKeyBytes && base64_encode(*key) == text;
}

// Empty text walks to zero characters and fails the lower bound.
bool is_alias(std::string_view text) {
  std::size_t characters = 0;
  return walk_alias(text, characters) && characters >= 1 && characters <= kMaxAliasCharacters;
}

std::string fold_case(std::string_view text) {
  std::string folded(text);
  for (auto& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// Fields are checked in table order and the first failure is returned, so a body with several
// faults reports only the first. Keys outside the table are ignored.
Result<RegistrationRequest> parse_registration_request(std::string_view body) {
  boost::system::error_code ec;
  json::value document = json::parse(body, ec);
  if (ec) return Error("body is not JSON");
  auto* object = document.if_object();
  if (!object) return Error("body is not a JSON object");

  RegistrationRequest request;
  struct Field {
    std::string_view key;
    std::string* target;
    bool (*valid)(std::string_view);
    std::string_view rule;
  };
  // Each entry points into request, which outlives the loop that fills it.
  const Field fields[] = {
      {"padaddr", &request.padaddr, is_pad_address, "must be the Base58 text of a 32-byte key"},
      {"alias", &request.alias, is_alias, "must be 1 to 64 characters without control characters"},
      {"wg_pub_key", &request.wg_pub_key, is_wireguard_key, "must be the Base64 text of a 32-byte key"},
      {"wg_shared_key", &request.wg_shared_key, is_wireguard_key, "must be the Base64 text of a 32-byte key"},
  };
  for (const auto& field : fields) {
    const json::string* value = text_field(*object, field.key);
    if (!value) return Error("\"" + std::string(field.key) + "\" is missing or not text");
    if (!field.valid(*value)) return Error("\"" + std::string(field.key) + "\" " + std::string(field.rule));
    // A value is copied only after its check passes; on any failure the partly filled request is
    // dropped.
    field.target->assign(value->data(), value->size());
  }
  return request;
}

// The gateway key is written as given, so an unset key becomes an empty string in the answer.
std::string registration_response_json(const PadRecord& record, std::string_view gateway_public_key) {
  json::object answer;
  answer["vpnip"] = ipv4_text(record.vpnip);
  answer["wg_server_pub_key"] = gateway_public_key;
  return json::serialize(answer);
}

std::string pad_json(const PadRecord& record, unsigned pad_port) {
  json::object answer;
  answer["padaddr"] = record.padaddr;
  answer["connaddr"] = ipv4_text(record.vpnip) + ":" + std::to_string(pad_port);
  answer["alias"] = record.alias;
  return json::serialize(answer);
}

// Entries use the key "padaddress", not the "padaddr" of pad_json. An empty list gives
// {"addressbook":[]}.
std::string search_answer_json(const std::vector<PadRecord>& found) {
  json::array entries;
  entries.reserve(found.size());
  for (const auto& record : found) {
    json::object entry;
    entry["alias"] = record.alias;
    entry["padaddress"] = record.padaddr;
    entries.emplace_back(std::move(entry));
  }
  json::object answer;
  answer["addressbook"] = std::move(entries);
  return json::serialize(answer);
}

std::string vpn_endpoint_json(std::string_view endpoint_host) {
  json::object answer;
  answer["server"] = endpoint_host;
  return json::serialize(answer);
}

// The message goes in as a JSON string, so the serializer escapes any quotes it holds.
std::string error_json(std::string_view message) {
  json::object answer;
  answer["error"] = message;
  return json::serialize(answer);
}

}  // namespace mervo::directory
