/*
 * Formats and writes log lines for one process-wide Logger, plus helpers that show bytes and fill
 * printf-like patterns. Logger::write builds each line under the logger's mutex in one of two
 * forms: a short console form with a level tag and seconds since start, or a key=value form with
 * UTC time, level and quoted message. It then writes and flushes the line while still holding the
 * lock, so two calls on this logger never interleave their lines. The setters change output,
 * level, caller reporting and form under the same mutex.
 */
#include "platform/log.h"

#include "platform/codec.h"

#include <unistd.h>

#include <cctype>
#include <ctime>

namespace mervo {

namespace {

const char* level_tag(LogLevel level) {
  switch (level) {
    case LogLevel::panic: return "PANI";
    case LogLevel::fatal: return "FATA";
    case LogLevel::error: return "ERRO";
    case LogLevel::warning: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBU";
    case LogLevel::trace: return "TRAC";
  }
  return "UNKN";
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::panic: return "panic";
    case LogLevel::fatal: return "fatal";
    case LogLevel::error: return "error";
    case LogLevel::warning: return "warning";
    case LogLevel::info: return "info";
    case LogLevel::debug: return "debug";
    case LogLevel::trace: return "trace";
  }
  return "unknown";
}

// A value in the key=value form is quoted when it holds anything but plain characters.
std::string quote_if_needed(std::string_view value) {
  bool plain = !value.empty();
  for (unsigned char c : value) {
    // isalnum gets an unsigned char, so bytes above 127 are well defined. An empty value is never
    // plain and prints as "". The plain set leaves out ":" and spaces, so a timestamp or "hello
    // world" is always quoted.
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+')) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(value);
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes print as "\x" and two hex digits, 0x1b giving "\x1b"; bytes from
        // 0x80 up are copied as they are.
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string utc_now_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  // UTC to the second in ISO 8601 form, ending in "Z".
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// "src/a/b.cpp" gives "b.cpp"; a path with no "/" is returned whole.
std::string file_base(const char* path) {
  std::string_view p(path);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

Logger::Logger() : out_(stderr), start_(std::chrono::steady_clock::now()) {}

void Logger::set_output(std::FILE* out) {
  std::lock_guard lock(mutex_);
  out_ = out;
}
void Logger::set_level(LogLevel level) {
  std::lock_guard lock(mutex_);
  level_ = static_cast<int>(level);
}
void Logger::set_report_caller(bool on) {
  std::lock_guard lock(mutex_);
  report_caller_ = on;
}
void Logger::set_console_form(bool console) {
  std::lock_guard lock(mutex_);
  console_form_ = console ? 1 : 0;
}

void Logger::write(LogLevel level, const std::source_location& where, std::string_view message) {
  std::lock_guard lock(mutex_);
  // A non-negative console_form_ is an explicit choice; otherwise the form follows whether the
  // output is a terminal.
  const bool console = console_form_ >= 0 ? console_form_ == 1 : isatty(fileno(out_)) == 1;
  std::string line;
  std::string caller_file = file_base(where.file_name()) + ":" + std::to_string(where.line());
  if (console) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
    char head[32];
    // A four-letter tag and whole seconds since the logger was built, padded to four digits, as in
    // "INFO[0012]"; with caller reporting, the function name follows directly, then file:line.
    std::snprintf(head, sizeof head, "%s[%04lld]", level_tag(level), static_cast<long long>(seconds));
    line = head;
    if (report_caller_) {
      line += where.function_name();
      line += ' ';
      line += caller_file;
    }
    line += ' ';
    line += message;
  } else {
    // Gives time="..." level=info msg=..., with func and file appended when caller reporting is
    // on.
    line = "time=" + quote_if_needed(utc_now_text()) + " level=" + level_name(level) + " msg=" + quote_if_needed(message);
    if (report_caller_) {
      line += " func=" + quote_if_needed(where.function_name());
      line += " file=" + quote_if_needed(caller_file);
    }
  }
  line += '\n';
  // Flushed per line, so each line is out before the call returns.
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

Logger& log() {
  // Built on first use; C++ runs that initialization once even when threads race to it.
  static Logger logger;
  return logger;
}

// Decimal bytes in brackets: {1, 2, 255} gives "[1 2 255]".
std::string bytes_as_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

std::string bytes_as_hex(std::span<const std::uint8_t> bytes) { return hex_encode(bytes); }

namespace detail {
std::string format_with(std::string_view pattern, std::span<const FormatArg> args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A "%" at the very end has no verb and is copied as is.
    if (c != '%' || i + 1 == pattern.size()) {
      out += c;
      continue;
    }
    char verb = pattern[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Each verb takes the next argument; with none left, "%d" prints "%!d(MISSING)". Arguments
    // left over are ignored.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    // "s" gives as_string, "x" the hex of raw, and every other verb as_value: "%s%%" with "a"
    // gives "a%".
    switch (verb) {
      case 's': out += arg.as_string; break;
      case 'x': out += bytes_as_hex(arg.raw); break;
      default: out += arg.as_value; break;  // %v, %d
    }
  }
  return out;
}
}  // namespace detail

}  // namespace mervo
