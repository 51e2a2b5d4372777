#pragma once
// A value or an error. Operations that cross a subsystem boundary return this
// instead of throwing.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vyr {

namespace detail {

inline constexpr const char* kNoValue = "Result::value() was read from a result that holds an error.";
inline constexpr const char* kNoError = "Result::error() was read from a result that holds a value.";

// Reading the side a result does not hold is a programming fault: it stops
// the process with a sentence saying which read it was, rather than throwing
// or reading memory that holds something else.
[[noreturn]] inline void wrong_side(const char* sentence) noexcept {
  std::fprintf(stderr, "vyr: %s\n", sentence);
  std::fflush(stderr);
  std::abort();
}

}  // namespace detail

template <class E>
struct Err {
  E value;
};

// Wraps an error so that Result<T, E> can be built from it even when T and E
// are the same type.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}
inline Err<std::string> err(const char* e) { return Err<std::string>{std::string(e)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  template <class G>
  Result(Err<G> e) : v_(std::in_place_index<1>, E(std::move(e.value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return *side<0>(v_, detail::kNoValue); }
  const T& value() const& { return *side<0>(v_, detail::kNoValue); }
  T&& value() && { return std::move(*side<0>(v_, detail::kNoValue)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return *side<1>(v_, detail::kNoError); }
  const E& error() const& { return *side<1>(v_, detail::kNoError); }
  E&& error() && { return std::move(*side<1>(v_, detail::kNoError)); }

 private:
  template <std::size_t I, class V>
  static auto side(V& v, const char* sentence) {
    auto* held = std::get_if<I>(&v);
    if (held == nullptr) detail::wrong_side(sentence);
    return held;
  }

  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Err<G> e) : e_(E(std::move(e.value))) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (e_) detail::wrong_side(detail::kNoValue);
  }

  E& error() & { return *held(e_); }
  const E& error() const& { return *held(e_); }
  E&& error() && { return std::move(*held(e_)); }

 private:
  template <class O>
  static auto held(O& e) {
    if (!e) detail::wrong_side(detail::kNoError);
    return &*e;
  }

  std::optional<E> e_;
};

using Status = Result<void, std::string>;

inline Status ok_status() { return Status(); }

}  // namespace vyr
