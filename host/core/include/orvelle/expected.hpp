// A value or an error text. Core code answers failures as texts because the
// page shows them as they are.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "orvelle/utf8.hpp"

namespace orvelle {

template <class T>
class Expected {
 public:
  static Expected success(T v) { return Expected(std::move(v), {}); }
  // Error texts reach the page, so they are kept valid UTF-8 (a path in
  // them may hold any bytes).
  static Expected failure(std::string e) { return Expected(std::nullopt, lossy_utf8(e)); }

  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  T&& value() && { return std::move(*value_); }
  const std::string& error() const noexcept { return error_; }

 private:
  Expected(std::optional<T> v, std::string e) : value_(std::move(v)), error_(std::move(e)) {}
  std::optional<T> value_;
  std::string error_;
};

// Success without a value.
using Status = Expected<std::monostate>;
inline Status status_ok() { return Status::success({}); }
inline Status status_error(std::string e) { return Status::failure(std::move(e)); }

}  // namespace orvelle
