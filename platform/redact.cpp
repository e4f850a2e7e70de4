#include "platform/redact.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/kept.h"
#include "platform/strings.h"

// How a text is masked. Each rule below reads the text as it was given and
// names the parts of it that show a secret (spans); `Redacted` joins the
// spans of every rule and writes the text once, a run of spans that overlap
// or touch becoming one mask. No rule sees what another one masks, so a
// mask never hides from a rule the name, "@" or quote it needs.
//
// The rules:
//   - kept values (kept.h): a value kept as secret where it stands whole,
//     in the forms JSON text and URLs give it, and the shapes a URL showed
//     it in (":password@", "token=value"; the latter masked to the value's
//     end);
//   - URL passwords: in every URL ("scheme://", also "scheme:\/\/" as JSON
//     writes it), from the first ":" of its user information to the last
//     "@" before the URL ends;
//   - secret parameters: the value of every "name=value" whose name says
//     secret, to the end of its shape, or inside its quotes;
//   - JSON members: the string value of every member whose name says
//     secret, at any depth of JSON text held inside JSON strings;
//   - a whole text that is one authority ("user:password@host:port"): its
//     password.
//
// JSON text writes some characters as escapes, and JSON text inside a JSON
// string writes its own quotes as \" (and at depth d after 2^d - 1
// backslashes). The rules read an escape as the character it stands for:
// "\u0026" as "&", "\t" or "\n" as white space, a quote by its depth.
//
// A masked text is read once more, as the masks let it read: what that
// reading finds is masked too, until nothing more is found, so that masking
// a masked text changes nothing.

namespace platform::redact {
namespace {

constexpr auto npos = std::string_view::npos;

// Known values shorter than this are looked for only in their shapes.
constexpr std::size_t kMinKnown = 8;

// JSON text inside JSON strings is read to this depth.
constexpr int kDeepest = 8;

// A masked text is read again at most this many times. A reading finds
// more only where a mask took away what ended a value or a URL, and then
// the next reading finds nothing more.
constexpr int kRereads = 4;

// A part of a text to be masked: [begin, end).
struct Span {
  std::size_t begin;
  std::size_t end;
};

// Where the authority of a URL starts when text[colon] is the ":" of "://",
// also with its slashes escaped as JSON text may write them (":\/\/", and
// deeper down ":\\\/\\\/"); npos otherwise.
std::size_t AfterScheme(std::string_view text, std::size_t colon) {
  std::size_t i = colon + 1;
  for (int slash = 0; slash < 2; ++slash) {
    while (i < text.size() && text[i] == '\\') ++i;
    if (i >= text.size() || text[i] != '/') return npos;
    ++i;
  }
  return i;
}

// ---- Escapes

// The backslashes right before text[i], counted back to text[from] at the
// farthest.
std::size_t BackslashesBefore(std::string_view text, std::size_t i, std::size_t from = 0) {
  std::size_t run = 0;
  while (i - run > from && text[i - run - 1] == '\\') ++run;
  return run;
}

// The depth of a quote written after run backslashes: the number of ones
// at the end of run in binary. "\"" is a quote at depth 1, "\\\"" one at
// depth 2, and "\\" followed by a quote a backslash and a quote at depth 0.
int QuoteDepth(std::size_t run) {
  int depth = 0;
  for (; run % 2 == 1 && depth < kDeepest; run /= 2) ++depth;
  return depth;
}

// What the run of backslashes at text[i] writes, read as JSON text at
// whatever depth it stands.
struct Escape {
  std::size_t length;  // its bytes, the backslashes included
  char stands_for;     // '"', ' ' for any white space, the ASCII character
                       // of a \u escape; 0 for anything else
};

Escape EscapeAt(std::string_view text, std::size_t i) {
  std::size_t run = 0;
  while (i + run < text.size() && text[i + run] == '\\') ++run;
  const std::size_t at = i + run;  // the escaped byte
  if (at >= text.size()) return {run, 0};
  switch (text[at]) {
    case '"': return {run + 1, '"'};
    case 'n':
    case 't':
    case 'r': return {run + 1, ' '};
    case 'u': {
      int v = 0;
      for (std::size_t k = 1; k <= 4; ++k) {
        const int d = at + k < text.size() ? HexValue(text[at + k]) : -1;
        if (d < 0) return {run, 0};
        v = v * 16 + d;
      }
      const char c = v < 0x80 ? static_cast<char>(v) : '\0';
      return {run + 5, IsSpace(c) ? ' ' : c};
    }
    default: return {run, 0};  // the byte after the backslashes reads as itself
  }
}

// Where the JSON string at depth that starts at text[begin] ends: before
// the first quote of that depth or below, the backslashes that write it at
// that depth left out; or the text's end.
std::size_t StringEnd(std::string_view text, std::size_t begin, int depth) {
  std::size_t run = 0;  // backslashes just before text[i]
  for (std::size_t i = begin; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++run;
      continue;
    }
    if (text[i] == '"' && QuoteDepth(run) <= depth) return i - (run & ((std::size_t{1} << depth) - 1));
    run = 0;
  }
  return text.size();
}

// Where masks end: after each kept value found, and after each "******"
// the text holds (a mask written before). Closing brackets that end a
// parameter's value right after a mask are no part of it (see
// `ValueEnds`).
class MaskEnds {
 public:
  MaskEnds(std::string_view text, std::vector<std::size_t> ends) : text_(text), ends_(std::move(ends)) {
    std::sort(ends_.begin(), ends_.end());
  }

