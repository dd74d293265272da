// Error values and results shared by every area.
//
// An Error is a shared, immutable message. Copies of one Error compare equal
// by identity (same()), which is how a caller recognises one particular error
// value such as the sender's "bad key" error, whatever its text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <optional>
#include <variant>

namespace mervo {

class Error {
 public:
  explicit Error(std::string message) : message_(std::make_shared<const std::string>(std::move(message))) {}

  const std::string& text() const { return *message_; }
  bool same(const Error& other) const { return message_ == other.message_; }

 private:
  std::shared_ptr<const std::string> message_;
};

// Result<T>: a value or an Error. Result<void> (alias Status) is "no error" or an Error.
// (std::expected is not usable with clang 14, which builds the fuzz targets.)
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace mervo
