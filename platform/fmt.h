// Text formatting: printf-style (`Sprintf`), print-style (`Sprint`) and
// error construction with a wrapped cause (`Errorf`).
//
// Verbs: %v (default form), %+v (records with field names), %s, %d, %c,
// %q, %x, %X, %f, %g, %t, %w (like %v; in Errorf the operand becomes the
// cause) and %%; flags '+', '-', '#', ' ', '0', width and precision.
//
// Default forms: texts as they are; numbers in decimal; booleans true/false;
// records (types with a field table, platform/reflect.h) in braces with
// blank-separated fields, "name:value" under %+v; lists in square brackets
// with blank-separated elements; maps as map[k:v k:v]; errors by their text;
// absent values (nullptr, a null pointer, an empty optional, a nil Error)
// as "<nil>". A pointer to a record prints as "&" and the record.
//
// Print-style joining puts one blank between two neighbouring operands
// exactly when neither is a text. All functions are pure and thread-safe.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors.h"
#include "platform/reflect.h"

namespace platform::fmt {

struct Spec {
  char verb = 'v';
  bool plus = false;
  bool plus_v = false;  // %+v: records with field names
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int prec = -1;
};

namespace detail {

using platform::IsOptional;
using platform::IsSmartPtr;

void WriteInt(std::string& out, std::int64_t v, const Spec& s, const char* type);
void WriteUint(std::string& out, std::uint64_t v, const Spec& s, const char* type);
void WriteFloat(std::string& out, double v, const Spec& s);
void WriteText(std::string& out, std::string_view v, const Spec& s);
void WriteBool(std::string& out, bool v, const Spec& s);
void WritePointer(std::string& out, const void* p, const Spec& s);
void Pad(std::string& out, std::size_t start, const Spec& s);
void Quote(std::string& out, std::string_view v);

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
concept Sequence = !TextLike<T> && requires(const T& v) {
  v.begin();
  v.end();
  v.size();
};

template <class T>
constexpr const char* IntTypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  else if constexpr (std::is_signed_v<T>) return "int";
  else return "uint";
}

template <class T>
void Write(std::string& out, const T& v, const Spec& s, int depth);

template <class R>
void WriteRecord(std::string& out, const R& r, const Spec& s, int depth) {
  out += '{';
  bool first = true;
  ForEachField(r, [&](const auto& desc, const auto& value) {
    if (!first) out += ' ';
    first = false;
    if (s.plus_v) {
      out += desc.name;
      out += ':';
    }
    Write(out, value, s, depth + 1);
  });
  out += '}';
}

// A pointer or smart pointer: a record pointed to by an operand as "&{...}",
// else the address; a null one as "<nil>".
template <class T>
void WritePointed(std::string& out, const T& v, const Spec& s, int depth) {
  if (!v) {
    Write(out, nullptr, s, depth);
    return;
  }
  using P = std::remove_cvref_t<decltype(*v)>;
  if constexpr (Record<P>) {
    if (depth == 0) {
      out += '&';
      WriteRecord(out, *v, s, depth);
      return;
    }
  }
  WritePointer(out, static_cast<const void*>(&*v), s);
}

template <class M>
void WriteMap(std::string& out, const M& v, const Spec& s, int depth) {
  out += "map[";
  bool first = true;
  for (const auto& [k, val] : v) {
    if (!first) out += ' ';
    first = false;
    Write(out, k, s, depth + 1);
    out += ':';
    Write(out, val, s, depth + 1);
  }
  out += ']';
}

// A sequence in square brackets; bytes under %s, %q, %x and %X as a text.
template <class T>
void WriteSequence(std::string& out, const T& v, const Spec& s, int depth) {
  using E = std::remove_cvref_t<decltype(*v.begin())>;
  if constexpr (std::is_same_v<E, std::uint8_t>) {
    if (s.verb == 's' || s.verb == 'q' || s.verb == 'x' || s.verb == 'X') {
      std::string bytes(v.begin(), v.end());
      WriteText(out, bytes, s);
      return;
    }
  }
  out += '[';
  bool first = true;
  for (const auto& e : v) {
    if (!first) out += ' ';
    first = false;
    Write(out, e, s, depth + 1);
  }
  out += ']';
}

// A value of no composite type: nil, an error, a number, a text.
template <class T>
void WriteScalar(std::string& out, const T& v, const Spec& s) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    std::size_t start = out.size();
    out += "<nil>";
    Pad(out, start, s);
  } else if constexpr (std::is_same_v<T, Error>) {
    std::size_t start = out.size();
    if (s.verb == 'q') Quote(out, v.Text());
    else out += v.Text();
    Pad(out, start, s);
  } else if constexpr (std::is_same_v<T, bool>) {
    WriteBool(out, v, s);
  } else if constexpr (std::is_signed_v<T>) {
    WriteInt(out, static_cast<std::int64_t>(v), s, IntTypeName<T>());
  } else {
    WriteUint(out, static_cast<std::uint64_t>(v), s, IntTypeName<T>());
  }
}

