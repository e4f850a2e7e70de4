#include "platform/redact.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/kept.h"
#include "platform/strings.h"

namespace platform::redact {
namespace {

constexpr auto npos = std::string_view::npos;

// Known values shorter than this are looked for only in their shapes.
constexpr std::size_t kMinKnown = 8;

// What a masked value runs to: a value that is masked runs, once masked,
// as far as it would when the masked text is read again, so that masking
// that text again masks nothing more. Bits of `Span::until`.
enum Until : std::uint8_t {
  kValueEnd = 1,     // a parameter's value: to "&", "#", white space or a quote
  kQuote = 2,        // a value in quotes: to the quote that closes it
  kApostrophe = 4,   // in apostrophes
  kJsonQuote = 8,    // in \" as JSON text writes a quote
  kJsonString = 16,  // a JSON string at `Span::depth`: to its end
};

// A part of a text to be masked: [begin, end), and beyond it up to where
// `until` says.
struct Span {
  std::size_t begin;
  std::size_t end;
  std::uint8_t until = 0;
  std::uint8_t depth = 0;
};

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether text[i] ends a URL written in running text: white space, or a
// quote that no backslash escapes (in JSON text \" is part of the string).
bool EndsUrl(std::string_view text, std::size_t i) {
  const char c = text[i];
  return IsSpace(c) || ((c == '"' || c == '\'') && (i == 0 || text[i - 1] != '\\'));
}

// Whether text[i] ends a parameter's value in running text, or in a whole
// URL. In running text a "]" or "}" ends it too: a URL writes them escaped,
// and a bracket that a text puts around a URL stays.
bool EndsValue(std::string_view text, std::size_t i, bool whole) {
  return text[i] == '&' || text[i] == '#' || (!whole && (EndsUrl(text, i) || text[i] == ']' || text[i] == '}'));
}

bool IsNameChar(char c) { return IsAlnum(c) || c == '_' || c == '-' || c == '.'; }

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// The last word of a name in camel case: from its last capital that
// follows a small letter or a digit ("accessToken"), or that starts a word
// after a run of capitals ("APIKey"); the whole name when there is none.
std::string_view LastCamelWord(std::string_view name) {
  for (std::size_t i = name.size(); i-- > 1;) {
    if (!IsUpper(name[i])) continue;
    const char before = name[i - 1];
    if (IsLower(before) || (before >= '0' && before <= '9')) return name.substr(i);
    if (IsUpper(before) && i + 1 < name.size() && IsLower(name[i + 1])) return name.substr(i);
  }
  return name;
}

bool IsSecretWord(std::string_view word) {
  static constexpr std::string_view kNames[] = {
      "password", "passwd", "pass",   "passphrase",  "pwd",         "token",     "key",
      "apikey",   "secret", "auth",   "authorization", "credentials", "signature", "sig",
  };
  if (word.size() < 3 || word.size() > 13) return false;  // no name above is shorter or longer
  return std::any_of(std::begin(kNames), std::end(kNames), [word](std::string_view n) { return EqualFold(word, n); });
}

// Whether a name says secret: its last part after "_", "-" or ".", or the
// last word of that part in camel case, is a secret word.
bool IsSecretName(std::string_view name) {
  const std::size_t cut = name.find_last_of("_-.");
  const std::string_view part = cut == npos ? name : name.substr(cut + 1);
  return IsSecretWord(part) || IsSecretWord(LastCamelWord(part));
}

// Where the authority of a URL starts when text[colon] is the ":" of "://",
// or of ":\/\/" as JSON text may write it; npos otherwise.
std::size_t AfterScheme(std::string_view text, std::size_t colon) {
  if (text.compare(colon, 3, "://") == 0) return colon + 3;
  if (text.compare(colon, 5, R"(:\/\/)") == 0) return colon + 5;
  return npos;
}

// The bytes of a text that stand in values to be masked anyway: where the
// other shapes are read, those bytes are taken for the mask that will stand
// there, so that they read the same once the text is masked.
class Hidden {
 public:
  Hidden() = default;
  Hidden(std::size_t size, const std::vector<Span>& spans) {
    if (spans.empty()) return;
    bits_.resize(size);
    for (const Span& s : spans) {
      for (std::size_t i = std::max(s.begin, covered_); i < s.end; ++i) bits_[i] = true;
      covered_ = std::max(covered_, s.end);
    }
  }
  bool operator[](std::size_t i) const { return !bits_.empty() && bits_[i]; }

