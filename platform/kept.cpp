#include "platform/kept.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "platform/strings.h"

namespace platform::redact {
namespace {


// Whether a value found at text[begin] starts a word there: at the text's
// start, or where its first byte or the byte before it is no letter or
// digit. The escape JSON text or a URL writes right before it ("\n", "\t",
// "\u0022", "%3D", "%20") counts as the character it stands for.
bool StartsWord(std::string_view text, std::size_t begin) {
  if (begin == 0 || !IsAlnumAscii(text[begin - 1]) || !IsAlnumAscii(text[begin])) return true;
  auto hex = [&](std::size_t from, std::size_t count) {
    int v = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const int d = HexValue(text[from + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  auto word_byte = [](int v) { return v >= 0 && v < 0x80 && IsAlnumAscii(static_cast<char>(v)); };
  if (begin >= 2 && text[begin - 2] == '\\' && std::string_view("nrtbf").find(text[begin - 1]) != std::string_view::npos)
    return true;
  if (begin >= 6 && text[begin - 6] == '\\' && text[begin - 5] == 'u') {
    const int v = hex(begin - 4, 4);
    if (v >= 0 && !word_byte(v)) return true;
  }
  if (begin >= 3 && text[begin - 3] == '%') {
    const int v = hex(begin - 2, 2);
    if (v >= 0 && !word_byte(v)) return true;
  }
  return false;
}

// A pattern where it is held: in a batch or in a matcher. Ordered as
// Pattern is.
struct PatternView {
  std::string_view text;
  std::uint32_t lead = 0;
  std::uint32_t trail = 0;
  bool whole = false;
  auto operator<=>(const PatternView&) const = default;
};

PatternView ViewOf(const Pattern& p) { return {p.text, p.lead, p.trail, p.whole}; }

std::size_t CommonStart(std::string_view a, std::string_view b) {
  const std::size_t most = std::min(a.size(), b.size());
  std::size_t common = 0;
  while (common < most && a[common] == b[common]) ++common;
  return common;
}

// All patterns looked for at once, in one pass over a text (Aho-Corasick):
// a trie of the patterns whose nodes also link to the longest proper suffix
// of their text that is a node too. Each node knows beforehand what every
// pattern ending at it masks, as far as that does not depend on the bytes
// around the match, so that each byte of a text costs a bounded number of
// steps whatever the patterns are.
//
// A matcher holds its patterns too, in order: the levels ask it whether a
// pattern is kept, and a merge reads them from it. Each text is held once,
// in one array; a matcher holds less than 4 GiB of text.
//
// The nodes are numbered in the order of their texts, so that a node with
// one child (most are: a kept value is mostly a run that no other shares)
// has it right after it. The rest of what a node needs (the children of a
// node with more than one, what the patterns ending at it mask) is held
// beside the nodes, for the few that have it.
class Matcher {
 public:
  // Looks for the patterns of batch and those of each matcher of merged:
  // sets each in order and without repeats, that share no pattern.
  Matcher(const std::vector<Pattern>& batch, const std::vector<const Matcher*>& merged);

  bool Holds(const Pattern& p) const;

  // Appends the parts of text that patterns mask, in order and disjoint.
  void Find(std::string_view text, std::vector<KeptSpan>& out) const;

 private:
  struct Kept {
    std::uint32_t at = 0;  // its text: bytes_[at, at + size), the same for all that have it
    std::uint32_t size = 0;
    std::uint32_t lead = 0;
    std::uint8_t trail = 0;  // 0 or 1
    bool whole = false;
  };

  struct Node {
    std::uint32_t fail = 0;  // the longest proper suffix that is a node
    // With two children or more: where they begin in edge_byte_ and
    // edge_to_, and right after them the node's entry in masks_ when it has
    // one. With fewer: its entry in masks_, when it has one.
    std::uint32_t more = 0;
    std::uint8_t byte = 0;  // the last byte of its text
    bool masks = false;     // it has an entry in masks_
    std::uint16_t children = 0;
  };
  static_assert(sizeof(Node) == 12);

  // What the patterns ending at a node mask; a node that masks nothing has
  // no entry.
  struct Masks {
    std::uint32_t whole = 0;  // the node's text is a whole value: its length; else 0
    // The longest whole value that is a proper suffix of the node's text
    // and has a byte that is no letter or digit before it there; 0 if none.
    // ("no letter or digit before it" also holds when the value's own first
    // byte is none.)
    std::uint32_t inner = 0;
    // For a trail of t bytes: how far back from the end of the match the
    // widest shape pattern ending here masks; 0 if none.
    std::uint32_t back[2] = {0, 0};
    bool Any() const { return whole > 0 || inner > 0 || back[0] > 0 || back[1] > 0; }
  };

  // The steps of building, in order.
  void TakePatterns(const std::vector<Pattern>& batch, const std::vector<const Matcher*>& merged);
  void BuildTrie();
  void LayOutEdges();
  void LinkSuffixes();
  void Visit(std::uint32_t v, std::uint32_t parent, std::size_t pattern, std::uint32_t depth);
  std::uint32_t SuffixLink(std::uint32_t f, std::uint8_t byte) const;

  PatternView View(std::size_t i) const {
    const Kept& k = patterns_[i];
    return {Text(i), k.lead, k.trail, k.whole};
  }
  std::string_view Text(std::size_t i) const { return {bytes_.data() + patterns_[i].at, patterns_[i].size}; }
  bool SameText(std::size_t i, std::size_t j) const {
    return patterns_[i].at == patterns_[j].at && patterns_[i].size == patterns_[j].size;
  }
  std::uint32_t& MasksIndex(Node& n) { return n.children >= 2 ? edge_to_[n.more + n.children] : n.more; }
  std::uint32_t MasksIndex(const Node& n) const { return n.children >= 2 ? edge_to_[n.more + n.children] : n.more; }

  std::uint32_t Child(std::uint32_t node, std::uint8_t byte) const;  // 0 for none

  std::size_t longest_ = 0;      // the longest pattern's length
  std::string bytes_;            // the patterns' texts, each once
  std::vector<Kept> patterns_;   // in order
  std::vector<Node> nodes_;      // nodes_[0] is the root
  std::vector<std::uint8_t> edge_byte_;
  std::vector<std::uint32_t> edge_to_;
  std::vector<Masks> masks_;
  std::array<std::uint32_t, 256> root_{};  // the root's children, 0 for none
};

Matcher::Matcher(const std::vector<Pattern>& batch, const std::vector<const Matcher*>& merged) {
  TakePatterns(batch, merged);
  BuildTrie();
  LayOutEdges();
  LinkSuffixes();
}

// The patterns of batch and of merged, in order, into bytes_ and patterns_;
// a text that two patterns share is held once.
void Matcher::TakePatterns(const std::vector<Pattern>& batch, const std::vector<const Matcher*>& merged) {
  // A pattern of a source: 0 is batch, k is merged[k - 1]. The sources are
  // merged one by one into the run of those before them.
  struct Ref {
    std::uint32_t source, index;
  };
  auto view = [&](Ref r) {
    return r.source == 0 ? ViewOf(batch[r.index]) : merged[r.source - 1]->View(r.index);
  };
  std::vector<Ref> run;
  run.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) run.push_back({0, static_cast<std::uint32_t>(i)});
  for (std::size_t k = 0; k < merged.size(); ++k) {
    const Matcher& m = *merged[k];
    const auto source = static_cast<std::uint32_t>(k + 1);
    const std::size_t count = m.patterns_.size();
    std::vector<Ref> next;
    next.reserve(run.size() + count);
    std::size_t a = 0, b = 0;
    while (a < run.size() || b < count) {
      if (b == count || (a < run.size() && view(run[a]) < m.View(b))) {
        next.push_back(run[a++]);
      } else {
        next.push_back({source, static_cast<std::uint32_t>(b++)});
      }
    }
    run = std::move(next);
  }
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (i == 0 || view(run[i]).text != view(run[i - 1]).text) bytes += view(run[i]).text.size();
  }
  bytes_.reserve(bytes);
  patterns_.reserve(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) {
    const PatternView p = view(run[i]);
    Kept k;
    if (i > 0 && p.text == view(run[i - 1]).text) {
      k.at = patterns_.back().at;
    } else {
      k.at = static_cast<std::uint32_t>(bytes_.size());
      bytes_.append(p.text);
    }
    k.size = static_cast<std::uint32_t>(p.text.size());
    k.lead = p.lead;
    k.trail = static_cast<std::uint8_t>(p.trail);
    k.whole = p.whole;
    patterns_.push_back(k);
    longest_ = std::max(longest_, p.text.size());
  }
}

bool Matcher::Holds(const Pattern& p) const {
  const PatternView want = ViewOf(p);
  std::size_t low = 0, high = patterns_.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (View(mid) < want) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < patterns_.size() && View(low) == want;
}

// The trie, built in the patterns' order: each text shares with the one
// before the nodes of their common start, and its first new node comes
// right after the node it leaves from. Until the suffixes are linked, a
// node's fail holds its parent.
void Matcher::BuildTrie() {
  std::size_t count = 1;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    if (i > 0 && SameText(i, i - 1)) continue;
    count += Text(i).size() - (i > 0 ? CommonStart(Text(i - 1), Text(i)) : 0);
  }
  nodes_.reserve(count);
  nodes_.emplace_back();
  std::vector<std::uint32_t> path = {0};  // path[d]: the node at depth d of the last text
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    if (i > 0 && SameText(i, i - 1)) continue;
    const std::string_view text = Text(i);
    path.resize((i > 0 ? CommonStart(Text(i - 1), text) : 0) + 1);
    for (std::size_t d = path.size() - 1; d < text.size(); ++d) {
      const auto id = static_cast<std::uint32_t>(nodes_.size());
      Node n;
      n.fail = path.back();
      n.byte = static_cast<std::uint8_t>(text[d]);
      nodes_.push_back(n);
      ++nodes_[path.back()].children;
      if (path.back() == 0) root_[n.byte] = id;
      path.push_back(id);
    }
  }
}

// The children of each node with two or more, in one array, in the order
// of bytes (the order they were made in), each run followed by a place for
// that node's entry in masks_.
void Matcher::LayOutEdges() {
  std::uint32_t total = 0;
  for (std::size_t v = 1; v < nodes_.size(); ++v) {
    Node& n = nodes_[v];
    if (n.children < 2) continue;
    n.more = total;
    total += n.children + 1u;
  }
  edge_byte_.assign(total, 0);
  edge_to_.assign(total, 0);
  for (std::size_t v = 1; v < nodes_.size(); ++v) {
    const Node& p = nodes_[nodes_[v].fail];
    if (nodes_[v].fail == 0 || p.children < 2) continue;
    std::uint32_t& placed = edge_to_[p.more + p.children];  // counts until the masks are known
    const std::uint32_t at = p.more + placed++;
    edge_byte_[at] = nodes_[v].byte;
    edge_to_[at] = static_cast<std::uint32_t>(v);
  }
  for (std::size_t v = 1; v < nodes_.size(); ++v) {
    if (nodes_[v].children >= 2) edge_to_[nodes_[v].more + nodes_[v].children] = 0;
  }
}

// Suffix links and what each node masks, breadth first: a node's link
// leads to a shallower node, done before it. Depth by depth, each text is
// followed one byte further from the node it has reached; the texts that
// pass through a node come one after another, and the first of them is
// the one that ends there, if one does.
void Matcher::LinkSuffixes() {
  struct Walk {
    std::uint32_t pattern;  // the first of those with its text
    std::uint32_t node;     // where its text has reached
  };
  std::vector<Walk> walks;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    if ((i == 0 || !SameText(i, i - 1)) && patterns_[i].size > 0) walks.push_back({static_cast<std::uint32_t>(i), 0});
  }
  for (std::uint32_t depth = 0; !walks.empty(); ++depth) {
    std::size_t going = 0;
    std::uint32_t last = 0;
    for (std::size_t w = 0; w < walks.size(); ++w) {
      const Walk walk = walks[w];
      const std::string_view text = Text(walk.pattern);
      const std::uint32_t v = Child(walk.node, static_cast<std::uint8_t>(text[depth]));
      if (v != last) Visit(v, walk.node, walk.pattern, depth + 1);
      last = v;
      if (text.size() > depth + 1) walks[going++] = {walk.pattern, v};
    }
    walks.resize(going);
  }
  masks_.shrink_to_fit();
}