// Writes v under spec s. depth is 0 for an operand, more inside a
// composite value.
template <class T>
void Write(std::string& out, const T& v, const Spec& s, int depth) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, Error> || std::is_same_v<T, bool> ||
                (std::is_integral_v<T> && !std::is_enum_v<T>)) {
    WriteScalar(out, v, s);
  } else if constexpr (std::is_enum_v<T>) {
    Write(out, static_cast<std::underlying_type_t<T>>(v), s, depth);
  } else if constexpr (std::is_floating_point_v<T>) {
    WriteFloat(out, static_cast<double>(v), s);
  } else if constexpr (TextLike<T>) {
    WriteText(out, std::string_view(v), s);
  } else if constexpr (HasString<T>) {
    WriteText(out, v.String(), s);
  } else if constexpr (IsOptional<T>::value) {
    if (v) Write(out, *v, s, depth);
    else Write(out, nullptr, s, depth);
  } else if constexpr (std::is_pointer_v<T> || IsSmartPtr<T>::value) {
    WritePointed(out, v, s, depth);
  } else if constexpr (Record<T>) {
    WriteRecord(out, v, s, depth);
  } else if constexpr (IsMap<T>::value) {
    WriteMap(out, v, s, depth);
  } else if constexpr (Sequence<T>) {
    WriteSequence(out, v, s, depth);
  } else {
    static_assert(sizeof(T) == 0, "type has no text form; give it a field table or a String() method");
  }
}

}  // namespace detail

// A type-erased reference to one operand. It refers to the caller's value,
// so it must not outlive the full expression that made it.
class Arg {
 public:
  template <class T>
  Arg(const T& v) : p_(&v) {  // NOLINT: implicit on purpose
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_array_v<D> && std::is_same_v<std::remove_extent_t<D>, char>) {
      fn_ = [](const void* p, const Spec& s, std::string& out, int depth) {
        detail::Write(out, std::string_view(static_cast<const char*>(p)), s, depth);
      };
      text_ = true;
    } else {
      fn_ = [](const void* p, const Spec& s, std::string& out, int depth) {
        detail::Write(out, *static_cast<const D*>(p), s, depth);
      };
      text_ = detail::TextLike<D>;
      if constexpr (std::is_same_v<D, Error>) err_ = &v;
    }
  }

  void Format(std::string& out, const Spec& s) const { fn_(p_, s, out, 0); }
  bool IsText() const { return text_; }
  // The operand when it is an Error, else nullptr.
  const Error* AsError() const { return err_; }

 private:
  const void* p_ = nullptr;
  void (*fn_)(const void*, const Spec&, std::string&, int) = nullptr;
  bool text_ = false;
  const Error* err_ = nullptr;
};

using Args = std::span<const Arg>;

// Formats `format` with `args`. When wrapped is not null it receives the
// index of the first operand of a %w verb, or -1.
std::string Format(std::string_view format, Args args, int* wrapped = nullptr);
// Print-style join of args.
std::string Join(Args args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return Format(format, {});
  } else {
    const Arg args[] = {Arg(a)...};
    return Format(format, args);
  }
}

template <class... A>
std::string Sprint(const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return {};
  } else {
    const Arg args[] = {Arg(a)...};
    return Join(args);
  }
}

// The text form of one value under %v (or %+v when plus is true).
template <class T>
std::string ToString(const T& v, bool plus = false) {
  std::string out;
  Spec s;
  s.plus_v = plus;
  Arg(v).Format(out, s);
  return out;
}

Error ErrorfArgs(std::string_view format, Args args);

// How AppendQuoted escapes: kGo as Go's %q does (\a \b \f \v, \xNN for
// other control bytes, DEL and stray bytes), kJson as a JSON string does
// (\u00NN for control bytes, U+FFFD for stray bytes, DEL kept).
enum class QuoteStyle { kGo, kJson };

// Appends v in double quotes: quote, backslash, \n, \r and \t escaped in
// both styles, the rest as the style says; valid UTF-8 sequences are kept.
void AppendQuoted(std::string& out, std::string_view v, QuoteStyle style);

// The length of the valid UTF-8 sequence that starts at s[i] (1 to 4), or
// 0 when the bytes there are not one.
std::size_t Utf8SequenceAt(std::string_view s, std::size_t i);

// A new error with the formatted text; the operand of %w becomes its cause.
template <class... A>
Error Errorf(std::string_view format, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return Error::New(std::string(format));
  } else {
    const Arg args[] = {Arg(a)...};
    return ErrorfArgs(format, args);
  }
}

}  // namespace platform::fmt