 private:
  std::vector<bool> bits_;
  std::size_t covered_ = 0;
};

// The password of the user information "user:password@" that starts
// text[begin, end): from the first ":" to the last "@" there.
std::optional<Span> Password(std::string_view text, std::size_t begin, std::size_t end, const Hidden& hidden = {}) {
  std::size_t colon = npos, at = npos;
  for (std::size_t i = begin; i < end; ++i) {
    if (hidden[i]) continue;
    if (text[i] == ':' && colon == npos) colon = i;
    if (text[i] == '@') at = i;
  }
  if (at == npos || colon == npos || colon + 1 >= at) return {};
  return Span{colon + 1, at};
}

// The scanners of the shapes. Each gives its spans in order, one `Next` at
// a time, and looks at each byte of the text a bounded number of times.

// The password of every URL in running text; or, when the text holds no
// white space and no URL, the password of the whole text as one authority.
class UrlScan {
 public:
  // authority: the text is one authority or URL without a scheme. hidden:
  // the bytes that are masked anyway.
  UrlScan(std::string_view text, bool authority, const Hidden& hidden)
      : text_(text), hidden_(hidden), authority_(authority) {}

  std::optional<Span> Next() {
    if (authority_) {
      authority_ = false;
      from_ = npos;
      return Password(text_, 0, text_.size(), hidden_);
    }
    while (from_ < text_.size()) {
      const std::size_t colon = text_.find(':', from_);
      if (colon == npos) break;
      from_ = colon + 1;
      const std::size_t begin = AfterScheme(text_, colon);
      if (begin == npos || hidden_[colon]) continue;
      std::size_t end = begin;
      while (end < text_.size() && (hidden_[end] || !Ends(end))) ++end;
      from_ = end;  // the next URL starts after this one
      if (auto s = Password(text_, begin, end, hidden_)) return s;
    }
    from_ = npos;
    return {};
  }

 private:
  // As `EndsUrl`, a hidden byte before text[i] being no backslash.
  bool Ends(std::size_t i) const { return i > 0 && hidden_[i - 1] ? EndsUrl(text_.substr(i), 0) : EndsUrl(text_, i); }

  std::string_view text_;
  const Hidden& hidden_;
  std::size_t from_ = 0;
  bool authority_ = false;
};

// Whether text[i] is escaped: an odd run of backslashes stands right before
// it, counted back to text[from] at the farthest ("\\" is a backslash, and
// the quote after it is not escaped).
bool IsEscaped(std::string_view text, std::size_t i, std::size_t from) {
  std::size_t run = 0;
  while (i - run > from && text[i - run - 1] == '\\') ++run;
  return run % 2 == 1;
}

// Every parameter "name=value" with a secret name, its value to its end
// whatever it begins with (a value masked before included). The "=" inside a
// value are part of it.
class ParameterScan {
 public:
  struct Found {
    std::size_t name, eq, begin, end;  // name text[name, eq), value text[begin, end)
    std::uint8_t until;                // how the value ends
  };

  // whole: the text is one URL, whose values end only at "&" or "#".
  ParameterScan(std::string_view text, bool whole) : text_(text), whole_(whole) {}

  std::optional<Found> Next() {
    while (from_ < text_.size()) {
      const std::size_t eq = text_.find('=', from_);
      if (eq == npos) break;
      from_ = eq + 1;
      std::size_t name = eq;
      while (name > 0 && IsNameChar(text_[name - 1])) --name;
      if (name == eq || !IsSecretName(text_.substr(name, eq - name))) continue;
      const std::size_t begin = eq + 1 + Quote(eq + 1).size();
      const std::size_t end = ValueEnd(eq + 1, begin);
      from_ = end;
      if (end == begin) continue;
      return Found{name, eq, begin, end, Ending(eq + 1)};
    }
    from_ = npos;
    return {};
  }

 private:
  // The quote that text[at] opens a value with: ", ' or \" as JSON text
  // writes a quote; empty if none.
  std::string_view Quote(std::size_t at) const {
    if (at >= text_.size()) return {};
    if (text_[at] == '"' || text_[at] == '\'') return text_.substr(at, 1);
    if (text_.compare(at, 2, "\\\"") == 0) return text_.substr(at, 2);
    return {};
  }

  // How the value that starts at text[at] ends.
  std::uint8_t Ending(std::size_t at) const {
    const std::string_view quote = Quote(at);
    if (quote.empty()) return kValueEnd;
    if (quote.size() == 2) return kJsonQuote;
    return quote[0] == '"' ? kQuote : kApostrophe;
  }