// Links node v, at depth of the text of pattern, a child of parent, and
// works out what it masks: what the patterns that end at it mask, and what
// those that end at its link, which is done before it, mask here.
void Matcher::Visit(std::uint32_t v, std::uint32_t parent, std::size_t pattern, std::uint32_t depth) {
  Node& n = nodes_[v];
  n.fail = parent == 0 ? 0 : SuffixLink(nodes_[parent].fail, n.byte);
  Masks m;
  if (patterns_[pattern].size == depth) {
    for (std::size_t i = pattern; i < patterns_.size() && SameText(i, pattern); ++i) {
      const Kept& p = patterns_[i];
      if (p.whole) {
        m.whole = depth;
      } else if (static_cast<std::int64_t>(depth) - p.lead > p.trail) {
        m.back[p.trail] = std::max(m.back[p.trail], depth - p.lead);
      }
    }
  }
  const Node& link = nodes_[n.fail];
  if (link.masks) {
    const Masks l = masks_[MasksIndex(link)];
    m.inner = l.inner;
    if (l.whole > 0) {
      // The link's text starts a word there: its first byte or the byte
      // before it within this node's text is no letter or digit.
      const std::string_view text = Text(pattern);
      if (!IsAlnumAscii(text[depth - l.whole - 1]) || !IsAlnumAscii(text[depth - l.whole])) m.inner = l.whole;
    }
    for (int t = 0; t < 2; ++t) m.back[t] = std::max(m.back[t], l.back[t]);
  }
  if (!m.Any()) return;
  MasksIndex(n) = static_cast<std::uint32_t>(masks_.size());
  n.masks = true;
  masks_.push_back(m);
}

