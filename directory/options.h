// Command-line flags of mervo-directory. Each flag is written "--name value",
// "--name=value" or with a single dash; --help prints usage_text().
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "directory/address_pool.h"
#include "platform/error.h"

namespace mervo::directory {

struct Options {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 8020;
  std::string db_path = "mervo-directory.db";
  std::string pool = "100.64.0.0/10";
  unsigned pad_port = 2000;
  std::string gateway_pubkey;           // Base64; empty: none known
  std::string endpoint_host = "127.0.0.1";
  std::string wg_socket;                // empty: no gateway provisioning
  bool debug = false;
};

struct CommandLine {
  bool help = false;
  Options options;
};

// args excludes the program name. Errors name the faulty flag.
Result<CommandLine> parse_command_line(std::span<const std::string_view> args);
std::string usage_text();

// "HOST:PORT", "[V6]:PORT"; port 0 asks the system for a free one.
Status parse_listen_address(std::string_view text, std::string& host, std::uint16_t& port);

}  // namespace mervo::directory
