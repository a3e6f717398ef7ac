// Whole-file reads and writes for tests: a missing file reads as "".
#pragma once

#include <string>

namespace tessaro::testing {

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

}  // namespace tessaro::testing
