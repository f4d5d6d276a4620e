// A value or an error record. Failures are values throughout the program: every
// operation that can fail returns a Result and the caller decides what to do.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavlo {

// Wraps a failure in its own type, so a plain value and an error cannot be confused even where T
// and E are the same.
template <class E>
struct Err {
  E error;
};
// Copies an lvalue and moves an rvalue; the decay makes the wrapper own its error rather than
// refer to it.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Takes part only when E can be constructed from F, so err("text") can fill a std::string error.
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Check ok() first: with NDEBUG the assert is gone and std::get throws std::bad_variant_access
  // instead.
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  // Moving the value out leaves the index at 0, so ok() stays true over a moved-from value.
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

// Success or an error record.
template <class E>
class [[nodiscard]] Status {
 public:
  // Holds std::monostate at index 0, so "return {};" reports success.
  Status() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Status(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  E& error() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<std::monostate, E> v_;
};

}  // namespace tavlo
