// Error values with kind, HTTP status and cause chain, and the Result and Status types.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

namespace support {

// What went wrong, as far as the code that saw it knows; `other` when nobody said. Callers
// that must react to a kind of failure (retry, sign in again, show a conflict) read this, not
// the text: texts carry peers' words and file names, which may hold anything.
enum class ErrorKind {
  other,
  not_found,
  unauthorized,
  conflict,
  timeout,
  invalid_input,
  unavailable,
};

// "not found", "unauthorized", ... for logs and test output.
constexpr std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::not_found: return "not found";
    case ErrorKind::unauthorized: return "unauthorized";
    case ErrorKind::conflict: return "conflict";
    case ErrorKind::timeout: return "time-out";
    case ErrorKind::invalid_input: return "invalid input";
    case ErrorKind::unavailable: return "unavailable";
    case ErrorKind::other: break;
  }
  return "other";
}

// A failure described for people: the display text reaches clients, the cause chain only logs.
// An error made around a cause (`context`) keeps the cause's kind and HTTP status: the outer
// text says what was being done, the fault is still the cause's. `with_kind` overrides it.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), kind_(cause.kind_), http_status_(cause.http_status_),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The text clients see: the outermost message, without causes.
  const std::string& message() const { return message_; }
  const std::string& display() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  // The status of the HTTP reply that refused the request, when a refusal is what failed.
  std::optional<long> http_status() const { return http_status_; }

  Error with_kind(ErrorKind kind) const& {
    Error e = *this;
    e.kind_ = kind;
    return e;
  }
  Error with_kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }
  Error with_http_status(long status) && {
    http_status_ = status;
    return std::move(*this);
  }
  // Facts of the failure that a caller's reply carries beside the text (an object); the error
  // made around this one does not inherit them.
  Error with_details(std::shared_ptr<const nlohmann::json> details) && {
    details_ = std::move(details);
    return std::move(*this);
  }
  const nlohmann::json* details() const { return details_.get(); }

  // "outer: inner: innermost", for logs.
  std::string chain() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
      out += ": ";
      out += c->message_;
    }
    return out;
  }

  // Wraps this error as the cause of a new one.
  Error context(std::string outer) const { return Error(std::move(outer), *this); }

  bool contains(std::string_view needle) const {
    return message_.find(needle) != std::string::npos;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::other;
  std::optional<long> http_status_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const nlohmann::json> details_;
};

template <typename... Args>
Error make_error(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
Error make_error(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error(kind, fmt::format(f, std::forward<Args>(args)...));
}

// Value or Error. Described failures travel as values, not exceptions.
template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT(google-explicit-constructor)
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, Error> &&
                                        !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error e) : err_(std::make_shared<Error>(std::move(e))) {}  // NOLINT

  bool ok() const { return err_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::shared_ptr<Error> err_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace support

// Returns the error of a Result expression from the enclosing function.
#define VELK_TRY(expr)                                  \
  do {                                                  \
    auto&& velk_try_result_ = (expr);                   \
    if (!velk_try_result_.ok()) return velk_try_result_.error(); \
  } while (0)
