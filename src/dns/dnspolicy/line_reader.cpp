/*
 * Copies bytes from a block buffer into the caller's string until a line feed, the length bound or
 * the end of the stream, refilling the block once it is used up.
 */
#include "dns/dnspolicy/line_reader.h"

#include <algorithm>
#include <cstring>

namespace tessaro::dnspolicy {

LineReader::Status LineReader::next(std::string& line) {
  line.clear();
  bool any = false;
  for (;;) {
    if (at_ == filled_) {
      in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
      filled_ = static_cast<size_t>(in_.gcount());
      at_ = 0;
      if (filled_ == 0) {
        if (in_.bad()) return Status::kReadError;
        // For the input "a\nb" the second call already holds b when the read brings nothing, so it
        // gives kLine; the third gives kEnd.
        return any ? Status::kLine : Status::kEnd;
      }
    }
    any = true;
    const char* start = buffer_.data() + at_;
    const auto* feed = static_cast<const char*>(std::memchr(start, '\n', filled_ - at_));
    const size_t take = feed ? static_cast<size_t>(feed - start) : filled_ - at_;
    // Never more than one byte past the bound is kept.
    line.append(start, std::min(take, limit_ + 1 - line.size()));
    at_ += feed ? take + 1 : take;
    if (line.size() > limit_) return Status::kTooLong;
    if (feed) return Status::kLine;
  }
}

}  // namespace tessaro::dnspolicy
