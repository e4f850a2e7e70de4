#include "platform/redact.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/strings.h"

namespace platform::redact {
namespace {

constexpr auto npos = std::string_view::npos;

// Known values shorter than this are looked for only in their shapes.
constexpr std::size_t kMinKnown = 8;

// A part of a text to be masked: [begin, end).
struct Span {
  std::size_t begin;
  std::size_t end;
};

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether text[i] ends a URL written in running text: white space, or a
// quote that no backslash escapes (in JSON text \" is part of the string).
bool EndsUrl(std::string_view text, std::size_t i) {
  const char c = text[i];
  return IsSpace(c) || ((c == '"' || c == '\'') && (i == 0 || text[i - 1] != '\\'));
}

// Whether text[i] ends a parameter's value in running text, or in a whole
// URL.
bool EndsValue(std::string_view text, std::size_t i, bool whole) {
  return text[i] == '&' || text[i] == '#' || (!whole && EndsUrl(text, i));
}

bool IsNameChar(char c) { return IsAlnum(c) || c == '_' || c == '-' || c == '.'; }

bool IsSecretName(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "password", "passwd", "pass",   "passphrase",  "pwd",         "token",     "key",
      "apikey",   "secret", "auth",   "authorization", "credentials", "signature", "sig",
  };
  const std::size_t cut = name.find_last_of("_-.");
  const std::string_view word = cut == npos ? name : name.substr(cut + 1);
  if (word.size() < 3 || word.size() > 13) return false;  // no name above is shorter or longer
  return std::any_of(std::begin(kNames), std::end(kNames), [word](std::string_view n) { return EqualFold(word, n); });
}

// Where the authority of a URL starts when text[colon] is the ":" of "://",
// or of ":\/\/" as JSON text may write it; npos otherwise.
std::size_t AfterScheme(std::string_view text, std::size_t colon) {
  if (text.compare(colon, 3, "://") == 0) return colon + 3;
  if (text.compare(colon, 5, R"(:\/\/)") == 0) return colon + 5;
  return npos;
}

// The password of the user information "user:password@" that starts
// text[begin, end): from the first ":" to the last "@" there.
std::optional<Span> Password(std::string_view text, std::size_t begin, std::size_t end) {
  const std::string_view part = text.substr(begin, end - begin);
  const std::size_t at = part.rfind('@');
  if (at == npos) return {};
  const std::size_t colon = part.find(':');
  if (colon == npos || colon + 1 >= at) return {};
  return Span{begin + colon + 1, begin + at};
}

// The scanners of the shapes. Each gives its spans in order, one `Next` at
// a time, and looks at each byte of the text a bounded number of times.

// The password of every URL in running text; or, when the text holds no
// white space and no URL, the password of the whole text as one authority.
class UrlScan {
 public:
  // authority: the text is one authority or URL without a scheme.
  UrlScan(std::string_view text, bool authority) : text_(text), authority_(authority) {}

  std::optional<Span> Next() {
    if (authority_) {
      authority_ = false;
      from_ = npos;
      return Password(text_, 0, text_.size());
    }
    while (from_ < text_.size()) {
      const std::size_t colon = text_.find(':', from_);
      if (colon == npos) break;
      from_ = colon + 1;
      const std::size_t begin = AfterScheme(text_, colon);
      if (begin == npos) continue;
      std::size_t end = begin;
      while (end < text_.size() && !EndsUrl(text_, end)) ++end;
      from_ = end;  // the next URL starts after this one
      if (auto s = Password(text_, begin, end)) return s;
    }
    from_ = npos;
    return {};
  }

 private:
  std::string_view text_;
  std::size_t from_ = 0;
  bool authority_ = false;
};

// Every parameter "name=value" with a secret name, its value to its end
// whatever it begins with (a value masked before included). The "=" inside a
// value are part of it.
class ParameterScan {
 public:
  struct Found {
    std::size_t name, eq, end;  // name text[name, eq), value text[eq + 1, end)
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
      std::size_t end = eq + 1;
      while (end < text_.size() && !EndsValue(text_, end, whole_)) ++end;
      if (end == eq + 1) continue;
      from_ = end;
      return Found{name, eq, end};
    }
    from_ = npos;
    return {};
  }

