// The tunnel module's own structured logger, separate from the program's.
//
// One line per entry on standard error:
//   2024/05/01 14:03:07 DEBUG creating tun device address=203.0.113.5:13231
// The level is debug when the environment variable "DEBUG" holds a non-empty
// value, else info (the module writes only debug and error entries, so at
// info only errors show).
#pragma once

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

namespace mervo::vpn {

enum class Level { debug = -4, info = 0, warn = 4, error = 8 };

struct Attr {
  std::string_view key;
  std::string_view value;
};

// One formatted entry without the newline; values holding spaces, quotes,
// '=' or control characters are quoted.
std::string format_entry(std::chrono::system_clock::time_point when, Level level, std::string_view message,
                         std::initializer_list<Attr> attrs);

class ModuleLogger {
 public:
  ModuleLogger();  // level from the environment
  void set_output(std::FILE* out);
  void set_level(Level level);
  Level level() const;
  bool enabled(Level level) const;
  void write(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
  void debug(std::string_view message, std::initializer_list<Attr> attrs = {}) { write(Level::debug, message, attrs); }
  void error(std::string_view message, std::initializer_list<Attr> attrs = {}) { write(Level::error, message, attrs); }

 private:
  mutable std::mutex mutex_;
  std::FILE* out_;
  Level level_;
};

// The module's logger.
ModuleLogger& logger();

}  // namespace mervo::vpn
