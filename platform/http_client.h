// A small HTTP/1.1 client for the directory service: GET and POST with an
// optional overall time limit that covers resolving, connecting, sending and
// reading the whole answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace mervo {

struct HttpResponse {
  int status = 0;
  std::string body;
};

using HttpTimeout = std::optional<std::chrono::milliseconds>;

Result<HttpResponse> http_get(std::string_view url, HttpTimeout timeout);
Result<HttpResponse> http_post(std::string_view url, std::string_view content_type, std::string_view body,
                               HttpTimeout timeout);

// Percent-encodes text as one path segment ("/" and space included).
std::string percent_encode_segment(std::string_view text);

}  // namespace mervo