 private:
  std::string_view text_;
  bool whole_;
  std::size_t from_ = 0;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
        const int d = HexDigit(body[i + k]);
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
      const std::size_t open = text_.rfind('"', close - 1);
      if (open == npos) continue;
      const std::string_view name = text_.substr(open + 1, close - open - 1);
      if (!IsSecretName(name.find('\\') == npos ? name : std::string_view(MemberName(name)))) continue;
      std::size_t value = colon + 1;
      while (value < text_.size() && IsSpace(text_[value])) ++value;
      if (value >= text_.size() || text_[value] != '"') continue;
      std::size_t end = value + 1;
      while (end < text_.size() && text_[end] != '"') end += text_[end] == '\\' ? 2 : 1;
      end = std::min(end, text_.size());
      from_ = end;
      if (end > value + 1) return Span{value + 1, end};
    }
    from_ = npos;
    return {};
  }

 private:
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
      return;
    }
    Flush();
    run_ = s;
    open_ = true;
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
  while (auto f = p.Next()) parameters.push_back({f->eq + 1, f->end});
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
  UrlScan urls(text, IsAuthority(text, values));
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

// A text to look for. Where it is found, its bytes [lead, size - trail) are
// masked. A value (`whole`) counts only where it stands whole; a value in
// its shape (":password@", "token=value") counts wherever it stands.
struct Pattern {
  std::string text;
  std::uint32_t lead = 0;
  std::uint32_t trail = 0;  // 0 or 1
  bool whole = false;
  auto operator<=>(const Pattern&) const = default;
};

// All patterns looked for at once, in one pass over a text (Aho-Corasick):
// a trie of the patterns whose nodes also link to the longest proper suffix
// of their text that is a node too. Each node knows beforehand what every
// pattern ending at it masks, as far as that does not depend on the bytes
// around the match, so that each byte of a text costs a bounded number of
// steps whatever the patterns are.
class Matcher {
 public:
  // patterns: in order, without repeats.
  explicit Matcher(const std::vector<Pattern>& patterns);

  // Appends the parts of text that patterns mask, in order and disjoint.
  void Find(std::string_view text, std::vector<Span>& out) const;

 private:
  struct Node {
    std::int32_t fail = 0;        // the longest proper suffix that is a node
    std::int32_t depth = 0;       // the length of the node's text
    std::uint32_t edges = 0;      // its children: edges [edges, next node's edges)
    std::int32_t source = 0;      // a pattern whose text starts with the node's text
    bool whole_here = false;      // the node's text is a whole value
    // The longest whole value that is a proper suffix of the node's text
    // and has a byte that is no letter or digit before it there; 0 if none.
    // ("no letter or digit before it" also holds when the value's own first
    // byte is none.)
    std::int32_t whole_inner = 0;
    // For a trail of t bytes: how far back from the end of the match the
    // widest shape pattern ending here masks; 0 if none.
    std::int32_t shape_back[2] = {0, 0};
  };

  std::int32_t Child(std::int32_t node, std::uint8_t byte) const;

  std::size_t longest_ = 0;         // the longest pattern's length
  std::vector<std::string> texts_;  // by pattern index
  std::vector<Node> nodes_;         // nodes_[0] is the root; the last one only ends the edges
  std::vector<std::uint8_t> edge_byte_;
  std::vector<std::int32_t> edge_to_;
  std::array<std::int32_t, 256> root_;  // the root's children, -1 for none
};

