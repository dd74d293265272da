/*
 * Formats and writes the tunnel module's log lines. format_entry builds "date time LEVEL message
 * key=value…" in local time, quoting values through append_value. ModuleLogger::write filters by
 * level and formats outside the lock, then writes and flushes the whole line under the mutex, so
 * lines from concurrent threads do not interleave. logger() returns one instance, made on first
 * use with its level read from DEBUG.
 */
#include "mervo-vpn/logger.h"

#include <cstdlib>
#include <ctime>

namespace mervo::vpn {

namespace {

const char* level_name(Level level) {
  switch (level) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (unsigned char c : value) {
    // Bytes of 0x80 and above do not force quotes, so UTF-8 text stays unquoted.
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  // A backslash is escaped only inside quotes: say "hi" becomes "say \"hi\"", a tab becomes \x09,
  // while a\b with nothing else to quote is written as is.
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < ' ' || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

Level level_from_environment() {
  const char* debug = std::getenv("DEBUG");
  // DEBUG that is set but empty counts as unset.
  return (debug != nullptr && debug[0] != '\0') ? Level::debug : Level::info;
}

}  // namespace

std::string format_entry(std::chrono::system_clock::time_point when, Level level, std::string_view message,
                         std::initializer_list<Attr> attrs) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  // The stamp is 19 characters, so 32 bytes always fit.
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = stamp;
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += message;
  for (const auto& attr : attrs) {
    line += ' ';
    line += attr.key;
    line += '=';
    append_value(line, attr.value);
  }
  return line;
}

ModuleLogger::ModuleLogger() : out_(stderr), level_(level_from_environment()) {}

void ModuleLogger::set_output(std::FILE* out) {
  std::lock_guard lock(mutex_);
  out_ = out;
}

void ModuleLogger::set_level(Level level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

Level ModuleLogger::level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

bool ModuleLogger::enabled(Level level) const {
  std::lock_guard lock(mutex_);
  // Compares the numeric values: at info (0), debug (-4) is dropped and error (8) is kept.
  return static_cast<int>(level) >= static_cast<int>(level_);
}

void ModuleLogger::write(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  if (!enabled(level)) return;
  // Formatting happens outside the lock, so concurrent callers wait on each other only for the
  // write.
  std::string line = format_entry(std::chrono::system_clock::now(), level, message, attrs);
  line += '\n';
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  // Flushing each line makes entries appear at once even when the output is a buffered file.
  std::fflush(out_);
}

ModuleLogger& logger() {
  // A function-local static is initialised once, even when the first calls come from several
  // threads.
  static ModuleLogger instance;
  return instance;
}

}  // namespace mervo::vpn