  // Where the value that starts at text[at] ends: at its closing quote when
  // it has one (the text's end when that is missing), else at "&", "#" and,
  // in running text, white space or a quote.
  std::size_t ValueEnd(std::size_t at, std::size_t begin) const {
    const std::string_view quote = Quote(at);
    if (quote.empty()) {
      std::size_t end = begin;
      while (end < text_.size() && !EndsValue(text_, end, whole_)) ++end;
      return end;
    }
    if (quote.size() == 2) return std::min(text_.find(quote, begin), text_.size());
    for (std::size_t end = begin; end < text_.size(); ++end) {
      if (text_[end] == quote[0] && !IsEscaped(text_, end, begin)) return end;
    }
    return text_.size();
  }

  std::string_view text_;
  bool whole_;
  std::size_t from_ = 0;
};

// Where the JSON string at depth (see `MemberScan`) that starts at
// text[begin] ends: before the first quote that no backslash escapes at that
// depth or above, the backslashes that write it at that depth left out; or
// the text's end.
std::size_t StringEnd(std::string_view text, std::size_t begin, int depth) {
  const std::size_t escaped = (std::size_t{2} << depth) - 1;  // the backslashes of a quote escaped there
  std::size_t run = 0;                                       // backslashes just before text[i]
  for (std::size_t i = begin; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++run;
      continue;
    }
    if (text[i] == '"' && (run & escaped) != escaped) return i - (run & ((std::size_t{1} << depth) - 1));
    run = 0;
  }
  return text.size();
}

// Where a masked value that `until` describes ends at the earliest, when
// text[.., from) is masked: the byte before from is then no backslash.
std::size_t EndFrom(std::string_view text, std::size_t from, std::uint8_t until, int depth) {
  const std::size_t n = text.size();
  auto closes = [&](std::size_t i, char quote) { return text[i] == quote && !IsEscaped(text, i, from); };
  std::size_t end = from;
  if (until & kValueEnd) {
    while (end < n && (end == from ? !EndsValue(text.substr(end), 0, false) : !EndsValue(text, end, false))) ++end;
  }
  if (until & kQuote) {
    while (end < n && !closes(end, '"')) ++end;
  }
  if (until & kApostrophe) {
    while (end < n && !closes(end, '\'')) ++end;
  }
  if (until & kJsonQuote) end = std::min(text.find("\\\"", end), n);
  if (until & kJsonString) end = StringEnd(text, end, depth);
  return end;
}

// The name of a JSON member, text between its quotes, with its escapes
// resolved as far as a comparison with ASCII names needs: an escaped
// character beyond ASCII becomes a byte that matches no letter.
std::string MemberName(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c != '\\' || i + 1 >= body.size()) {
      out += c;
      continue;
    }
    const char e = body[++i];
    if (e == 'u' && i + 4 < body.size()) {
      int v = 0;
      bool ok = true;
      for (std::size_t k = 1; k <= 4 && ok; ++k) {
        const int d = HexValue(body[i + k]);
        ok = d >= 0;
        v = v * 16 + d;
      }
      if (ok) {
        out += v < 0x80 ? static_cast<char>(v) : '\x80';
        i += 4;
        continue;
      }
    }
    out += e;  // \" \\ \/ stand for themselves; \b \f \n \r \t are no letters
  }
  return out;
}

// The string value of every JSON member with a secret name: "name" and ":",
// white space between them allowed, then the value's quotes. Each name is
// the text between the quote before the ":" and the quote before that; once
// a value is masked, the search goes on after it.
//
// JSON text may stand inside a JSON string ("{\"password\":\"x\"}"), and that
// string inside another: at depth d each of its quotes is written after
// 2^d - 1 backslashes. The depth of a member is that of its name's closing
// quote, and its value is read at that depth.
class MemberScan {
 public:
  explicit MemberScan(std::string_view text) : text_(text) {}

