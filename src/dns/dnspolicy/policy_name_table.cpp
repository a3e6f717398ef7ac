/*
 * Finds names by linear probing in an index of entry numbers, whose entries point into a shared
 * text. Storing and looking up both go through slotFor, so a name lands where a later probe meets
 * it.
 */
#include "dns/dnspolicy/policy_name_table.h"

#include <functional>

namespace tessaro::dnspolicy {

namespace {

uint32_t hashOf(std::string_view name) { return static_cast<uint32_t>(std::hash<std::string_view>{}(name)); }

}  // namespace

size_t PolicyNameTable::slotFor(std::string_view name, uint32_t hash) const {
  const size_t mask = index_.size() - 1;
  // Ends because growth keeps at least a quarter of the slots free; wrapping by mask needs a
  // power-of-two size.
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint32_t at = index_[slot];
    if (at == kFree) return slot;
    const Entry& e = entries_[at];
    if (e.hash == hash && nameOf(e) == name) return slot;
  }
}

void PolicyNameTable::growIndex() {
  // At most three quarters full, so that a probe ends soon.
  const size_t want = index_.empty() ? 16 : index_.size() * 2;
  index_.assign(want, kFree);
  const size_t mask = want - 1;
  // The stored hashes spare rehashing, and the names already differ, so the first free slot will
  // do.
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    size_t slot = entries_[i].hash & mask;
    while (index_[slot] != kFree) slot = (slot + 1) & mask;
    index_[slot] = i;
  }
}

void PolicyNameTable::insert(std::string_view name, uint32_t position, uint32_t group) {
  if (name.empty()) return;
  bool inserted = false;
  emplace(name, Hit{position, group}, inserted);  // the first rule for a name wins
}

PolicyNameTable::Hit& PolicyNameTable::emplace(std::string_view name, Hit value, bool& inserted) {
  // Grown before the slot is looked up, since growing moves entries to other slots. With 16 slots
  // the 13th name gives 52 > 48 and doubles them.
  if ((entries_.size() + 1) * 4 > index_.size() * 3) growIndex();
  const uint32_t hash = hashOf(name);
  const size_t slot = slotFor(name, hash);
  inserted = index_[slot] == kFree;
  if (!inserted) return entries_[index_[slot]].hit;
  // Names come from at most a few MiB of rules: offsets fit 32 bits.
  Entry e{static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(name.size()), hash, value};
  text_.append(name);
  index_[slot] = static_cast<uint32_t>(entries_.size());
  entries_.push_back(e);
  return entries_.back().hit;
}

const PolicyNameTable::Hit* PolicyNameTable::find(std::string_view name) const {
  // Before the first emplace the index has no slots to probe.
  if (entries_.empty()) return nullptr;
  const uint32_t at = index_[slotFor(name, hashOf(name))];
  return at == kFree ? nullptr : &entries_[at].hit;
}

void PolicyNameTable::shrink() {
  text_.shrink_to_fit();
  entries_.shrink_to_fit();
}

}  // namespace tessaro::dnspolicy
