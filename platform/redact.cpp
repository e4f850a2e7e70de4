#include "platform/redact.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "platform/strings.h"

namespace platform::redact {
namespace {

constexpr auto npos = std::string_view::npos;

// Known secrets are at least this long, and are looked up by their first
// bytes.
constexpr std::size_t kMinSecret = 4;

// A part of a text to be masked: [begin, end).
struct Span {
  std::size_t begin;
  std::size_t end;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Where a URL written in a text ends.
bool EndsUrl(char c) { return IsSpace(c) || c == '"' || c == '\''; }

// Where a parameter's value ends.
bool EndsValue(char c) { return EndsUrl(c) || c == '&' || c == '#'; }

bool IsNameChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-' ||
         c == '.';
}

bool IsSecretName(std::string_view name) {
  static constexpr std::string_view kNames[] = {"password", "passwd", "pass", "pwd",      "token",
                                                "key",      "secret", "auth", "signature"};
  const std::size_t cut = name.find_last_of("_-.");
  const std::string_view word = cut == npos ? name : name.substr(cut + 1);
  return std::any_of(std::begin(kNames), std::end(kNames), [word](std::string_view n) { return EqualFold(word, n); });
}

// The password of the user information "user:password@" that starts
// text[begin, end), up to the last "@" there.
void AddPassword(std::string_view text, std::size_t begin, std::size_t end, std::vector<Span>& spans) {
  const std::string_view part = text.substr(begin, end - begin);
  const std::size_t at = part.rfind('@');
  if (at == npos) return;
  const std::size_t colon = part.find(':');
  if (colon == npos || colon + 1 >= at) return;
  spans.push_back({begin + colon + 1, begin + at});
}

// The parts of text that the shapes of a URL, an authority or a parameter
// show as secret.
std::vector<Span> ShapeSpans(std::string_view text) {
  std::vector<Span> spans;
  bool has_url = false;
  for (std::size_t p = text.find("://"); p != npos; p = text.find("://", p)) {
    has_url = true;
    std::size_t end = p + 3;
    while (end < text.size() && !EndsUrl(text[end])) ++end;
    AddPassword(text, p + 3, end, spans);
    p = end;
  }
  if (!has_url && std::none_of(text.begin(), text.end(), IsSpace)) AddPassword(text, 0, text.size(), spans);
  for (std::size_t eq = text.find('='); eq != npos; eq = text.find('=', eq + 1)) {
    std::size_t name = eq;
    while (name > 0 && IsNameChar(text[name - 1])) --name;
    if (name == eq || !IsSecretName(text.substr(name, eq - name))) continue;
    std::size_t end = eq + 1;
    // A value masked before stays as it is, and so does what follows it.
    if (text.substr(end, kMask.size()) == kMask) continue;
    while (end < text.size() && !EndsValue(text[end])) ++end;
    if (end > eq + 1) spans.push_back({eq + 1, end});
  }
  return spans;
}

// The text with each run of overlapping or touching spans replaced by one
// mask.
std::string Applied(std::string_view text, std::vector<Span>& spans) {
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t i = 0; i < spans.size();) {
    const std::size_t begin = spans[i].begin;
    std::size_t end = spans[i].end;
    for (++i; i < spans.size() && spans[i].begin <= end; ++i) end = std::max(end, spans[i].end);
    out.append(text.substr(pos, begin - pos));
    out.append(kMask);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::uint32_t HeadAt(std::string_view text, std::size_t i) {
  std::uint32_t head = 0;
  std::memcpy(&head, text.data() + i, sizeof head);
  return head;
}
static_assert(sizeof(std::uint32_t) == kMinSecret);

// The values known to be secret, by their first bytes, longest first
// within each head.
class Secrets {
 public:
  void Add(std::string value) {
    if (value.size() < kMinSecret || value == kMask) return;
    std::unique_lock lock(mu_);
    std::vector<std::string>& same_head = by_head_[HeadAt(value, 0)];
    if (std::find(same_head.begin(), same_head.end(), value) != same_head.end()) return;
    same_head.push_back(std::move(value));
    std::stable_sort(same_head.begin(), same_head.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }

  // Where text holds a known secret; overlapping finds are all given.
  void Find(std::string_view text, std::vector<Span>& spans) const {
    std::shared_lock lock(mu_);
    if (by_head_.empty()) return;
    for (std::size_t i = 0; i + kMinSecret <= text.size(); ++i) {
      auto it = by_head_.find(HeadAt(text, i));
      if (it == by_head_.end()) continue;
      for (const std::string& secret : it->second) {
        if (text.compare(i, secret.size(), secret) == 0) {
          spans.push_back({i, i + secret.size()});
          break;
        }
      }
    }
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint32_t, std::vector<std::string>> by_head_;
};

// Never destroyed: lines may still be logged while the process exits.
Secrets& Known() {
  static auto* secrets = new Secrets();
  return *secrets;
}

}  // namespace

std::string Redacted(std::string_view text) {
  std::vector<Span> spans;
  Known().Find(text, spans);
  const std::string known = Applied(text, spans);
  spans = ShapeSpans(known);
  return Applied(known, spans);
}

void AddSecret(std::string_view value) { Known().Add(std::string(value)); }

void AddSecretsOf(std::string_view url) {
  for (const Span& s : ShapeSpans(url)) AddSecret(url.substr(s.begin, s.end - s.begin));
}

}  // namespace platform::redact
