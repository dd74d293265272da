/*
 * Turns the program's arguments into a CommandLine. parse_command_line splits each argument into a
 * flag name and a value, handles help and debug itself, and hands every other flag to apply_flag,
 * which checks the value and stores it in Options. A value comes from "name=value" or else from
 * the next argument. Parsing stops at the first error, whose text names the flag, or at help,
 * which returns at once so that later arguments are never looked at.
 */
#include "directory/options.h"

#include <charconv>
#include <optional>

#include "directory/pad_record.h"

namespace mervo::directory {

namespace {

// Accepts only a whole string of decimal digits up to 65535: "8020" gives 8020, while "", "+80",
// "80x" and "70000" give nullopt. from_chars reports a number too large for unsigned as an error,
// so it never wraps into range.
std::optional<unsigned> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return value;
}

Error bad_value(std::string_view flag, std::string_view why) {
  return Error("invalid value for flag --" + std::string(flag) + ": " + std::string(why));
}

// Stores a value only once it has passed its check, so a failed flag leaves the default in place.
// For pool the text is kept, not the parsed pool. wg-socket takes any text, empty included, and
// main reads empty as no gateway.
Status apply_flag(Options& options, std::string_view name, std::string_view value) {
  if (name == "listen") return parse_listen_address(value, options.listen_host, options.listen_port);
  if (name == "db") {
    if (value.empty()) return bad_value(name, "empty path");
    options.db_path = value;
    return {};
  }
  if (name == "pool") {
    if (auto pool = AddressPool::parse(value); !pool.ok()) return bad_value(name, pool.error().text());
    options.pool = value;
    return {};
  }
  if (name == "pad-port") {
    auto port = parse_port(value);
    // Unlike parse_listen_address, port 0 is refused here.
    if (!port || *port == 0) return bad_value(name, "a port from 1 to 65535");
    options.pad_port = *port;
    return {};
  }
  if (name == "gateway-pubkey") {
    if (!is_wireguard_key(value)) return bad_value(name, "the Base64 text of a 32-byte key");
    options.gateway_pubkey = value;
    return {};
  }
  if (name == "endpoint-host") {
    if (value.empty()) return bad_value(name, "empty host");
    options.endpoint_host = value;
    return {};
  }
  if (name == "wg-socket") {
    options.wg_socket = value;
    return {};
  }
  return Error("flag provided but not defined: -" + std::string(name));
}

// Every other name, unknown ones too, takes a value before apply_flag rejects it, so an unknown
// flag at the end of the list is reported as needing an argument.
bool takes_value(std::string_view name) { return name != "debug" && name != "help" && name != "h"; }

}  // namespace

Status parse_listen_address(std::string_view text, std::string& host, std::uint16_t& port) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad_value("listen", "HOST:PORT expected");
  std::string_view host_part = text.substr(0, colon);
  if (host_part.size() >= 2 && host_part.front() == '[' && host_part.back() == ']') {
    host_part = host_part.substr(1, host_part.size() - 2);
  }
  auto port_number = parse_port(text.substr(colon + 1));
  if (host_part.empty() || !port_number) return bad_value("listen", "HOST:PORT expected");
  host = host_part;
  port = static_cast<std::uint16_t>(*port_number);
  return {};
}

Result<CommandLine> parse_command_line(std::span<const std::string_view> args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return Error("unexpected argument: " + std::string(arg));
    // One or two leading dashes are taken alike: "-db" and "--db" name the same flag.
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::optional<std::string_view> value;
    if (auto equals = arg.find('='); equals != std::string_view::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    if (arg == "help" || arg == "h") {
      line.help = true;
      return line;
    }
    if (arg == "debug") {
      // A bare --debug turns debug logging on; with "=" only true, 1, false or 0 are accepted.
      // "--debug false" as two arguments fails, because debug never takes the next argument and
      // "false" is then unexpected.
      if (value && *value != "true" && *value != "1") {
        if (*value != "false" && *value != "0") return bad_value("debug", "true or false");
        line.options.debug = false;
      } else {
        line.options.debug = true;
      }
      continue;
    }
    if (!value && takes_value(arg)) {
      if (i + 1 >= args.size()) return Error("flag needs an argument: -" + std::string(arg));
      // The index moves past the value, so "--db x.db" does not read x.db as a flag.
      value = args[++i];
    }
    // value is always set here: the flags that take no value have already returned or continued.
    if (auto status = apply_flag(line.options, arg, *value); !status) return status.error();
  }
  return line;
}

// The defaults in this text are typed by hand and match the initializers of Options.
std::string usage_text() {
  return "Usage: mervo-directory [flags]\n"
         "The directory service pads register with and look each other up in.\n"
         "\n"
         "  --listen HOST:PORT       address to serve HTTP on (default 127.0.0.1:8020)\n"
         "  --db PATH                SQLite database file (default mervo-directory.db)\n"
         "  --pool CIDR              tunnel address pool; its network address and first host\n"
         "                           (the gateway) are never given out (default 100.64.0.0/10)\n"
         "  --pad-port N             port pads listen on inside the tunnel (default 2000)\n"
         "  --gateway-pubkey BASE64  the gateway's WireGuard public key, told to new pads\n"
         "  --endpoint-host HOST     tunnel endpoint host answered by getvpn (default 127.0.0.1)\n"
         "  --wg-socket PATH         gateway daemon's control socket; when set, every pad is\n"
         "                           added to the gateway as a WireGuard peer (default: none)\n"
         "  --debug                  log every request\n"
         "  --help                   print this text\n";
}

}  // namespace mervo::directory