  bool At(std::size_t i) const {
    return (i >= kMask.size() && text_.compare(i - kMask.size(), kMask.size(), kMask) == 0) ||
           std::binary_search(ends_.begin(), ends_.end(), i);
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> ends_;
};

// ---- Names

bool IsNameChar(char c) { return IsAlnumAscii(c) || c == '_' || c == '-' || c == '.'; }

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

// ---- URL passwords

// The password of the user information "user:password@" that starts
// text[begin, end): from the first ":" to the last "@" there.
std::optional<Span> Password(std::string_view text, std::size_t begin, std::size_t end) {
  const std::string_view in = text.substr(begin, end - begin);
  const std::size_t at = in.rfind('@');
  if (at == npos) return {};
  const std::size_t colon = in.substr(0, at).find(':');
  if (colon == npos || colon + 1 >= at) return {};
  return Span{begin + colon + 1, begin + at};
}

// Where a URL that starts at text[i] ends, the URL standing in a JSON
// string at depth (0 in running text): at white space, written as it is
// or as an escape, or at a quote of that depth or below; a quote deeper
// down is a part of the URL ("rtsp://u:p\"w@h" in a JSON string is a
// password with a quote in it). So the URL ends where the string that
// holds it ends. An apostrophe ends it unless a backslash escapes it.
std::size_t UrlEnd(std::string_view text, std::size_t i, int depth) {
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (IsSpace(c) || c == '"' || c == '\'') return i;
    if (c != '\\') {
      ++i;
      continue;
    }
    const Escape e = EscapeAt(text, i);
    if (e.stands_for == ' ') return i;
    if (e.stands_for == '"' && QuoteDepth(e.length - 1) <= depth) return i;
    if (e.stands_for == 0 && i + e.length < n && text[i + e.length] == '\'' && e.length % 2 == 1) {
      i += e.length + 1;  // an escaped apostrophe
      continue;
    }
    i += e.length;
  }
  return n;
}

// The password of every URL in the text, and each URL's user information
// (from its authority's start to the "@"), in order.
void UrlSpans(std::string_view text, std::vector<Span>& passwords, std::vector<Span>& userinfo) {
  std::size_t from = 0, scanned = 0;
  int depth = 0;  // that of the last quote before text[scanned]
  while (from < text.size()) {
    const std::size_t colon = text.find(':', from);
    if (colon == npos) break;
    from = colon + 1;
    const std::size_t begin = AfterScheme(text, colon);
    if (begin == npos) continue;
    // A URL stands in the JSON string that the last quote before it opened.
    for (; scanned < colon; ++scanned) {
      if (text[scanned] == '"') depth = QuoteDepth(BackslashesBefore(text, scanned));
    }
    const std::size_t end = UrlEnd(text, begin, depth);
    from = std::max(from, end);  // the next URL starts after this one
    if (auto s = Password(text, begin, end)) {
      passwords.push_back(*s);
      userinfo.push_back({begin, s->end});
    }
  }
}

// Whether the whole text is one authority or URL without a scheme
// ("user:password@host:port"): it holds no white space and no "://", and
// is no JSON (it begins with no "{" or "[" and holds no '":').
bool IsAuthority(std::string_view text) {
  if (text.empty() || text[0] == '{' || text[0] == '[') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsSpace(text[i]) || (text[i] == ':' && AfterScheme(text, i) != npos)) return false;
    if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == ':') return false;
  }
  return true;
}

