/*
 * Reads a log file whole, cuts it into lines and strips the head of each, so that tests compare
 * bare messages; an earlier logFileEnd() result passed as `from` skips the older lines.
 */
#include "log_file_lines.h"

#include <filesystem>
#include <regex>
#include <sstream>

#include "text_file.h"

namespace tessaro::testing {

std::vector<std::string> logFileMessages(const std::string& path, size_t from) {
  const std::string text = readFile(path);
  static const std::regex activityHead(R"(^\S+ \[[A-Za-z]+\] )");
  static const std::regex coreHead(R"(^\[[^\]]*\] \[[A-Z]+\s*\] (\[[A-Z]+\s*\] )?)");
  std::vector<std::string> out;
  // substr throws for an offset beyond the end, so such an offset gives an empty stream instead.
  std::istringstream in(from < text.size() ? text.substr(from) : std::string());
  for (std::string line; std::getline(in, line);) {
    // The first character picks the pattern; a line whose head does not match it is kept whole.
    if (line.starts_with("[")) out.push_back(std::regex_replace(line, coreHead, ""));
    else out.push_back(std::regex_replace(line, activityHead, ""));
  }
  return out;
}

int logFileCount(const std::string& path, const std::string& text) {
  int n = 0;
  for (const auto& message : logFileMessages(path)) n += message.find(text) != std::string::npos;
  return n;
}

size_t logFileEnd(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(size);
}

}  // namespace tessaro::testing
