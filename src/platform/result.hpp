#pragma once
// A value or a failure. Failures in this program are user-facing sentences (or
// reader reasons that a caller replaces), so `Result` carries text; layers whose
// failures are records (a database error, a scan-service error code) use `Expected`.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qob {

// A value or an error of type E.
template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : state_(std::in_place_index<1>, std::move(error)) {}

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
  const E& error() const& { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E error) : error_(std::move(error)) {}
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *error_; }

 private:
  std::optional<E> error_;
};

// The failure side of a Result; wrapped so that a Result<std::string> can tell a
// value from a failure.
struct Failure {
  std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result : public Expected<T, Failure> {
  using Base = Expected<T, Failure>;

 public:
  using Base::Base;
  // Anything the value type can be built from, so a body may return its reply directly.
  template <typename U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, T> && !std::is_same_v<std::remove_cvref_t<U>, Failure> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result> && std::is_constructible_v<T, U &&>)
  Result(U&& value) : Base(T(std::forward<U>(value))) {}

  const std::string& error() const { return Base::error().message; }
  // Passes the failure on unchanged, as a Result of another type.
  Failure failure() const { return Base::error(); }
};

template <>
class [[nodiscard]] Result<void> : public Expected<void, Failure> {
  using Base = Expected<void, Failure>;

 public:
  using Base::Base;
  const std::string& error() const { return Base::error().message; }
  Failure failure() const { return Base::error(); }
};

}  // namespace qob