// ---- Secret parameters

// Where the bytes of a parameter's value that starts at text[i] run to,
// when it is not quoted: up to "&" or "#"; in running text also up to
// white space, a quote, or the escapes that write them in JSON text
// ("\u0026", "\n", "\"" ...). Everything else is part of the value, "=",
// "@" and brackets included.
std::size_t ValueRun(std::string_view text, std::size_t i, bool whole) {
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c == '&' || c == '#' || (!whole && (IsSpace(c) || c == '"' || c == '\''))) return i;
    if (whole || c != '\\') {
      ++i;
      continue;
    }
    const Escape e = EscapeAt(text, i);
    if (e.stands_for == '"' || e.stands_for == ' ' || e.stands_for == '&' || e.stands_for == '#' ||
        e.stands_for == '\'')
      return i;
    i += e.length;
  }
  return n;
}

// The ends of values in running text (see `ValueRun`), less the closing
// brackets that end a value right after a mask: "]" and "}" (and a ":",
// "," or ";" after them) that stand last, so that the bracket a log line
// puts around a masked URL stays. Values looked for from within the value
// found before cost no second scan of it.
class ValueEnds {
 public:
  ValueEnds(std::string_view text, const MaskEnds& masks) : text_(text), masks_(masks) {}

  std::size_t From(std::size_t i) {
    if (from_ == npos || i < from_ || i > to_) {
      from_ = i;
      to_ = ValueRun(text_, i, false);
      last_ = to_;
      if (last_ > i && (text_[last_ - 1] == ':' || text_[last_ - 1] == ',' || text_[last_ - 1] == ';')) --last_;
      brackets_ = last_;
      while (brackets_ > i && (text_[brackets_ - 1] == ']' || text_[brackets_ - 1] == '}')) --brackets_;
    }
    const std::size_t m = std::max(brackets_, i);
    return m < last_ && masks_.At(m) ? m : to_;
  }

 private:
  std::string_view text_;
  const MaskEnds& masks_;
  std::size_t from_ = npos, to_ = 0, last_ = 0, brackets_ = 0;  // the value found last: text[from_, to_)
};

std::size_t ValueEnd(std::string_view text, std::size_t i, bool whole, const MaskEnds& masks) {
  return whole ? ValueRun(text, i, true) : ValueEnds(text, masks).From(i);
}

// Where the value in apostrophes that starts at text[begin] ends: at the
// first apostrophe that no odd run of backslashes escapes, or the text's
// end.
std::size_t ApostropheEnd(std::string_view text, std::size_t begin) {
  for (std::size_t i = text.find('\'', begin); i != npos; i = text.find('\'', i + 1)) {
    if (BackslashesBefore(text, i, begin) % 2 == 0) return i;
  }
  return text.size();
}

// A parameter "name=value" with a secret name: the name starts at
// text[name], the value is text[begin, end).
struct Parameter {
  std::size_t name, begin, end;
};

