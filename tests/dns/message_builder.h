// Small builders for DNS wire messages used across the dns suites.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::dnstest {

using Msg = std::vector<uint8_t>;

inline void put16(Msg& m, uint16_t v) {
  m.push_back(static_cast<uint8_t>(v >> 8));
  m.push_back(static_cast<uint8_t>(v));
}

inline void put32(Msg& m, uint32_t v) {
  put16(m, static_cast<uint16_t>(v >> 16));
  put16(m, static_cast<uint16_t>(v));
}

// "a.b." or "a.b" -> length-prefixed labels with the root byte.
inline void putName(Msg& m, std::string_view name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    if (dot > start) {  // "." alone is the root name
      m.push_back(static_cast<uint8_t>(dot - start));
      m.insert(m.end(), name.begin() + start, name.begin() + dot);
    }
    start = dot + 1;
  }
  m.push_back(0);
}

inline Msg header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  Msg m;
  put16(m, id);
  put16(m, flags);
  put16(m, qd);
  put16(m, an);
  put16(m, ns);
  put16(m, ar);
  return m;
}

inline Msg query(uint16_t id, std::string_view name, uint16_t qtype = 1, uint16_t qclass = 1) {
  Msg m = header(id, 0x0100, 1, 0);
  putName(m, name);
  put16(m, qtype);
  put16(m, qclass);
  return m;
}

struct Record {
  uint16_t type = 1;
  uint32_t ttl = 60;
  std::vector<uint8_t> data;
};

inline Record A(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t ttl = 60) { return Record{1, ttl, {a, b, c, d}}; }

// A response to `name` with the given rcode and answer records, each owned
// by a pointer to the question name.
inline Msg response(uint16_t id, std::string_view name, int rcode, const std::vector<Record>& answers,
                    uint16_t qtype = 1) {
  Msg m = header(id, static_cast<uint16_t>(0x8180 | rcode), 1, static_cast<uint16_t>(answers.size()));
  putName(m, name);
  put16(m, qtype);
  put16(m, 1);
  for (const Record& r : answers) {
    put16(m, 0xC00C);
    put16(m, r.type);
    put16(m, 1);
    put32(m, r.ttl);
    put16(m, static_cast<uint16_t>(r.data.size()));
    m.insert(m.end(), r.data.begin(), r.data.end());
  }
  return m;
}

inline uint16_t id16(const Msg& m) { return static_cast<uint16_t>((m[0] << 8) | m[1]); }

}  // namespace tessaro::dnstest
