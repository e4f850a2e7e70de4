// Value equality for the logger's assertion.
//
// Equal(expected, actual):
//   - expected is nullptr (nothing at all): IsNil(actual);
//   - expected is a byte list: actual is a byte list with the same bytes (an
//     empty list and an absent list, an empty optional, are equal);
//   - otherwise deep equality: same type and equal contents, through
//     references (pointers compare what they point to) and records (their
//     field tables).
// IsNil(value): true for nullptr, a null pointer (raw or smart), an empty
// optional and a nil error; false for every other value, a null function
// included. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/errors.h"
#include "platform/reflect.h"

namespace mivoreflect {

using Bytes = std::vector<std::uint8_t>;

namespace detail {

using platform::IsOptional;
using platform::IsSmartPtr;

template <class T>
constexpr bool IsBytes = std::is_same_v<T, Bytes> || std::is_same_v<T, std::optional<Bytes>> ||
                         std::is_same_v<T, const Bytes*> || std::is_same_v<T, Bytes*>;

template <class T>
const Bytes* AsBytes(const T& v) {
  if constexpr (std::is_same_v<T, Bytes>) return &v;
  else if constexpr (std::is_same_v<T, std::optional<Bytes>>) return v ? &*v : nullptr;
  else return v;
}

template <class T>
bool DeepEqual(const T& a, const T& b);

template <class T>
bool DeepEqual(const T& a, const T& b) {
  if constexpr (std::is_pointer_v<T> || IsSmartPtr<T>::value) {
    if (!a || !b) return !a && !b;
    if (&*a == &*b) return true;
    using P = std::remove_cvref_t<decltype(*a)>;
    if constexpr (std::is_void_v<P>) return false;
    else return DeepEqual<P>(*a, *b);
  } else if constexpr (IsOptional<T>::value) {
    if (!a || !b) return !a && !b;
    return DeepEqual(*a, *b);
  } else if constexpr (platform::Record<T>) {
    bool eq = true;
    std::apply([&](const auto&... d) { ((eq = eq && DeepEqual(d.Of(a), d.Of(b))), ...); }, T::Fields());
    return eq;
  } else if constexpr (requires { a.begin(); a.size(); } && !std::is_convertible_v<T, std::string_view>) {
    if (a.size() != b.size()) return false;
    auto ib = b.begin();
    for (const auto& e : a) {
      if (!DeepEqual(e, *ib)) return false;
      ++ib;
    }
    return true;
  } else {
    return a == b;
  }
}

}  // namespace detail

template <class T>
bool IsNil(const T& v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) return true;
  else if constexpr (std::is_pointer_v<T> || detail::IsSmartPtr<T>::value) return v == nullptr;
  else if constexpr (detail::IsOptional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, platform::Error>) return !v;
  else return false;
}

template <class E, class A>
bool Equal(const E& expected, const A& actual) {
  if constexpr (std::is_same_v<E, std::nullptr_t>) {
    return IsNil(actual);
  } else if constexpr (detail::IsBytes<E>) {
    if constexpr (detail::IsBytes<A>) {
      const Bytes* e = detail::AsBytes(expected);
      const Bytes* a = detail::AsBytes(actual);
      std::size_t en = e ? e->size() : 0, an = a ? a->size() : 0;
      if (en != an) return false;
      return en == 0 || *e == *a;
    } else {
      return false;
    }
  } else if constexpr (std::is_same_v<E, A>) {
    return detail::DeepEqual(expected, actual);
  } else {
    return false;
  }
}

}  // namespace mivoreflect
