// Reading and writing the small JSON records the pad exchanges with the
// directory service and the page: objects whose values are all text.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace mervo {

using TextFields = std::map<std::string, std::string, std::less<>>;

// Reads a JSON object and takes the named keys as text: a missing key or a
// null gives "", a value of another type is an error, other keys are ignored.
// The literal null as the whole body decodes to all-empty fields.
Result<TextFields> decode_text_fields(std::string_view json, std::initializer_list<std::string_view> keys);

// Writes {"k1":"v1","k2":"v2"} with the keys in the given order and no spaces.
std::string encode_text_fields(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// Each byte becomes the character of the same number (U+0000 to U+00FF), as
// UTF-8: the page's Base64 carries one byte per character.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace mervo
