#include "platform/kept.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <mutex>

namespace platform::redact {
namespace {

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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
  void Find(std::string_view text, std::vector<KeptSpan>& out) const;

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

  struct Edge {
    std::int32_t from, to;
    std::uint8_t byte;
  };

  // The steps of building, in order.
  std::vector<Edge> BuildTrie(const std::vector<Pattern>& patterns);
  static void MarkEnd(Node& end, const Pattern& p);
  void LayOutEdges(const std::vector<Edge>& edges);
  void LinkSuffixes();
  std::int32_t SuffixLink(std::int32_t f, std::uint8_t byte) const;
  void TakeFromLink(Node& n);

  std::int32_t Child(std::int32_t node, std::uint8_t byte) const;

  std::size_t longest_ = 0;         // the longest pattern's length
  std::vector<std::string> texts_;  // by pattern index
  std::vector<Node> nodes_;         // nodes_[0] is the root; the last one only ends the edges
  std::vector<std::uint8_t> edge_byte_;
  std::vector<std::int32_t> edge_to_;
  std::array<std::int32_t, 256> root_;  // the root's children, -1 for none
};

Matcher::Matcher(const std::vector<Pattern>& patterns) {
  LayOutEdges(BuildTrie(patterns));
  LinkSuffixes();
}

// The trie, built in the patterns' order: each shares with the one before
// the nodes of their common start; children come in the order of bytes.
std::vector<Matcher::Edge> Matcher::BuildTrie(const std::vector<Pattern>& patterns) {
  texts_.reserve(patterns.size());
  std::vector<Edge> edges;
  nodes_.emplace_back();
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
    MarkEnd(nodes_[path.back()], p);
    last = &texts_.back();
  }
  return edges;
}

// What pattern p, whose text ends at node end, masks there.
void Matcher::MarkEnd(Node& end, const Pattern& p) {
  const auto depth = static_cast<std::int32_t>(p.text.size());
  if (p.whole) {
    end.whole_here = true;
  } else if (depth - static_cast<std::int32_t>(p.lead) > static_cast<std::int32_t>(p.trail)) {
    std::int32_t& back = end.shape_back[p.trail];
    back = std::max(back, depth - static_cast<std::int32_t>(p.lead));
  }
}

// Children in one array, by node; a stable count keeps their byte order.
void Matcher::LayOutEdges(const std::vector<Edge>& edges) {
  const std::size_t count = nodes_.size();
  nodes_.emplace_back();  // ends the last node's edges
  for (const Edge& e : edges) ++nodes_[e.from + 1].edges;
  for (std::size_t i = 1; i <= count; ++i) nodes_[i].edges += nodes_[i - 1].edges;
  edge_byte_.resize(edges.size());
  edge_to_.resize(edges.size());
  std::vector<std::uint32_t> next(count);
  for (std::size_t i = 0; i < count; ++i) next[i] = nodes_[i].edges;
  for (const Edge& e : edges) {
    const std::uint32_t at = next[e.from]++;
    edge_byte_[at] = e.byte;
    edge_to_[at] = e.to;
  }
  root_.fill(-1);
  for (std::uint32_t e = nodes_[0].edges; e < nodes_[1].edges; ++e) root_[edge_byte_[e]] = edge_to_[e];
}

// Suffix links and what each node masks, breadth first: a node's link
// leads to a shallower node, done before it.
void Matcher::LinkSuffixes() {
  std::vector<std::int32_t> queue;
  queue.reserve(nodes_.size());
  for (std::uint32_t e = nodes_[0].edges; e < nodes_[1].edges; ++e) queue.push_back(edge_to_[e]);
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const std::int32_t u = queue[q];
    for (std::uint32_t e = nodes_[u].edges; e < nodes_[u + 1].edges; ++e) {
      const std::int32_t v = edge_to_[e];
      nodes_[v].fail = SuffixLink(nodes_[u].fail, edge_byte_[e]);
      queue.push_back(v);
    }
    TakeFromLink(nodes_[u]);
  }
}

// The link of a child by byte of a node whose own link is f: the deepest
// node that f, or a link of it, has a child by byte to; else the root.
std::int32_t Matcher::SuffixLink(std::int32_t f, std::uint8_t byte) const {
  for (;;) {
    const std::int32_t w = Child(f, byte);
    if (w >= 0) return w;
    if (f == 0) return 0;
    f = nodes_[f].fail;
  }
}

// What node n masks because of the patterns that end at its link, which is
// done before it.
void Matcher::TakeFromLink(Node& n) {
  const Node& link = nodes_[n.fail];
  // The link's text starts a word there: its first byte or the byte before
  // it within this node's text is no letter or digit.
  const std::string& text = texts_[n.source];
  const bool free_before = link.depth < n.depth && (!IsAlnum(text[n.depth - link.depth - 1]) ||
                                                    !IsAlnum(text[n.depth - link.depth]));
  n.whole_inner = link.whole_here && free_before ? link.depth : link.whole_inner;
  for (int t = 0; t < 2; ++t) n.shape_back[t] = std::max(n.shape_back[t], link.shape_back[t]);
}

[[gnu::always_inline]] inline std::int32_t Matcher::Child(std::int32_t node, std::uint8_t byte) const {
  if (node == 0) return root_[byte];
  const std::uint8_t* first = edge_byte_.data() + nodes_[node].edges;
  const std::uint8_t* last = edge_byte_.data() + nodes_[node + 1].edges;
  const std::uint8_t* it = last - first <= 8 ? std::find(first, last, byte) : std::lower_bound(first, last, byte);
  if (it == last || *it != byte) return -1;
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
    // A parameter's value in its shape ("token=value") is masked to the
    // value's end, whatever follows the kept value there.
    if (node.shape_back[0] > 0) add(end - node.shape_back[0], end, end);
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

// The matchers that together look for every pattern kept. They are levels,
// as in a log-structured merge tree: level k is empty or holds 2^k patterns,
// and a new pattern goes in as a level 0 that merges with each full level
// above it, the way a binary counter carries, into one new matcher. So each
// pattern goes into a new matcher once per level it climbs, at most log2 of
// the count kept, and a text is looked through by at most that many
// matchers.
using Matchers = std::vector<std::shared_ptr<const Matcher>>;

class Levels {
 public:
  // Keeps a batch of patterns (the forms of one secret), which lines then
  // meet all at once. Builds outside the lock that `Current` takes, and then
  // swaps the new matchers in: no line waits for a build. Keepers wait for
  // each other.
  void Add(std::vector<Pattern> batch) {
    std::lock_guard keep(keep_mu_);
    std::vector<Pattern> carry = New(std::move(batch));
    if (carry.empty()) return;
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
  // The patterns of batch that are kept nowhere yet, in order, once each.
  std::vector<Pattern> New(std::vector<Pattern> batch) const {
    std::sort(batch.begin(), batch.end());
    batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
    std::erase_if(batch, [this](const Pattern& p) {
      return std::any_of(levels_.begin(), levels_.end(),
                         [&p](const std::vector<Pattern>& l) { return std::binary_search(l.begin(), l.end(), p); });
    });
    return batch;
  }

  std::mutex keep_mu_;                        // held by `Add` alone
  std::vector<std::vector<Pattern>> levels_;  // in order, each
  Matchers matchers_;                         // by level; null for an empty level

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
