// Splits one fuzzer input into the pieces a harness feeds its target: single
// bytes for choices, and chunks framed by a two-byte big-endian length for
// messages. Reading past the end yields zeros and empty chunks, so every
// input, however short, is a valid script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data, size) {}

  bool empty() const { return pos_ >= data_.size(); }

  uint8_t byte() { return empty() ? 0 : data_[pos_++]; }

  uint16_t u16() {
    uint16_t hi = byte();
    return static_cast<uint16_t>((hi << 8) | byte());
  }

  // The next framed chunk, cut short at the end of the input.
  std::span<const uint8_t> chunk() {
    size_t want = u16();
    size_t n = std::min(want, data_.size() - std::min(pos_, data_.size()));
    auto out = data_.subspan(std::min(pos_, data_.size()), n);
    pos_ += n;
    return out;
  }

  std::string chunkText() {
    auto c = chunk();
    return std::string(c.begin(), c.end());
  }

  std::span<const uint8_t> rest() {
    auto out = data_.subspan(std::min(pos_, data_.size()));
    pos_ = data_.size();
    return out;
  }

  std::string restText() {
    auto r = rest();
    return std::string(r.begin(), r.end());
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

inline std::string_view asText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tessaro::fuzz

namespace tessaro::fuzz {

// For targets whose inputs matter beyond the fuzzer's 1 MB: the input is a
// small program of (repeat count, piece) pairs that expands into a document
// of up to `cap` bytes, so a short input reaches a size limit and past it.
inline std::string expandProgram(FuzzInput& in, size_t cap) {
  std::string out;
  while (!in.empty() && out.size() < cap) {
    const size_t repeat = static_cast<size_t>(in.u16()) * 16 + 1;
    const std::string piece = in.chunkText();
    if (piece.empty()) continue;
    for (size_t i = 0; i < repeat && out.size() < cap; ++i) out += piece;
  }
  if (out.size() > cap) out.resize(cap);
  return out;
}

}  // namespace tessaro::fuzz
