#include "dns/dnspolicy/keyword_automaton.h"

#include <algorithm>
#include <numeric>

namespace tessaro::dnspolicy {

namespace {

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

}  // namespace

KeywordAutomaton::KeywordAutomaton(const std::vector<std::string_view>& keywords) {
  // The trie is laid out level by level from the keywords in byte order:
  // at depth d each node stands for a run of sorted keywords sharing their
  // first d bytes, those of length d first. No node keeps a list of its
  // own, so building takes no more than the finished arrays and the order.
  std::vector<uint32_t> order(keywords.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const int c = keywords[a].compare(keywords[b]);
    return c != 0 ? c < 0 : a < b;
  });
  struct Run {
    uint32_t lo, hi;
  };
  std::vector<Run> level{{0, static_cast<uint32_t>(order.size())}}, next;
  label_.push_back(0);
  out_.push_back(kNone);
  uint32_t levelStart = 0;
  for (size_t depth = 0; !level.empty(); ++depth) {
    const auto childStart = static_cast<uint32_t>(levelStart + level.size());
    next.clear();
    for (size_t k = 0; k < level.size(); ++k) {
      const uint32_t node = levelStart + static_cast<uint32_t>(k);
      firstChild_.push_back(childStart + static_cast<uint32_t>(next.size()));
      uint32_t j = level[k].lo;
      const uint32_t hi = level[k].hi;
      // Equal keywords sort by index: the first one ending here is the smallest.
      if (j < hi && keywords[order[j]].size() == depth) out_[node] = order[j];
      while (j < hi && keywords[order[j]].size() == depth) ++j;
      while (j < hi) {
        const uint8_t b = byteAt(keywords[order[j]], depth);
        uint32_t e = j + 1;
        while (e < hi && byteAt(keywords[order[e]], depth) == b) ++e;
        next.push_back({j, e});
        label_.push_back(b);
        out_.push_back(kNone);
        j = e;
      }
    }
    levelStart = childStart;
    std::swap(level, next);
  }
  firstChild_.push_back(levelStart);  // the end of the last node's children
  firstChild_.shrink_to_fit();
  label_.shrink_to_fit();
  out_.shrink_to_fit();

  const auto nodes = static_cast<uint32_t>(label_.size());
  for (uint32_t c = firstChild_[0]; c < firstChild_[1]; ++c) rootNext_[label_[c]] = c;
  // Breadth-first, every node's fail link is known before its children need it.
  fail_.assign(nodes, 0);
  for (uint32_t node = 0; node < nodes; ++node) {
    for (uint32_t c = firstChild_[node]; c < firstChild_[node + 1]; ++c) {
      if (node != 0) {
        uint32_t f = fail_[node];
        while (true) {
          if (const uint32_t t = child(f, label_[c])) {
            fail_[c] = t;
            break;
          }
          if (f == 0) break;
          f = fail_[f];
        }
      }
      out_[c] = std::min(out_[c], out_[fail_[c]]);
    }
  }
}

uint32_t KeywordAutomaton::child(uint32_t node, uint8_t label) const {
  if (node == 0) return rootNext_[label];
  const auto begin = label_.begin() + firstChild_[node];
  const auto end = label_.begin() + firstChild_[node + 1];
  const auto it = std::lower_bound(begin, end, label);
  return it != end && *it == label ? static_cast<uint32_t>(it - label_.begin()) : 0;
}

uint32_t KeywordAutomaton::first(std::string_view text) const {
  uint32_t best = kNone;
  if (label_.size() <= 1) return best;
  uint32_t node = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t b = byteAt(text, i);
    while (true) {
      if (const uint32_t t = child(node, b)) {
        node = t;
        break;
      }
      if (node == 0) break;
      node = fail_[node];
    }
    best = std::min(best, out_[node]);
  }
  return best;
}

}  // namespace tessaro::dnspolicy
