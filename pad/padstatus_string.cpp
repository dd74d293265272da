#include <string_view>

#include "pad/messagetype.h"

namespace mervo {

std::string String(PadStatus status) {
  // The names of 0, 1 and 2 are cut from one stored text.
  static constexpr std::string_view kNames = "OFFLINEINITNOCONFIG";
  static constexpr std::size_t kOffsets[] = {0, 7, 11, 19};
  auto value = static_cast<unsigned>(status);
  if (value < 3) return std::string(kNames.substr(kOffsets[value], kOffsets[value + 1] - kOffsets[value]));
  if (value == 10) return "ONLINE";
  return "PadStatus(" + std::to_string(value) + ")";
}

}  // namespace mervo