// The link of a child by byte of a node whose own link is f: the deepest
// node that f, or a link of it, has a child by byte to; else the root.
std::uint32_t Matcher::SuffixLink(std::uint32_t f, std::uint8_t byte) const {
  for (;;) {
    const std::uint32_t w = Child(f, byte);
    if (w != 0) return w;
    if (f == 0) return 0;
    f = nodes_[f].fail;
  }
}

[[gnu::always_inline]] inline std::uint32_t Matcher::Child(std::uint32_t node, std::uint8_t byte) const {
  if (node == 0) return root_[byte];
  const Node& n = nodes_[node];
  if (n.children == 1) return nodes_[node + 1].byte == byte ? node + 1 : 0;
  if (n.children == 0) return 0;
  const std::uint8_t* first = edge_byte_.data() + n.more;
  const std::uint8_t* last = first + n.children;
  const std::uint8_t* it = n.children <= 8 ? std::find(first, last, byte) : std::lower_bound(first, last, byte);
  if (it == last || *it != byte) return 0;
  return edge_to_[it - edge_byte_.data()];
}

void Matcher::Find(std::string_view text, std::vector<KeptSpan>& out) const {
  // Spans come in order of their ends, and one may reach back over runs
  // before it and take them in, but never further back than the longest
  // pattern: runs that end before that are handed on.
  std::vector<KeptSpan> pending;
  std::size_t head = 0;  // pending[head, ...) are not handed on yet
  auto add = [&](std::size_t begin, std::size_t end, std::size_t value_end = 0) {
    while (pending.size() > head && begin <= pending.back().end) {
      begin = std::min(begin, pending.back().begin);
      end = std::max(end, pending.back().end);
      value_end = std::max(value_end, pending.back().value_end);
      pending.pop_back();
    }
    pending.push_back({begin, end, value_end});
  };
  const std::size_t n = text.size();
  std::uint32_t state = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (state == 0) {
      state = root_[byte];
      if (state == 0) continue;
    } else {
      for (;;) {
        const std::uint32_t next = Child(state, byte);
        if (next != 0) {
          state = next;
          break;
        }
        state = nodes_[state].fail;
        if (state == 0) {
          state = root_[byte];
          break;
        }
      }
    }
    const Node& node = nodes_[state];
    const std::size_t end = i + 1;
    if (node.masks) {
      const Masks& m = masks_[MasksIndex(node)];
      if (m.back[1] > 0) add(end - m.back[1], end - 1);
      // A parameter's value in its shape ("token=value") is masked to the
      // value's end, whatever follows the kept value there.
      if (m.back[0] > 0) add(end - m.back[0], end, end);
      if ((m.whole > 0 || m.inner > 0) && (end == n || !IsAlnumAscii(text[end]) || !IsAlnumAscii(text[i]))) {
        std::size_t length = m.inner;
        if (m.whole > 0) {
          const std::size_t begin = end - m.whole;
          if (StartsWord(text, begin)) length = m.whole;
        }
        if (length > 0) add(end - length, end);
      }
    }
    while (head < pending.size() && pending[head].end + longest_ < end) out.push_back(pending[head++]);
    if (head >= 1024) {  // what is left is within one pattern's length
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }
  out.insert(out.end(), pending.begin() + static_cast<std::ptrdiff_t>(head), pending.end());
}

