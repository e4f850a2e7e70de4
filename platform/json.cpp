#include "platform/json.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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

// Builds a Value from the parser's events. The library's own builder
// inserts each member through the object's keyed insert, which searches the
// members already there: quadratic in the member count for ordered objects,
// and a repeated name overwrites the earlier value in place. Here a member is
// appended to the members as read, in constant time, and a repeated name
// stays a member of its own, so that decoding sees every occurrence in
// document order.
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return Put(Value(nullptr)) != nullptr; }
  bool boolean(bool v) { return Put(Value(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return Put(Value(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return Put(Value(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t& /*text*/) { return Put(Value(v)) != nullptr; }
  // The parser clears its buffer before it reads the next token, so the
  // text can be taken over rather than copied.
  bool string(string_t& v) { return Put(Value(std::move(v))) != nullptr; }
  bool binary(binary_t& v) { return Put(Value::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t /*elements*/) {
    open_.push_back(Put(Value::object()));
    return true;
  }
  bool key(string_t& name) {
    auto* members = open_.back()->get_ptr<Value::object_t*>();
    members->emplace_back(std::move(name), nullptr);
    member_ = &members->back().second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) {
    open_.push_back(Put(Value::array()));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::json::exception& e) {
    error_ = e.what();
    return false;
  }

  Value& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Places v where the parser stands: the root, the next element of the
  // open array, or the value of the member just named. Only the innermost
  // open container grows, so the pointers to the open ones stay valid.
  Value* Put(Value&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    if (Value* top = open_.back(); top->is_array()) {
      auto* elements = top->get_ptr<Value::array_t*>();
      elements->push_back(std::move(v));
      return &elements->back();
    }
    *member_ = std::move(v);
    return member_;
  }

  Value root_;
  std::vector<Value*> open_;
  Value* member_ = nullptr;
  std::string error_;
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  Builder builder;
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    return {Value(), Error::New("json: " + ParseReason(e.what()))};
  }
  if (!ok) return {Value(), Error::New("json: " + ParseReason(builder.error()))};
  return {std::move(builder.root()), {}};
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