  std::optional<Span> Next() {
    while (from_ < text_.size()) {
      const std::size_t colon = text_.find(':', from_);
      if (colon == npos) break;
      from_ = colon + 1;
      std::size_t close = colon;
      while (close > 0 && IsSpace(text_[close - 1])) --close;
      if (close < 2 || text_[close - 1] != '"') continue;
      --close;  // the name's closing quote
      const int depth = Depth(close);
      const std::size_t escapes = (std::size_t{1} << depth) - 1;  // before each quote at that depth
      const std::size_t open = close < escapes + 1 ? npos : text_.rfind('"', close - escapes - 1);
      if (open == npos || !Escaped(open, escapes)) continue;
      if (!IsSecretName(Name(text_.substr(open + 1, close - escapes - open - 1), depth))) continue;
      std::size_t value = colon + 1;
      while (value < text_.size() && IsSpace(text_[value])) ++value;
      value += escapes;
      if (value >= text_.size() || text_[value] != '"' || !Escaped(value, escapes)) continue;
      const std::size_t end = StringEnd(text_, value + 1, depth);
      from_ = end;
      if (end > value + 1) return Span{value + 1, end, kJsonString, static_cast<std::uint8_t>(depth)};
    }
    from_ = npos;
    return {};
  }

 private:
  static constexpr int kDeepest = 8;

  // The depth of the quote text[quote] (see above).
  int Depth(std::size_t quote) const {
    std::size_t run = 0;
    while (run < quote && text_[quote - run - 1] == '\\') ++run;
    int depth = 0;
    for (; run % 2 == 1 && depth < kDeepest; run /= 2) ++depth;
    return depth;
  }

  // Whether the n bytes before text[at] are backslashes.
  bool Escaped(std::size_t at, std::size_t n) const {
    return at >= n && text_.find_first_not_of('\\', at - n) >= at;
  }

  // A name as text gives it at depth, with its escapes resolved.
  static std::string Name(std::string_view body, int depth) {
    std::string name(body);
    for (int d = 0; d <= depth && name.find('\\') != npos; ++d) name = MemberName(name);
    return name;
  }

  std::string_view text_;
  std::size_t from_ = 0;
};

// Builds a text with runs of it masked: the spans come in order of their
// beginnings, and overlapping or touching ones become one mask.
class MaskWriter {
 public:
  explicit MaskWriter(std::string_view text) : text_(text) {}

  void Add(Span s) {
    if (open_ && s.begin <= run_.end) {
      run_.end = std::max(run_.end, s.end);
      run_.until |= s.until;
      if (s.until & kJsonString) run_.depth = s.depth;
    } else {
      Flush();
      run_ = s;
      open_ = true;
    }
    // Each end found is one for every kind of value in the run.
    for (std::size_t end = 0; run_.until != 0 && end != run_.end;) {
      end = run_.end;
      run_.end = EndFrom(text_, end, run_.until, run_.depth);
    }
  }

  // The text so masked; nullopt when nothing was.
  std::optional<std::string> Done() && {
    Flush();
    if (!masked_) return std::nullopt;
    out_.append(text_.substr(pos_));
    return std::move(out_);
  }

 private:
  void Flush() {
    if (!open_) return;
    if (!masked_) out_.reserve(text_.size());
    masked_ = true;
    out_.append(text_.substr(pos_, run_.begin - pos_));
    out_.append(kMask);
    pos_ = run_.end;
    open_ = false;
  }

  std::string_view text_;
  std::string out_;
  std::size_t pos_ = 0;
  Span run_{0, 0};
  bool open_ = false;
  bool masked_ = false;
};

// The spans of the values of secret-named parameters and JSON members, in
// order of their beginnings.
std::vector<Span> ValueSpans(std::string_view text) {
  std::vector<Span> parameters, members, all;
  ParameterScan p(text, false);
  while (auto f = p.Next()) parameters.push_back({f->begin, f->end, f->until});
  MemberScan m(text);
  while (auto s = m.Next()) members.push_back(*s);
  all.reserve(parameters.size() + members.size());
  std::merge(parameters.begin(), parameters.end(), members.begin(), members.end(), std::back_inserter(all),
             [](Span a, Span b) { return a.begin < b.begin; });
  return all;
}

// Whether the text is one authority or URL without a scheme: no white space
// and no "://" outside the values that are masked (spans, in order of their
// beginnings), so that the answer is the same once they are.
bool IsAuthority(std::string_view text, const std::vector<Span>& masked) {
  std::size_t k = 0, covered = 0;  // text[.., covered) is in the spans seen
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (; k < masked.size() && masked[k].begin <= i; ++k) covered = std::max(covered, masked[k].end);
    if (i < covered) continue;
    if (IsSpace(text[i]) || (text[i] == ':' && AfterScheme(text, i) != npos)) return false;
  }
  return true;
}

