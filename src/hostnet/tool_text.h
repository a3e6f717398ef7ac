// Small text helpers for reading the system tools' output, shared by the
// host network readers so every parser trims and splits lines the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/text.h"

namespace tessaro::tooltext {

inline std::string trim(std::string_view s) { return text::trimSpace(s); }

// Every line of text, trimmed; a trailing newline yields a last empty line.
inline std::vector<std::string> trimmedLines(const std::string& output) {
  std::vector<std::string> out = text::lines(output);
  for (auto& line : out) line = text::trimSpace(line);
  return out;
}

inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace tessaro::tooltext
