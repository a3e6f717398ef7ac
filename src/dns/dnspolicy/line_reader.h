// Lines of a rule list read from a stream in blocks, with the length of a
// line bounded: the list as a whole never has to be in memory, and a line
// never takes more than its bound.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace tessaro::dnspolicy {

class LineReader {
 public:
  // A line longer than `limit` bytes (its line feed not counted) is too long.
  LineReader(std::istream& in, size_t limit) : in_(in), limit_(limit), buffer_(64 * 1024) {}

  enum class Status { kLine, kEnd, kTooLong, kReadError };
  // The next line without its line feed (a carriage return before it
  // stays). A last line without a line feed counts.
  Status next(std::string& line);

 private:
  std::istream& in_;
  const size_t limit_;
  std::vector<char> buffer_;
  size_t at_ = 0;
  size_t filled_ = 0;
};

}  // namespace tessaro::dnspolicy
