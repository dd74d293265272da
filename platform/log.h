// The program's levelled logger.
//
// Levels are numbered 0 panic … 6 trace; a line is written when its level is
// at or below the logger's level. On a console a line reads
//   DEBU[0012] func file:line message
// (the caller only when caller reporting is on); elsewhere the same facts are
// written as key=value pairs: time, level, msg, func, file.
//
// Messages are built like this: join() writes its values one after another
// with no separator, except one space between two neighbouring values of which
// neither is text; format() substitutes %s, %d, %v and %x in a pattern.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.h"

namespace mervo {

enum class LogLevel : int { panic = 0, fatal = 1, error = 2, warning = 3, info = 4, debug = 5, trace = 6 };

class Logger {
 public:
  Logger();
  void set_output(std::FILE* out);
  void set_level(LogLevel level);
  void set_report_caller(bool on);
  // Force the console or the key=value form (by default: console when the output is a terminal).
  void set_console_form(bool console);
  bool enabled(LogLevel level) const { return static_cast<int>(level) <= level_; }
  LogLevel level() const { return static_cast<LogLevel>(level_); }
  void write(LogLevel level, const std::source_location& where, std::string_view message);

 private:
  mutable std::mutex mutex_;
  std::FILE* out_;
  int level_ = static_cast<int>(LogLevel::info);
  bool report_caller_ = false;
  int console_form_ = -1;  // -1: decide by isatty
  std::chrono::steady_clock::time_point start_;
};

// The process-wide logger.
Logger& log();

// ---- turning values into message text ----

template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view>;

std::string bytes_as_list(std::span<const std::uint8_t> bytes);  // "[1 2 3]"
std::string bytes_as_hex(std::span<const std::uint8_t> bytes);   // "0102ff"

inline std::string log_text(const Error& e) { return e.text(); }
inline std::string log_text(bool b) { return b ? "true" : "false"; }
inline std::string log_text(const std::vector<std::uint8_t>& b) { return bytes_as_list(b); }

template <class T>
std::string to_log_text(const T& value) {
  if constexpr (TextLike<T>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    return log_text(value);
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::to_string(value);
  } else {
    return log_text(value);  // found by argument-dependent lookup
  }
}

template <class... Args>
std::string join(const Args&... args) {
  std::string out;
  bool previous_was_text = true;
  bool first = true;
  auto add = [&](const auto& value) {
    using V = std::decay_t<decltype(value)>;
    constexpr bool is_text = TextLike<V>;
    if (!first && !is_text && !previous_was_text) out += ' ';
    out += to_log_text(value);
    previous_was_text = is_text;
    first = false;
  };
  (add(args), ...);
  return out;
}

namespace detail {
struct FormatArg {
  std::string as_value;                  // %v, %d
  std::string as_string;                 // %s (raw bytes for byte strings)
  std::vector<std::uint8_t> raw;         // %x
};
template <class T>
FormatArg make_format_arg(const T& value) {
  FormatArg arg;
  arg.as_value = to_log_text(value);
  if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    arg.as_string.assign(value.begin(), value.end());
    arg.raw = value;
  } else {
    arg.as_string = arg.as_value;
    arg.raw.assign(arg.as_string.begin(), arg.as_string.end());
  }
  return arg;
}
std::string format_with(std::string_view pattern, std::span<const FormatArg> args);
}  // namespace detail

template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
  const detail::FormatArg list[] = {detail::make_format_arg(args)..., detail::FormatArg{}};
  return detail::format_with(pattern, std::span<const detail::FormatArg>(list, sizeof...(Args)));
}

}  // namespace mervo

#define MERVO_LOG_AT(lvl, text_expr)                                                         \
  do {                                                                                       \
    auto& mervo_logger_ = ::mervo::log();                                                    \
    if (mervo_logger_.enabled(lvl)) mervo_logger_.write(lvl, std::source_location::current(), (text_expr)); \
  } while (0)

// LOG_DEBUG("a=", 1) joins its values; LOG_DEBUGF("a=%s", x) formats a pattern.
#define LOG_DEBUG(...) MERVO_LOG_AT(::mervo::LogLevel::debug, ::mervo::join(__VA_ARGS__))
#define LOG_ERROR(...) MERVO_LOG_AT(::mervo::LogLevel::error, ::mervo::join(__VA_ARGS__))
#define LOG_DEBUGF(...) MERVO_LOG_AT(::mervo::LogLevel::debug, ::mervo::format(__VA_ARGS__))
#define LOG_ERRORF(...) MERVO_LOG_AT(::mervo::LogLevel::error, ::mervo::format(__VA_ARGS__))
