// JSON decoding into records and encoding from them, through their field
// tables (platform/reflect.h).
//
// Decoding rules: a member fills the field whose JSON name it matches
// exactly, else the first field whose JSON name it matches ignoring ASCII
// letter case; unknown members are ignored; an absent member or JSON null
// leaves the field as it is; an embedded record's members stand in the
// embedding object. Members are decoded in document order, and a name that
// occurs more than once (spelt alike or in another letter case) is decoded
// at each occurrence into the same field: records merge, the last scalar or
// list stands. A value of the wrong JSON type, and for integer fields a
// number written with a fraction or an exponent or out of the field's range,
// fails with an error naming the field by its dotted JSON path. Supported
// field types: bool, integers, std::string (and aliases of it), std::vector
// of those or of records, and records.
//
// Encoding gives an object with the members in table order, embedded
// records flattened.
//
// Everything here is a pure function of its arguments: safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/reflect.h"
#include "platform/strings.h"

namespace platform::json {

// A parsed JSON value; objects keep their members in document order.
using Value = nlohmann::ordered_json;

// Parses a whole JSON text, in time linear in its size. Every member of an
// object is kept, in document order, a repeated name included (`find` gives
// its first occurrence, iteration gives all). Errors read "json: <reason>".
Result<Value> Parse(std::string_view text);

// The name of a JSON value's kind: "null", "bool", "number", "string",
// "array" or "object".
const char* KindName(nlohmann::json::value_t kind);

// The error for a value of kind `kind` that does not fit the target:
// "json: cannot decode <kind>[ <number>] into field <field> of type <type>",
// or "... into value of type <type>" when field is empty. number is shown
// only when not empty.
Error TypeMismatch(nlohmann::json::value_t kind, std::string_view number, std::string_view field,
                   std::string_view type);

using platform::EqualFold;

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else {
    return "object";
  }
}

inline std::string Child(const std::string& path, const char* name) {
  return path.empty() ? std::string(name) : path + "." + name;
}

template <class J, class T>
Error Mismatch(const J& j, const std::string& path) {
  std::string number;
  // The number is shown only for numeric targets; a text field never
  // echoes what stood in its place.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (j.is_number()) number = j.dump();
  }
  return TypeMismatch(j.type(), number, path, TypeName<T>());
}

template <class J, class T>
Error DecodeInteger(const J& j, T& out, const std::string& path) {
  // Non-negative whole numbers parse as unsigned, negative ones as signed;
  // a fraction, an exponent or a magnitude beyond 64 bits parses as float.
  if (j.is_number_unsigned()) {
    auto v = j.template get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return Mismatch<J, T>(j, path);
    out = static_cast<T>(v);
    return {};
  }
  if (j.is_number_integer()) {
    auto v = j.template get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      return Mismatch<J, T>(j, path);
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return Mismatch<J, T>(j, path);
      out = static_cast<T>(v);
      return {};
    }
  }
  return Mismatch<J, T>(j, path);
}

template <class J, Record R>
Error DecodeObject(const J& j, R& out, const std::string& path);

template <class J, class T>
Error DecodeValue(const J& j, T& out, const std::string& path) {
  if (j.is_null()) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Mismatch<J, T>(j, path);
    out = j.template get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return DecodeInteger(j, out, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Mismatch<J, T>(j, path);
    out = j.template get_ref<const std::string&>();
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return Mismatch<J, T>(j, path);
    T list;
    list.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      typename T::value_type element{};
      if (Error err = DecodeValue(j[i], element, path + "[" + std::to_string(i) + "]")) return err;
      list.push_back(std::move(element));
    }
    out = std::move(list);
    return {};
  } else if constexpr (Record<T>) {
    if (!j.is_object()) return Mismatch<J, T>(j, path);
    return DecodeObject(j, out, path);
  } else {
    static_assert(sizeof(T) == 0, "field type has no JSON form");
  }
}

// Decodes `value` into the field of r (embedded records included) that
// `key` names: exactly when fold is false, ignoring case when true. Returns
// whether a field matched.
template <bool fold, class J, Record R>
bool DecodeMember(R& r, const std::string& key, const J& value, const std::string& path, Error* err) {
  bool matched = false;
  ForEachField(r, [&](const auto& desc, auto& field) {
    if (matched) return;
    using M = std::remove_cvref_t<decltype(field)>;
    if constexpr (Record<M>) {
      if (desc.embedded) {
        matched = DecodeMember<fold>(field, key, value, path, err);
        return;
      }
    }
    if (desc.json == nullptr) return;
    if (fold ? EqualFold(key, desc.json) : key == desc.json) {
      matched = true;
      *err = DecodeValue(value, field, Child(path, desc.json));
    }
  });
  return matched;
}

template <class J, Record R>
Error DecodeObject(const J& j, R& out, const std::string& path) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    Error err;
    if (!DecodeMember<false>(out, it.key(), it.value(), path, &err)) {
      DecodeMember<true>(out, it.key(), it.value(), path, &err);
    }
    if (err) return err;
  }
  return {};
}

template <class T>
Value EncodeValue(const T& v);

template <Record R>
void EncodeFields(const R& r, Value& obj) {
  ForEachField(r, [&](const auto& desc, const auto& field) {
    using M = std::remove_cvref_t<decltype(field)>;
    if constexpr (Record<M>) {
      if (desc.embedded) {
        EncodeFields(field, obj);
        return;
      }
    }
    if (desc.json != nullptr) obj[desc.json] = EncodeValue(field);
  });
}

template <class T>
Value EncodeValue(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (IsVector<T>::value) {
    Value list = Value::array();
    for (const auto& e : v) list.push_back(EncodeValue(e));
    return list;
  } else if constexpr (Record<T>) {
    Value obj = Value::object();
    EncodeFields(v, obj);
    return obj;
  } else {
    static_assert(sizeof(T) == 0, "field type has no JSON form");
  }
}

}  // namespace detail

// Decodes a parsed value into *out. The value must be an object or null
// (null leaves *out as it is). Works on nlohmann::json and Value alike.
template <class J, Record R>
  requires nlohmann::detail::is_basic_json<J>::value
Error Decode(const J& j, R* out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeMismatch(j.type(), "", "", "object");
  return detail::DecodeObject(j, *out, "");
}

// Parses text and decodes it into *out.
template <Record R>
Error Unmarshal(std::string_view text, R* out) {
  auto [value, err] = Parse(text);
  if (err) return err;
  return Decode(value, out);
}

// The record as a JSON object, members in table order.
template <Record R>
Value Encode(const R& r) {
  return detail::EncodeValue(r);
}

// The record as compact JSON text. Bytes of a text field that are not valid
// UTF-8 come out as U+FFFD.
template <Record R>
std::string Marshal(const R& r) {
  return Encode(r).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace platform::json
