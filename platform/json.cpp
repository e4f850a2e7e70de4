#include "platform/json.h"

namespace platform::json {

namespace {

// nlohmann's messages read "[json.exception.parse_error.101] parse error at
// line 1, column 2: <reason>; last read: '<text>'". The bracketed id is
// noise, and the last-read part echoes raw input, which may be a secret.
std::string ParseReason(const std::string& what) {
  std::string text = what;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  auto last = text.find("; last read: ");
  if (last != std::string::npos) text.erase(last);
  return text;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  try {
    return {Value::parse(text.begin(), text.end()), {}};
  } catch (const nlohmann::json::exception& e) {
    return {Value(), Error::New("json: " + ParseReason(e.what()))};
  }
}

const char* KindName(nlohmann::json::value_t kind) {
  using nlohmann::json;
  switch (kind) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
    case json::value_t::binary:
      return "array";
    case json::value_t::object:
      return "object";
  }
  return "value";
}

Error TypeMismatch(nlohmann::json::value_t kind, std::string_view number, std::string_view field,
                   std::string_view type) {
  std::string text = "json: cannot decode ";
  text += KindName(kind);
  if (!number.empty()) {
    text += ' ';
    text += number;
  }
  if (field.empty()) {
    text += " into value of type ";
  } else {
    text += " into field ";
    text += field;
    text += " of type ";
  }
  text += type;
  return Error::New(std::move(text));
}

}  // namespace platform::json
