// Helpers for the directory tests: a temporary folder, well-formed keys, and a
// plain-socket HTTP client (one request per connection) with bounded waits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "platform/codec.h"

namespace mervo::directory::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mervo-directory-test-XXXXXX").string();
    // mkdtemp replaces the six X's and creates the directory. The tests cannot run without it, so
    // a failure aborts.
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails; leftovers are
    // simply left behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline Bytes random_bytes(std::size_t count) {
  // There is one engine per thread, seeded once. Each byte keeps the low 8 bits of a 64-bit draw.
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  Bytes bytes(count);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(engine());
  return bytes;
}

// A pad address: the Base58 text of 32 bytes. The first byte is never zero, so
// the text is the usual 43 or 44 characters.
inline std::string random_pad_address() {
  Bytes key = random_bytes(32);
  // The OR sets the high bit whatever was drawn: 0x00 becomes 0x80 and 0x3f becomes 0xbf.
  key[0] |= 0x80;
  return base58_encode(key);
}

// The text under `key` of a JSON object body; empty when absent or not text.
inline std::string json_text(std::string_view body, std::string_view key) {
  boost::system::error_code ec;
  // With the error_code overload, malformed text yields an empty result instead of an exception. A
  // value that is present but not a string, such as {"a":1} for key "a", also gives empty.
  auto document = boost::json::parse(body, ec);
  if (ec || !document.is_object()) return {};
  auto* value = document.as_object().if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// 32 bytes in Base64 make 44 characters ending in a single '=', the shape the key pattern in the
// API tests expects.
inline std::string random_wg_key() { return base64_encode(random_bytes(32)); }

inline std::string registration_body(std::string_view padaddr, std::string_view alias, std::string_view pub,
                                     std::string_view shared) {
  // boost::json::object keeps insertion order, so the fields serialize in the order written here.
  boost::json::object body;
  body["padaddr"] = padaddr;
  body["alias"] = alias;
  body["wg_pub_key"] = pub;
  body["wg_shared_key"] = shared;
  return boost::json::serialize(body);
}

// Percent-encodes everything but unreserved characters, as a path segment.
inline std::string encode_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // isalnum is given an unsigned char, so bytes above 127 are never passed as negative values.
    // In the default C locale only ASCII letters and digits pass. Example: "a b/c" becomes
    // "a%20b%2Fc". Each byte of a multi-byte character is encoded on its own.
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high nibble comes first, in uppercase hex: a space (0x20) gives "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class ClientSocket {
 public:
  // The time-outs are set before connect and bound every later send and recv. The socket only ever
  // connects to 127.0.0.1.
  explicit ClientSocket(std::uint16_t port, int timeout_seconds = 5) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When socket or connect fails, connected_ stays false; the destructor still closes any
    // descriptor that was opened.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~ClientSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  bool connected() const { return connected_; }
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test process. The loop covers partial sends, and a send time-out returns -1, which
      // gives false.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until the peer closes. `closed` tells whether it did (false: time-out or error).
  std::string read_to_end(bool* closed = nullptr) {
    std::string data;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        data.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // A receive time-out sets EAGAIN or EWOULDBLOCK, so closed is false. The bytes read so far
      // are returned in every case.
      if (closed) *closed = (n == 0 || errno == ECONNRESET);
      return data;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct HttpAnswer {
  // A status of 0 means no answer; it also covers a reply that was not HTTP/1.1 or had no blank
  // line after the head.
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
};

inline HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer answer;
  auto end_of_head = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end_of_head == std::string::npos) return answer;
  // atoi starts just past "HTTP/1.1 " and stops at the first non-digit: "HTTP/1.1 404 Not Found"
  // gives 404.
  answer.status = std::atoi(raw.c_str() + 9);
  // The head excludes the blank line. The body is everything after it, taken as is without
  // consulting Content-Length.
  answer.head = raw.substr(0, end_of_head);
  answer.body = raw.substr(end_of_head + 4);
  return answer;
}

inline HttpAnswer http_call(std::uint16_t port, std::string_view method, std::string_view target,
                            std::string_view body = {}) {
  ClientSocket socket(port);
  // On a failed connect or send, the caller gets status 0.
  if (!socket.connected()) return {};
  // Connection: close makes the server end the connection after one answer, which is what
  // read_to_end waits for.
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // Only POST requests carry Content-Type and Content-Length.
  if (method == "POST") request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  if (!socket.send_all(request)) return {};
  return parse_answer(socket.read_to_end());
}

}  // namespace mervo::directory::testing
