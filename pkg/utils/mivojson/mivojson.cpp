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

bool Json::Exist(std::string_view path) const {
  const platform::json::Value* current = &obj_;
  for (;;) {
    auto dot = path.find('.');
    auto it = current->find(std::string(path.substr(0, dot)));
    if (it == current->end()) return false;
    if (dot == std::string_view::npos) return true;
    if (!it->is_object()) return false;
    current = &*it;
    path.remove_prefix(dot + 1);
  }
}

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
