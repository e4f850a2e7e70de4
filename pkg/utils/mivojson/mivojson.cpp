#include "pkg/utils/mivojson/mivojson.h"

#include <utility>

namespace mivojson {

const platform::Error& ErrMivoJson() {
  static const platform::Error err = platform::Error::New("mivojson: fxxk");
  return err;
}

platform::Error Json::Init(std::string_view raw) {
  auto [value, err] = platform::json::Parse(raw);
  if (err) return err;
  if (value.is_null()) {
    obj_ = platform::json::Value::object();
    return {};
  }
  if (!value.is_object()) return platform::json::TypeMismatch(value.type(), "", "", "object");
  obj_ = std::move(value);
  return {};
}

namespace {

// Whether path names a member below v. A name may stand more than once in
// one object (the decoder merges such members in document order), so every
// member of the name is followed, not only the first.
bool existIn(const platform::json::Value& v, std::string_view path) {
  auto dot = path.find('.');
  std::string_view head = path.substr(0, dot);
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() != head) continue;
    if (dot == std::string_view::npos) return true;
    if (it->is_object() && existIn(*it, path.substr(dot + 1))) return true;
  }
  return false;
}

}  // namespace

bool Json::Exist(std::string_view path) const { return existIn(obj_, path); }

platform::Result<Json> New(std::string_view raw) {
  Json j;
  platform::Error err = j.Init(raw);
  return {std::move(j), err};
}

namespace detail {

std::vector<std::string> WithoutPrefixes(std::vector<std::string> keys, const std::vector<std::string>& prefixes) {
  std::vector<std::string> kept;
  for (auto& key : keys) {
    bool ignored = false;
    for (const auto& p : prefixes) {
      if (key.compare(0, p.size(), p) == 0) {
        ignored = true;
        break;
      }
    }
    if (!ignored) kept.push_back(std::move(key));
  }
  return kept;
}

}  // namespace detail

}  // namespace mivojson
