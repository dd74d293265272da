// The web client's files, built into the program.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace mervo {

struct EmbeddedFile {
  std::string_view path;  // relative to the served tree, e.g. "assets/css/mervo3.css"
  std::span<const std::uint8_t> data;
};

// Every file of the served tree "assets/html", sorted by path.
std::span<const EmbeddedFile> embedded_files();

}  // namespace mervo
