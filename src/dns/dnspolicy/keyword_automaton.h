// The keyword rules of the policy matcher in one Aho-Corasick automaton: a
// name is matched against every keyword in one pass over its bytes, so a
// lookup costs the same for ten keywords as for a hundred thousand (a
// downloaded snapshot may hold that many, and every name that no earlier
// rule decides meets all of them). Built once, then only read.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tessaro::dnspolicy {

class KeywordAutomaton {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // `keywords[i]` is matched byte for byte (the caller lower-cases both
  // sides); none may be empty. Memory is 13 bytes per node of the
  // keywords' trie, at most one node per keyword byte.
  explicit KeywordAutomaton(const std::vector<std::string_view>& keywords = {});

  // The smallest i whose keyword occurs anywhere in `text`, or kNone.
  uint32_t first(std::string_view text) const;

 private:
  uint32_t child(uint32_t node, uint8_t label) const;  // 0 when there is none

  // Nodes in breadth-first order, the root first; the children of node i
  // are the nodes firstChild_[i] to firstChild_[i + 1] - 1, by label.
  std::vector<uint32_t> firstChild_;
  std::vector<uint8_t> label_;
  std::vector<uint32_t> fail_;  // the node of the longest proper suffix in the trie
  // The smallest keyword ending at the node, or at any node of its chain
  // of fail links (the keywords that are suffixes of its text).
  std::vector<uint32_t> out_;
  std::array<uint32_t, 256> rootNext_{};  // the root's children by label (0: none)
};

}  // namespace tessaro::dnspolicy