// Where the name that ends at text[eq] starts: after the last byte before
// it that no name holds, or after an escape that writes one ("\u0026",
// "\n"). query: the name follows "?" or "&", as in a URL.
std::size_t NameStart(std::string_view text, std::size_t eq, bool& query) {
  std::size_t name = eq;
  while (name > 0 && IsNameChar(text[name - 1])) --name;
  query = name > 0 && (text[name - 1] == '?' || text[name - 1] == '&');
  if (name == 0 || text[name - 1] != '\\') return name;
  const std::size_t run = BackslashesBefore(text, name);
  const Escape e = EscapeAt(text, name - run);
  const std::size_t after = name - run + e.length;
  if (e.stands_for == 0 || IsNameChar(e.stands_for) || after > eq) return name;
  query = e.stands_for == '&';
  return after;
}

// The quotes of each depth that stand before a point of the text, counted
// as the point moves on: after an odd count of them the point stands inside
// a string of that depth.
class QuoteParity {
 public:
  explicit QuoteParity(std::string_view text) : text_(text) {}

  // Whether text[i] stands inside a string of depth; i never goes back.
  bool Inside(std::size_t i, int depth) {
    for (; at_ < i; ++at_) {
      if (text_[at_] == '\\') {
        ++run_;
        continue;
      }
      if (text_[at_] == '"') odd_[QuoteDepth(run_)] = !odd_[QuoteDepth(run_)];
      run_ = 0;
    }
    return odd_[depth];
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0, run_ = 0;  // run_: the backslashes right before text[at_]
  std::array<bool, kDeepest + 1> odd_{};
};

// The quote that opens a value at text[i]: an apostrophe, a quote, or a
// quote of some depth as JSON text writes it (\"); none has length 0.
struct Opening {
  std::size_t length = 0;
  int depth = 0;
  bool apostrophe = false;
};

Opening OpeningAt(std::string_view text, std::size_t i) {
  if (i >= text.size()) return {};
  if (text[i] == '\'') return {1, 0, true};
  if (text[i] == '"') return {1, 0, false};
  if (text[i] != '\\') return {};
  const Escape e = EscapeAt(text, i);
  if (e.stands_for != '"' || QuoteDepth(e.length - 1) == 0) return {};
  return {e.length, QuoteDepth(e.length - 1), false};
}

// Every parameter with a secret name whose "=" stands outside the user
// information of a URL (userinfo, in order), its value to the end of its
// shape (see `ValueEnd`) or inside its quotes: token="...", password='...',
// token=\"...\" as JSON text writes quotes, at its depth. A quote right
// after the "=" opens no value where it closes the text that holds the
// parameter: in a URL's query, or when the parameter stands inside a
// string of that quote's depth ({"error":"no password=","user":"bob"});
// the value is then empty. whole: the text is one URL, whose values end
// only at "&" or "#". Values left empty are left out.
std::vector<Parameter> Parameters(std::string_view text, bool whole, const MaskEnds& masks,
                                  const std::vector<Span>& userinfo) {
  std::vector<Parameter> found;
  const std::size_t n = text.size();
  QuoteParity quotes(text);
  std::size_t from = 0, k = 0;
  while (from < n) {
    const std::size_t eq = text.find('=', from);
    if (eq == npos) break;
    from = eq + 1;
    while (k < userinfo.size() && userinfo[k].end <= eq) ++k;
    if (k < userinfo.size() && userinfo[k].begin <= eq) continue;
    bool query = false;
    const std::size_t name = NameStart(text, eq, query);
    if (name == eq || !IsSecretName(text.substr(name, eq - name))) continue;
    std::size_t begin = eq + 1, end;
    const Opening open = whole || query ? Opening{} : OpeningAt(text, begin);
    if (open.apostrophe) {
      end = ApostropheEnd(text, begin += open.length);
    } else if (open.length > 0 && !quotes.Inside(name, open.depth)) {
      end = StringEnd(text, begin += open.length, open.depth);
    } else {
      end = ValueEnd(text, begin, whole, masks);
    }
    from = std::max(from, end);
    if (end > begin) found.push_back({name, begin, end});
  }
  return found;
}

// ---- JSON members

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
// white space between them allowed (as it is, or as the escapes that write
// it), then the value's quotes. Each name is the text between the quote
// before the ":" and the quote before that.
//
// JSON text may stand inside a JSON string ("{\"password\":\"x\"}"), and that
// string inside another: at depth d each of its quotes is written after
// 2^d - 1 backslashes. The depth of a member is that of its name's closing
// quote, and its value is read at that depth.
void MemberSpans(std::string_view text, std::vector<Span>& out) {
  const std::size_t n = text.size();
  // Whether the k bytes before text[at] are backslashes.
  auto escaped = [&](std::size_t at, std::size_t k) { return at >= k && text.find_first_not_of('\\', at - k) >= at; };
  std::size_t from = 0;
  while (from < n) {
    const std::size_t colon = text.find(':', from);
    if (colon == npos) break;
    from = colon + 1;
    std::size_t close = colon;
    for (;;) {
      if (close > 0 && IsSpace(text[close - 1])) {
        --close;
      } else if (close > 1 && (text[close - 1] == 'n' || text[close - 1] == 't' || text[close - 1] == 'r') &&
                 text[close - 2] == '\\') {
        close -= 1 + BackslashesBefore(text, close - 1);
      } else {
        break;
      }
    }
    if (close < 2 || text[close - 1] != '"') continue;
    --close;  // the name's closing quote
    const int depth = QuoteDepth(BackslashesBefore(text, close));
    const std::size_t escapes = (std::size_t{1} << depth) - 1;  // before each quote at that depth
    const std::size_t open = close < escapes + 1 ? npos : text.rfind('"', close - escapes - 1);
    if (open == npos || !escaped(open, escapes)) continue;
    std::string name(text.substr(open + 1, close - escapes - open - 1));
    for (int d = 0; d <= depth && name.find('\\') != npos; ++d) name = MemberName(name);
    if (!IsSecretName(name)) continue;
    std::size_t value = colon + 1;
    while (value < n) {
      if (IsSpace(text[value])) {
        ++value;
      } else if (const Escape e = text[value] == '\\' ? EscapeAt(text, value) : Escape{0, 0}; e.stands_for == ' ') {
        value += e.length;
      } else {
        break;
      }
    }
    value += escapes;
    if (value >= n || text[value] != '"' || !escaped(value, escapes)) continue;
    const std::size_t end = StringEnd(text, value + 1, depth);
    from = std::max(from, end);
    if (end > value + 1) out.push_back({value + 1, end});
  }
}

// ---- Joining

// Every span that the shapes of the text show, appended to out: URL
// passwords, an authority's password, parameters and members.
void ShapeSpans(std::string_view text, const MaskEnds& masks, std::vector<Span>& out) {
  std::vector<Span> userinfo;
  UrlSpans(text, out, userinfo);
  if (userinfo.empty() && IsAuthority(text)) {
    if (auto s = Password(text, 0, text.size())) {
      out.push_back(*s);
      userinfo.push_back({0, s->end});
    }
  }
  for (const Parameter& p : Parameters(text, false, masks, userinfo)) out.push_back({p.begin, p.end});
  MemberSpans(text, out);
}

// The spans of the kept values in text, appended to out; ends gets where
// each kept value ends. A kept parameter's value in its shape is masked to
// the value's end.
void KeptSpans(std::string_view text, std::vector<Span>& out, std::vector<std::size_t>& ends) {
  const std::vector<KeptSpan> found = FindKept(text);
  if (found.empty()) return;
  for (const KeptSpan& f : found) ends.push_back(f.end);
  const MaskEnds masks(text, ends);
  ValueEnds values(text, masks);
  for (const KeptSpan& f : found) {
    out.push_back({f.begin, f.value_end == 0 ? f.end : std::max(f.end, values.From(f.value_end))});
  }
}

// The text with its spans masked: spans that overlap or touch become one
// mask; empty spans mask nothing.
std::string Written(std::string_view text, std::vector<Span>& spans) {
  std::erase_if(spans, [](const Span& s) { return s.end <= s.begin; });
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t k = 0; k < spans.size();) {
    Span run = spans[k];
    for (++k; k < spans.size() && spans[k].begin <= run.end; ++k) run.end = std::max(run.end, spans[k].end);
    out.append(text.substr(pos, run.begin - pos)).append(kMask);
    pos = run.end;
  }
  return out.append(text.substr(pos));
}