Matcher::Matcher(const std::vector<Pattern>& patterns) {
  texts_.reserve(patterns.size());
  struct Edge {
    std::int32_t from, to;
    std::uint8_t byte;
  };
  std::vector<Edge> edges;
  nodes_.emplace_back();
  // The trie, built in the patterns' order: each shares with the one before
  // the nodes of their common start; children come in the order of bytes.
  std::vector<std::int32_t> path = {0};  // path[d]: the node at depth d of the last text
  const std::string* last = nullptr;
  for (const Pattern& p : patterns) {
    if (last == nullptr || *last != p.text) texts_.push_back(p.text);
    const std::int32_t source = static_cast<std::int32_t>(texts_.size()) - 1;
    std::size_t common = 0;
    if (last != nullptr) {
      const std::size_t most = std::min(last->size(), p.text.size());
      while (common < most && (*last)[common] == p.text[common]) ++common;
    }
    path.resize(common + 1);
    for (std::size_t d = common; d < p.text.size(); ++d) {
      const auto id = static_cast<std::int32_t>(nodes_.size());
      Node n;
      n.depth = static_cast<std::int32_t>(d + 1);
      n.source = source;
      nodes_.push_back(n);
      edges.push_back({path.back(), id, static_cast<std::uint8_t>(p.text[d])});
      path.push_back(id);
    }
    longest_ = std::max(longest_, p.text.size());
    Node& end = nodes_[path.back()];
    const auto depth = static_cast<std::int32_t>(p.text.size());
    if (p.whole) {
      end.whole_here = true;
    } else if (depth - static_cast<std::int32_t>(p.lead) > static_cast<std::int32_t>(p.trail)) {
      std::int32_t& back = end.shape_back[p.trail];
      back = std::max(back, depth - static_cast<std::int32_t>(p.lead));
    }
    last = &texts_.back();
  }

  // Children in one array, by node; a stable count keeps their byte order.
  const std::size_t count = nodes_.size();
  nodes_.emplace_back();  // ends the last node's edges
  for (const Edge& e : edges) ++nodes_[e.from + 1].edges;
  for (std::size_t i = 1; i <= count; ++i) nodes_[i].edges += nodes_[i - 1].edges;
  edge_byte_.resize(edges.size());
  edge_to_.resize(edges.size());
  {
    std::vector<std::uint32_t> next(count);
    for (std::size_t i = 0; i < count; ++i) next[i] = nodes_[i].edges;
    for (const Edge& e : edges) {
      const std::uint32_t at = next[e.from]++;
      edge_byte_[at] = e.byte;
      edge_to_[at] = e.to;
    }
  }
  root_.fill(-1);
  for (std::uint32_t e = nodes_[0].edges; e < nodes_[1].edges; ++e) root_[edge_byte_[e]] = edge_to_[e];

  // Suffix links and what each node masks, breadth first: a node's link
  // leads to a shallower node, done before it.
  std::vector<std::int32_t> queue;
  queue.reserve(count);
  for (std::uint32_t e = nodes_[0].edges; e < nodes_[1].edges; ++e) queue.push_back(edge_to_[e]);
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const std::int32_t u = queue[q];
    for (std::uint32_t e = nodes_[u].edges; e < nodes_[u + 1].edges; ++e) {
      const std::int32_t v = edge_to_[e];
      const std::uint8_t byte = edge_byte_[e];
      std::int32_t f = nodes_[u].fail;
      for (;;) {
        const std::int32_t w = Child(f, byte);
        if (w >= 0) {
          nodes_[v].fail = w;
          break;
        }
        if (f == 0) {
          nodes_[v].fail = 0;
          break;
        }
        f = nodes_[f].fail;
      }
      queue.push_back(v);
    }
    Node& n = nodes_[u];
    const Node& link = nodes_[n.fail];
    // The byte before the link's text within this node's text.
    // The link's text starts a word there: its first byte or the byte
    // before it within this node's text is no letter or digit.
    const std::string& text = texts_[n.source];
    const bool free_before = link.depth < n.depth && (!IsAlnum(text[n.depth - link.depth - 1]) ||
                                                      !IsAlnum(text[n.depth - link.depth]));
    n.whole_inner = link.whole_here && free_before ? link.depth : link.whole_inner;
    for (int t = 0; t < 2; ++t) n.shape_back[t] = std::max(n.shape_back[t], link.shape_back[t]);
  }
}

