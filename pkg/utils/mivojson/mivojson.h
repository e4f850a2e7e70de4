// JSON presence checks: tells a member that a JSON text leaves out from one
// that it gives with a zero value, which decoding into a record cannot.
//
// `Json` is a parsed JSON object; `Exist` asks whether a dotted key path
// ("log.level") names a member, letter case exact. `CollectNotExistFields`
// lists the configuration keys of a record type (from its field table) that
// a text lacks.
//
// Thread contract: a `Json` is a plain value; concurrent `Exist` calls on
// one are safe, `Init` must not run beside them. The free functions are
// safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors.h"
#include "platform/json.h"
#include "platform/reflect.h"

namespace mivojson {

// The error value for a CollectNotExistFields target that is not a record
// (nor a pointer to one): "mivojson: fxxk".
const platform::Error& ErrMivoJson();

// A parsed JSON object.
class Json {
 public:
  // An object without members.
  Json() = default;

  // Parses raw into this object. The top-level value must be an object;
  // null gives an object without members. On error this stays unchanged.
  platform::Error Init(std::string_view raw);

  // Whether path names a member: every part but the last must name a member
  // whose value is an object; the last must name a member, whatever its
  // value (null included). Names compare byte for byte.
  bool Exist(std::string_view path) const;

 private:
  platform::json::Value obj_ = platform::json::Value::object();
};

// A Json parsed from raw (see Json::Init).
platform::Result<Json> New(std::string_view raw);

namespace detail {

// Appends the keys of R below prefix that j lacks.
template <platform::Record R>
void CollectKeys(const Json& j, const std::string& prefix, std::vector<std::string>& out) {
  platform::ForEachFieldDesc<R>([&](const auto& desc) {
    using M = typename std::remove_cvref_t<decltype(desc)>::Member;
    if constexpr (platform::Record<M>) {
      if (desc.embedded) {
        CollectKeys<M>(j, prefix, out);
        return;
      }
    }
    if (desc.json == nullptr) return;
    std::string key = prefix.empty() ? std::string(desc.json) : prefix + "." + desc.json;
    if constexpr (platform::Record<M>) {
      CollectKeys<M>(j, key, out);  // a section is never listed itself, only its leaves
    } else if (!j.Exist(key)) {
      out.push_back(std::move(key));
    }
  });
}

// keys without those that begin with one of prefixes, order kept.
std::vector<std::string> WithoutPrefixes(std::vector<std::string> keys, const std::vector<std::string>& prefixes);

}  // namespace detail

// The configuration keys of the type of v that raw lacks, in table order,
// minus those that begin with one of ignorePrefixes. v is a record or a
// pointer to one (only its type is used); anything else gives ErrMivoJson().
// Lists and pointers inside the record are leaves. A text that does not
// parse gives the reader's error.
template <class T>
platform::Result<std::vector<std::string>> CollectNotExistFields(std::string_view raw, const T& v,
                                                                 const std::vector<std::string>& ignorePrefixes) {
  auto [j, err] = New(raw);
  if (err) return {{}, err};
  using U = std::remove_cv_t<T>;
  std::vector<std::string> keys;
  if constexpr (platform::Record<U>) {
    detail::CollectKeys<U>(j, "", keys);
  } else if constexpr (std::is_pointer_v<U> && platform::Record<std::remove_cv_t<std::remove_pointer_t<U>>>) {
    detail::CollectKeys<std::remove_cv_t<std::remove_pointer_t<U>>>(j, "", keys);
  } else {
    return {{}, ErrMivoJson()};
  }
  if (ignorePrefixes.empty()) return {std::move(keys), {}};
  return {detail::WithoutPrefixes(std::move(keys), ignorePrefixes), {}};
}

}  // namespace mivojson