// ---- Kept values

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

// Adds form to forms unless it is value itself or there already.
void AddForm(std::vector<std::string>& forms, std::string_view value, std::string form) {
  if (form != value && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
}

// The forms JSON text gives value, as the common encoders write it, other
// than value itself.
std::vector<std::string> JsonForms(std::string_view value) {
  std::vector<std::string> forms;
  for (const bool slash : {false, true}) {
    for (const bool html : {false, true}) {
      for (const bool capitals : {false, true}) AddForm(forms, value, JsonEscaped(value, html, capitals, slash));
    }
  }
  return forms;
}

// value as a URL writes it: every byte but letters, digits and "-._~"
// percent-encoded, with capital or small hex digits; with plus, a blank as
// "+" (as forms write it).
std::string PercentEncoded(std::string_view value, bool capitals, bool plus) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* hex = capitals ? kUpper : kLower;
  std::string out;
  for (const char c : value) {
    if (IsAlnumAscii(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else if (plus && c == ' ') {
      out += '+';
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

// Adds to batch the patterns of value where it stands whole.
void KeepValue(std::string_view value, std::vector<Pattern>& batch) {
  if (value.size() < kMinKnown || value == kMask) return;
  batch.push_back({std::string(value), 0, 0, true});
  for (std::string& form : JsonForms(value)) batch.push_back({std::move(form), 0, 0, true});
  std::vector<std::string> urls;
  for (const bool capitals : {true, false}) {
    for (const bool plus : {false, true}) AddForm(urls, value, PercentEncoded(value, capitals, plus));
  }
  for (std::string& form : urls) batch.push_back({std::move(form), 0, 0, true});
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

}  // namespace

std::string Redacted(std::string_view text) {
  std::vector<Span> spans;
  std::vector<std::size_t> kept_ends;
  KeptSpans(text, spans, kept_ends);
  ShapeSpans(text, MaskEnds(text, std::move(kept_ends)), spans);
  if (spans.empty()) return std::string(text);
  std::string out = Written(text, spans);
  // Kept values are not looked for again: where one stands outside the
  // masks now, it stood in the text as given.
  for (int reread = 0; reread < kRereads; ++reread) {
    spans.clear();
    ShapeSpans(out, MaskEnds(out, {}), spans);
    if (spans.empty()) break;
    std::string again = Written(out, spans);
    if (again == out) break;
    out = std::move(again);
  }
  return out;
}

std::string KeptValuesMasked(std::string_view text) {
  std::vector<Span> spans;
  std::vector<std::size_t> ends;
  KeptSpans(text, spans, ends);
  return spans.empty() ? std::string(text) : Written(text, spans);
}

void AddSecret(std::string_view value) {
  std::vector<Pattern> batch;
  KeepValue(value, batch);
  Keep(std::move(batch));
}

void AddSecretsOf(std::string_view url) {
  std::vector<Pattern> batch;
  const std::size_t scheme = url.find("://");
  std::vector<Span> userinfo;
  if (auto s = Password(url, scheme == npos ? 0 : scheme + 3, url.size())) {
    const std::string_view password = url.substr(s->begin, s->end - s->begin);
    KeepValue(password, batch);
    KeepInShape(":", password, "@", batch);
    userinfo.push_back({0, s->end});
  }
  for (const Parameter& p : Parameters(url, true, MaskEnds(url, {}), userinfo)) {
    const std::string_view value = url.substr(p.begin, p.end - p.begin);
    KeepValue(value, batch);
    KeepInShape(url.substr(p.name, p.begin - p.name), value, "", batch);
  }
  Keep(std::move(batch));
}

}  // namespace platform::redact