// The text with what the shapes of a URL, an authority, a parameter or a
// JSON member show as secret masked; nullopt when nothing is.
std::optional<std::string> ShapesMasked(std::string_view text) {
  const std::vector<Span> values = ValueSpans(text);
  const Hidden hidden(text.size(), values);
  UrlScan urls(text, IsAuthority(text, values), hidden);
  MaskWriter out(text);
  auto value = values.begin();
  for (std::optional<Span> url = urls.Next(); url || value != values.end();) {
    if (url && (value == values.end() || url->begin < value->begin)) {
      out.Add(*url);
      url = urls.Next();
    } else {
      out.Add(*value++);
    }
  }
  return std::move(out).Done();
}

// value as JSON text writes it: control bytes, and with html also "&", "<"
// and ">", as \u escapes with small or capital hex digits; with slash also
// "/" as \/.
std::string JsonEscaped(std::string_view value, bool html, bool capitals, bool slash) {
  std::string out;
  for (const char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '/': out += slash ? "\\/" : "/"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || (html && (c == '&' || c == '<' || c == '>'))) {
          char code[8];
          std::snprintf(code, sizeof code, capitals ? "\\u%04X" : "\\u%04x", static_cast<unsigned>(c));
          out += code;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// The forms JSON text gives value, as the common encoders write it, other
// than value itself.
std::vector<std::string> JsonForms(std::string_view value) {
  std::vector<std::string> forms;
  for (const bool slash : {false, true}) {
    for (const bool html : {false, true}) {
      for (const bool capitals : {false, true}) {
        std::string form = JsonEscaped(value, html, capitals, slash);
        if (form != value && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
      }
    }
  }
  return forms;
}

// Adds to batch the patterns of value where it stands whole.
void KeepValue(std::string_view value, std::vector<Pattern>& batch) {
  if (value.size() < kMinKnown || value == kMask) return;
  batch.push_back({std::string(value), 0, 0, true});
  for (std::string& form : JsonForms(value)) batch.push_back({std::move(form), 0, 0, true});
}

// Adds to batch the patterns of value as it stands between before and
// after; after is at most one byte.
void KeepInShape(std::string_view before, std::string_view value, std::string_view after,
                 std::vector<Pattern>& batch) {
  if (value.empty() || value == kMask) return;
  const auto lead = static_cast<std::uint32_t>(before.size());
  const auto trail = static_cast<std::uint32_t>(after.size());
  auto add = [&](std::string_view form) {
    std::string text;
    text.append(before).append(form).append(after);
    batch.push_back({std::move(text), lead, trail, false});
  };
  add(value);
  for (const std::string& form : JsonForms(value)) add(form);
}

// The text with the kept values masked; nullopt when none is there.
std::optional<std::string> KnownMasked(std::string_view text) {
  const std::vector<KeptSpan> spans = FindKept(text);
  if (spans.empty()) return std::nullopt;
  MaskWriter out(text);
  for (const KeptSpan& s : spans) out.Add({s.begin, s.end, static_cast<std::uint8_t>(s.to_value_end ? kValueEnd : 0)});
  return std::move(out).Done();
}

}  // namespace

std::string Redacted(std::string_view text) {
  std::optional<std::string> once = KnownMasked(text);
  const std::string_view shown = once ? std::string_view(*once) : text;
  if (std::optional<std::string> twice = ShapesMasked(shown)) return std::move(*twice);
  return once ? std::move(*once) : std::string(text);
}

std::string KeptValuesMasked(std::string_view text) {
  std::optional<std::string> masked = KnownMasked(text);
  return masked ? std::move(*masked) : std::string(text);
}

void AddSecret(std::string_view value) {
  std::vector<Pattern> batch;
  KeepValue(value, batch);
  Keep(std::move(batch));
}

void AddSecretsOf(std::string_view url) {
  std::vector<Pattern> batch;
  const std::size_t scheme = url.find("://");
  if (auto s = Password(url, scheme == npos ? 0 : scheme + 3, url.size())) {
    const std::string_view password = url.substr(s->begin, s->end - s->begin);
    KeepValue(password, batch);
    KeepInShape(":", password, "@", batch);
  }
  ParameterScan parameters(url, true);
  while (auto p = parameters.Next()) {
    const std::string_view value = url.substr(p->begin, p->end - p->begin);
    KeepValue(value, batch);
    KeepInShape(url.substr(p->name, p->begin - p->name), value, "", batch);
  }
  Keep(std::move(batch));
}

}  // namespace platform::redact
