// Small text helpers for reading the system tools' output, shared by the
// host network readers so every parser trims and splits lines the same way.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::tooltext {

inline std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Every line of text, trimmed; a trailing newline yields a last empty line.
inline std::vector<std::string> trimmedLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(trim(std::string_view(text).substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace tessaro::tooltext
