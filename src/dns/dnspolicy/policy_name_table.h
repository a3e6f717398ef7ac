// The exact-name tables of the policy matcher (normalised suffixes and full
// names), built for lists of a hundred thousand rules: every name lives in
// one text arena, each entry takes 20 bytes in a dense list, and an
// open-addressing index of 4-byte slots finds it. A lookup allocates
// nothing. Built once, then only read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::dnspolicy {

class PolicyNameTable {
 public:
  struct Hit {
    uint32_t position;  // of the first rule that gave the name
    uint32_t group;     // the matcher's number for that rule's group
  };

  // Keeps the first rule given for a name; later ones are ignored.
  void insert(std::string_view name, uint32_t position, uint32_t group);
  // The entry of `name`: made from `value` when the name is new (then
  // `inserted` is true), else the one stored before. The reference holds
  // until the next change of the table.
  Hit& emplace(std::string_view name, Hit value, bool& inserted);
  const Hit* find(std::string_view name) const;
  size_t size() const { return entries_.size(); }
  // Gives back the room kept for more names, once the last is in.
  void shrink();

 private:
  struct Entry {
    uint32_t offset;  // of the name in text_
    uint32_t length;
    uint32_t hash;  // the name's, cut to 32 bits: most probes end on it
    Hit hit;
  };
  static constexpr uint32_t kFree = UINT32_MAX;
  std::string_view nameOf(const Entry& e) const { return std::string_view(text_).substr(e.offset, e.length); }
  // The slot that holds `name`, or the free slot where it belongs.
  size_t slotFor(std::string_view name, uint32_t hash) const;
  void growIndex();

  std::string text_;
  std::vector<Entry> entries_;
  std::vector<uint32_t> index_;  // entry numbers; kFree where none
};

}  // namespace tessaro::dnspolicy