[[gnu::always_inline]] inline std::int32_t Matcher::Child(std::int32_t node, std::uint8_t byte) const {
  if (node == 0) return root_[byte];
  const std::uint8_t* first = edge_byte_.data() + nodes_[node].edges;
  const std::uint8_t* last = edge_byte_.data() + nodes_[node + 1].edges;
  const std::uint8_t* it = last - first <= 8 ? std::find(first, last, byte) : std::lower_bound(first, last, byte);
  if (it == last || *it != byte) return -1;
  return edge_to_[it - edge_byte_.data()];
}

void Matcher::Find(std::string_view text, std::vector<Span>& out) const {
  // Spans come in order of their ends, and one may reach back over runs
  // before it and take them in, but never further back than the longest
  // pattern: runs that end before that are handed on.
  std::vector<Span> pending;
  std::size_t head = 0;  // pending[head, ...) are not handed on yet
  auto add = [&](std::size_t begin, std::size_t end) {
    while (pending.size() > head && begin <= pending.back().end) {
      begin = std::min(begin, pending.back().begin);
      end = std::max(end, pending.back().end);
      pending.pop_back();
    }
    pending.push_back({begin, end});
  };
  const std::size_t n = text.size();
  // A parameter's value in its shape ("token=value") is masked up to the
  // value's end, whatever follows the kept value there. value_end is the
  // end found last: no value ends between where that search began and it.
  std::size_t value_end = 0;
  auto ValueEnd = [&](std::size_t from) {
    if (from > value_end) {
      value_end = from;
      while (value_end < n && !EndsValue(text, value_end, false)) ++value_end;
    }
    return value_end;
  };
  std::int32_t state = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (state == 0) {
      state = root_[byte];
      if (state < 0) {
        state = 0;
        continue;
      }
    } else {
      for (;;) {
        const std::int32_t next = Child(state, byte);
        if (next >= 0) {
          state = next;
          break;
        }
        state = nodes_[state].fail;
        if (state == 0) {
          state = std::max(root_[byte], 0);
          break;
        }
      }
    }
    const Node& node = nodes_[state];
    const std::size_t end = i + 1;
    if (node.shape_back[1] > 0) add(end - node.shape_back[1], end - 1);
    if (node.shape_back[0] > 0) add(end - node.shape_back[0], ValueEnd(end));
    if ((node.whole_here || node.whole_inner > 0) && (end == n || !IsAlnum(text[end]) || !IsAlnum(text[i]))) {
      const auto depth = static_cast<std::size_t>(node.depth);
      std::size_t length = static_cast<std::size_t>(node.whole_inner);
      const std::size_t begin = end - depth;
      if (node.whole_here && (begin == 0 || !IsAlnum(text[begin - 1]) || !IsAlnum(text[begin]))) length = depth;
      if (length > 0) add(end - length, end);
    }
    while (head < pending.size() && pending[head].end + longest_ < end) out.push_back(pending[head++]);
    if (head >= 1024) {  // what is left is within one pattern's length
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
  out.insert(out.end(), pending.begin() + static_cast<std::ptrdiff_t>(head), pending.end());
}

// The forms JSON text gives value, other than value itself.
std::vector<std::string> JsonForms(std::string_view value) {
  std::string escaped;
  bool slash = false;
  for (const char c : value) {
    switch (c) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case '\b': escaped += "\\b"; break;
      case '\f': escaped += "\\f"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char code[8];
          std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
          escaped += code;
        } else {
          slash = slash || c == '/';
          escaped += c;
        }
    }
  }
  std::vector<std::string> forms;
  if (escaped != value) forms.push_back(escaped);
  if (slash) {
    std::string both;
    for (const char c : escaped) {
      if (c == '/') both += '\\';
      both += c;
    }
    forms.push_back(std::move(both));
  }
  return forms;
}

// The matchers that together look for every pattern kept. They are levels,
// as in a log-structured merge tree: level k is empty or holds 2^k patterns,
// and a new pattern goes in as a level 0 that merges with each full level
// above it, the way a binary counter carries, into one new matcher. So each
// pattern goes into a new matcher once per level it climbs, at most log2 of
// the count kept, and a text is looked through by at most that many
// matchers.
using Matchers = std::vector<std::shared_ptr<const Matcher>>;