// The matchers that together look for every pattern kept. They are levels,
// as in a log-structured merge tree: level k is empty or holds 2^k batches,
// and a new batch goes in as a level 0 that merges with each full level
// above it, the way a binary counter carries, into one new matcher. So each
// pattern goes into a new matcher once per level it climbs, at most log2 of
// the count kept, and a text is looked through by at most that many
// matchers. The matchers hold the patterns: a merge reads them from the
// levels it empties.
using Matchers = std::vector<std::shared_ptr<const Matcher>>;

class Levels {
 public:
  // Keeps a batch of patterns (the forms of one secret), which lines then
  // meet all at once. Builds outside the lock that `Current` takes, and then
  // swaps the new matchers in: no line waits for a build. Keepers wait for
  // each other.
  void Add(std::vector<Pattern> batch) {
    std::lock_guard keep(keep_mu_);
    New(batch);
    if (batch.empty()) return;
    std::vector<const Matcher*> merged;
    std::size_t level = 0;
    for (; level < matchers_.size() && matchers_[level]; ++level) merged.push_back(matchers_[level].get());
    auto built = std::make_shared<const Matcher>(batch, merged);
    if (level == matchers_.size()) matchers_.emplace_back();
    matchers_[level] = std::move(built);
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
  // Leaves in batch the patterns that are kept nowhere yet, in order, once
  // each.
  void New(std::vector<Pattern>& batch) const {
    std::sort(batch.begin(), batch.end());
    batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
    std::erase_if(batch, [this](const Pattern& p) {
      return std::any_of(matchers_.begin(), matchers_.end(), [&p](const auto& m) { return m && m->Holds(p); });
    });
  }

  std::mutex keep_mu_;  // held by `Add` alone
  Matchers matchers_;   // by level; null for an empty level

  std::mutex mu_;
  std::shared_ptr<const Matchers> current_ = std::make_shared<Matchers>();
};

// Never destroyed: lines may still be logged while the process exits.
Levels& Known() {
  static auto* levels = new Levels();
  return *levels;
}

}  // namespace

void Keep(std::vector<Pattern> batch) {
  if (!batch.empty()) Known().Add(std::move(batch));
}

std::vector<KeptSpan> FindKept(std::string_view text) {
  const std::shared_ptr<const Matchers> known = Known().Current();
  std::vector<KeptSpan> spans;
  for (const auto& matcher : *known) {
    const auto before = static_cast<std::ptrdiff_t>(spans.size());
    matcher->Find(text, spans);
    std::inplace_merge(spans.begin(), spans.begin() + before, spans.end(),
                       [](const KeptSpan& a, const KeptSpan& b) { return a.begin < b.begin; });
  }
  return spans;
}

}  // namespace platform::redact
