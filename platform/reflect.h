// Field tables: the one description of a record type's members.
//
// A record type declares its members once, in declaration order:
//
//   struct Pprof {
//     bool Enable = false;
//     std::string Addr;
//     static constexpr auto Fields() {
//       return std::make_tuple(platform::Field("Enable", "enable", &Pprof::Enable),
//                              platform::Field("Addr", "addr", &Pprof::Addr));
//     }
//   };
//
// The JSON decoder and encoder, the %v/%+v printer and the key collection of
// the configuration loader all walk this one table. An embedded record has
// no JSON member of its own: its members stand in the embedding object, and
// its field name is the embedded type's name. Tables are compile-time values
// and need no locking.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace platform {

template <class R, class M>
struct FieldDesc {
  using Record = R;
  using Member = M;
  const char* name;  // field name, as %+v prints it
  const char* json;  // JSON member name; nullptr for none
  bool embedded;
  M R::*member;

  M& Of(R& r) const { return r.*member; }
  const M& Of(const R& r) const { return r.*member; }
};

template <class R, class M>
constexpr FieldDesc<R, M> Field(const char* name, const char* json, M R::*member) {
  return {name, json, false, member};
}

template <class R, class M>
constexpr FieldDesc<R, M> Embedded(const char* type_name, M R::*member) {
  return {type_name, nullptr, true, member};
}

// A record is a type with a field table.
template <class T>
concept Record = requires { T::Fields(); };

// Calls fn(desc) for each field of R, in table order.
template <Record R, class Fn>
constexpr void ForEachFieldDesc(Fn&& fn) {
  std::apply([&](const auto&... d) { (fn(d), ...); }, R::Fields());
}

// Calls fn(desc, value) for each field of r, in table order; value is a
// reference to the member (const when r is const).
template <class R, class Fn>
  requires Record<std::remove_const_t<R>>
constexpr void ForEachField(R& r, Fn&& fn) {
  std::apply([&](const auto&... d) { (fn(d, d.Of(r)), ...); }, std::remove_const_t<R>::Fields());
}

// Type traits the value printers and comparers share.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};

}  // namespace platform