class Secrets {
 public:
  // Builds outside the lock that `Current` takes, and then swaps the new
  // matchers in: no line waits for a build. Keepers wait for each other.
  void Add(Pattern p) {
    std::lock_guard keep(keep_mu_);
    if (!kept_.insert(p).second) return;
    std::vector<Pattern> carry = {std::move(p)};
    std::size_t level = 0;
    for (; level < levels_.size() && !levels_[level].empty(); ++level) {
      std::vector<Pattern> merged;
      merged.reserve(carry.size() + levels_[level].size());
      std::merge(std::make_move_iterator(carry.begin()), std::make_move_iterator(carry.end()),
                 std::make_move_iterator(levels_[level].begin()), std::make_move_iterator(levels_[level].end()),
                 std::back_inserter(merged));
      carry = std::move(merged);
      levels_[level].clear();
    }
    if (level == levels_.size()) levels_.emplace_back(), matchers_.emplace_back();
    matchers_[level] = std::make_shared<const Matcher>(carry);
    levels_[level] = std::move(carry);
    for (std::size_t below = 0; below < level; ++below) matchers_[below].reset();
    auto current = std::make_shared<Matchers>();
    for (const auto& m : matchers_) {
      if (m) current->push_back(m);
    }
    std::lock_guard lock(mu_);
    current_ = std::move(current);
  }

  std::shared_ptr<const Matchers> Current() {
    std::lock_guard lock(mu_);
    return current_;
  }

 private:
  std::mutex keep_mu_;  // held by `Add` alone
  std::set<Pattern> kept_;
  std::vector<std::vector<Pattern>> levels_;  // in order, each
  Matchers matchers_;                         // by level; null for an empty level

  std::mutex mu_;
  std::shared_ptr<const Matchers> current_ = std::make_shared<Matchers>();
};

// Never destroyed: lines may still be logged while the process exits.
Secrets& Known() {
  static auto* secrets = new Secrets();
  return *secrets;
}

void KeepValue(std::string_view value) {
  if (value.size() < kMinKnown || value == kMask) return;
  Known().Add({std::string(value), 0, 0, true});
  for (std::string& form : JsonForms(value)) Known().Add({std::move(form), 0, 0, true});
}

// value as it stands between before and after; after is at most one byte.
void KeepInShape(std::string_view before, std::string_view value, std::string_view after) {
  if (value.empty() || value == kMask) return;
  const auto lead = static_cast<std::uint32_t>(before.size());
  const auto trail = static_cast<std::uint32_t>(after.size());
  auto add = [&](std::string_view form) {
    std::string text;
    text.append(before).append(form).append(after);
    Known().Add({std::move(text), lead, trail, false});
  };
  add(value);
  for (const std::string& form : JsonForms(value)) add(form);
}

// The text with the kept values masked; nullopt when none is there.
std::optional<std::string> KnownMasked(std::string_view text) {
  const std::shared_ptr<const Matchers> known = Known().Current();
  std::vector<Span> spans;
  for (const auto& matcher : *known) {
    const auto before = static_cast<std::ptrdiff_t>(spans.size());
    matcher->Find(text, spans);
    std::inplace_merge(spans.begin(), spans.begin() + before, spans.end(),
                       [](Span a, Span b) { return a.begin < b.begin; });
  }
  if (spans.empty()) return std::nullopt;
  MaskWriter out(text);
  for (const Span& s : spans) out.Add(s);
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

void AddSecret(std::string_view value) { KeepValue(value); }

void AddSecretsOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (auto s = Password(url, scheme == npos ? 0 : scheme + 3, url.size())) {
    const std::string_view password = url.substr(s->begin, s->end - s->begin);
    KeepValue(password);
    KeepInShape(":", password, "@");
  }
  ParameterScan parameters(url, true);
  while (auto p = parameters.Next()) {
    const std::string_view value = url.substr(p->eq + 1, p->end - p->eq - 1);
    KeepValue(value);
    KeepInShape(url.substr(p->name, p->eq + 1 - p->name), value, "");
  }
}

}  // namespace platform::redact
