/*
 * Moves whole files through binary streams, so line endings and zero bytes pass unchanged; a write
 * replaces the file's former content.
 */
#include "text_file.h"

#include <fstream>
#include <sstream>

namespace tessaro::testing {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace tessaro::testing
