/*
 * Packs the rules into one string on construction and rebuilds them on request: at() starts at a
 * rule's offset and decodes five texts in the order the constructor wrote them. Nothing in the
 * arena marks a field, so both orders must agree.
 */
#include "dns/dnspolicy/policy_list.h"

namespace tessaro::dnspolicy {

namespace {

// A rule's five texts in field order, each after its length in 7-bit groups
// (one byte for the short texts of nearly every rule).
void putText(std::string& out, const std::string& text) {
  size_t n = text.size();
  while (n >= 0x80) {
    // A length of 300 goes out as 0xAC 0x02: its low seven bits, 44, with the top bit set for more
    // to come, then 2.
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  out.append(text);
}

std::string takeText(const std::string& in, size_t& at) {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[at++]);
    n |= static_cast<size_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) break;
  }
  std::string text = in.substr(at, n);
  at += n;
  return text;
}

}  // namespace

PolicyList::PolicyList(std::span<const DnsPolicy> rules) {
  size_t bytes = 0;
  for (const DnsPolicy& r : rules) {
    // The 5 is one length byte per text; texts of 128 bytes or more need extra, and the arena then
    // grows.
    bytes += 5 + r.Suffix.size() + r.Full.size() + r.Regexp.size() + r.Keyword.size() + r.Group.size();
  }
  text_.reserve(bytes);
  starts_.reserve(rules.size());
  for (const DnsPolicy& r : rules) {
    starts_.push_back(text_.size());
    for (const std::string* field : {&r.Suffix, &r.Full, &r.Regexp, &r.Keyword, &r.Group}) putText(text_, *field);
  }
}

DnsPolicy PolicyList::at(size_t i) const {
  size_t at = starts_[i];
  DnsPolicy r;
  for (std::string* field : {&r.Suffix, &r.Full, &r.Regexp, &r.Keyword, &r.Group}) *field = takeText(text_, at);
  return r;
}

std::vector<DnsPolicy> PolicyList::all() const {
  std::vector<DnsPolicy> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.push_back(at(i));
  return out;
}

}  // namespace tessaro::dnspolicy
