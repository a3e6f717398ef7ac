#include "runtime/limited_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tessaro {

const Error ErrFileTooLarge = Error::Sentinel("file too large");

namespace {

Error tooLarge(std::string message) { return Error::WithCauses(std::move(message), {ErrFileTooLarge}); }

// Reads until the end of the file or until `room` bytes have come.
Result<size_t> readUpTo(int fd, char* at, size_t room) {
  size_t got = 0;
  while (got < room) {
    ssize_t n = ::read(fd, at + got, room - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

Result<std::string> readLimitedFile(int fd, size_t limit) {
  std::string data;
  // One byte past the limit is enough to refuse the file.
  const size_t wanted = limit < SIZE_MAX ? limit + 1 : limit;
  size_t size = 0;
  while (size < wanted) {
    // Grows with what the file holds, not with what the limit allows.
    data.resize(std::min(wanted, std::max<size_t>(size * 2, 64 * 1024)));
    auto got = readUpTo(fd, data.data() + size, data.size() - size);
    if (!got) return Fail(got.error());
    size += *got;
    if (size < data.size()) break;
  }
  data.resize(size);
  if (size > limit) return Fail(tooLarge("file exceeds " + std::to_string(limit) + " bytes"));
  return data;
}

Result<std::string> readLimitedPath(const std::string& path, size_t limit, FinalLink link) {
  auto fd = openRegularFile(path, O_RDONLY, link);
  if (!fd) return Fail(fd.error());
  auto data = readLimitedFile(*fd, limit);
  ::close(*fd);
  if (!data) return Fail(Error::Wrap("read " + path, data.error()));
  return data;
}

Result<size_t> readLimitedFileInto(int fd, std::span<uint8_t> into) {
  auto got = readUpTo(fd, reinterpret_cast<char*>(into.data()), into.size());
  if (!got) return Fail(got.error());
  if (*got < into.size()) return *got;
  char probe = 0;
  auto more = readUpTo(fd, &probe, 1);
  if (!more) return Fail(more.error());
  if (*more > 0) return Fail(tooLarge("file exceeds " + std::to_string(into.size()) + " bytes"));
  return *got;
}

Result<std::string> keepUnreadableFile(const std::string& path) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + ".unreadable-" + stamp;
  for (int n = 1; n <= 100; ++n) {
    const std::string kept = n == 1 ? base : base + "-" + std::to_string(n);
    // Neither a hard link nor a rename without replace takes an existing name.
    if (::link(path.c_str(), kept.c_str()) == 0) return kept;
    if (errno == EPERM && ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0)
      return kept;
    if (errno != EEXIST) return Fail(Error::FromErrno(errno, "keep " + path + " as " + kept));
  }
  return Fail(Error::New("keep " + path + ": too many unreadable copies named " + base));
}

namespace {

// The offset at which the JSON parser gave up on `text`, which it refused
// for its syntax; text.size() when the text ended first.
size_t syntaxErrorOffset(std::string_view text) {
  try {
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const Json::parse_error& e) {
    if (e.byte == 0 || e.byte > text.size()) return text.size();
    return e.byte - 1;
  } catch (const Json::exception&) {
  }
  return text.size();
}

// The offset of the first byte at or before `until` that does not begin a
// valid UTF-8 sequence, or npos. `cut` tells an incomplete sequence ending
// the text, as a torn write leaves it, from a wrong one.
size_t firstInvalidUtf8(std::string_view text, size_t until, bool& cut) {
  cut = false;
  for (size_t i = 0; i < text.size() && i <= until;) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || (n == 2 && c < 0xC2) || (n == 4 && c > 0xF4)) return i;
    for (size_t k = 1; k < n; ++k) {
      if (i + k >= text.size()) {
        cut = true;
        return i;
      }
      const auto next = static_cast<unsigned char>(text[i + k]);
      bool valid = (next & 0xC0) == 0x80;
      // Overlong forms, surrogates and code points past U+10FFFF.
      if (k == 1 && c == 0xE0) valid = valid && next >= 0xA0;
      if (k == 1 && c == 0xED) valid = valid && next < 0xA0;
      if (k == 1 && c == 0xF0) valid = valid && next >= 0x90;
      if (k == 1 && c == 0xF4) valid = valid && next < 0x90;
      if (!valid) return i;
    }
    i += n;
  }
  return std::string_view::npos;
}

}  // namespace

Error fileTooLargeError(const std::string& path, uint64_t size, size_t limit) {
  return tooLarge(path + " holds " + std::to_string(size) + " bytes, more than " + std::to_string(limit));
}

Error fileTooLargeError(int fd, const std::string& path, size_t limit) {
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit;
  // A file that shrank since it was read is known only to exceed the limit.
  return fileTooLargeError(path, sized ? static_cast<uint64_t>(st.st_size) : uint64_t{limit} + 1, limit);
}

Error fileSizeFault(const std::string& path, uint64_t size, uint64_t want) {
  if (size == want) return {};
  if (size == 0) return Error::New(path + " is empty");
  return Error::New(path + " holds " + std::to_string(size) + " bytes, not " + std::to_string(want));
}

Error jsonFileFault(const std::string& path, std::string_view text, const Error& refused, const JsonLimits& limits) {
  // The parser's own text, where it tells more than the fault.
  auto described = [&](const std::string& fault) {
    return Error::WithCauses(path + " " + fault + ": " + refused.message(), {refused});
  };
  if (errorIs(refused, ErrJsonTooLarge))
    return Error::WithCauses(fileTooLargeError(path, text.size(), limits.maxBytes).message(),
                             {ErrFileTooLarge, refused});
  if (errorIs(refused, ErrJsonTooDeep))
    return Error::WithCauses(path + " nests deeper than " + std::to_string(limits.maxDepth) + " levels", {refused});
  if (text.empty()) return Error::WithCauses(path + " is empty", {refused});
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return Error::WithCauses(path + " holds only white space", {refused});
  const size_t stopped = syntaxErrorOffset(text);
  const size_t nul = text.find('\0');
  bool cut = false;
  const size_t notUtf8 = firstInvalidUtf8(text, stopped, cut);
  if (nul <= stopped && nul < notUtf8) return described("holds a NUL byte at offset " + std::to_string(nul));
  if (notUtf8 != std::string_view::npos && !cut) return described("is not UTF-8 at offset " + std::to_string(notUtf8));
  if (stopped >= text.size() || cut) return described("is cut short after " + std::to_string(text.size()) + " bytes");
  if (errorIs(refused, ErrJsonTrailingData))
    return described("holds more than one JSON value (the second at offset " + std::to_string(stopped) + ")");
  return described("is not valid JSON at offset " + std::to_string(stopped));
}

Result<Json> readNamedJsonFile(int fd, const std::string& path, const JsonLimits& limits) {
  auto data = readLimitedFile(fd, limits.maxBytes);
  if (!data) {
    if (errorIs(data.error(), ErrFileTooLarge)) return Fail(fileTooLargeError(fd, path, limits.maxBytes));
    return Fail(Error::Wrap("read " + path, data.error()));
  }
  auto json = parseJson(*data, limits);
  if (!json) return Fail(jsonFileFault(path, *data, json.error(), limits));
  return json;
}

Result<Json> readLimitedJsonFile(int fd, const JsonLimits& limits) {
  auto data = readLimitedFile(fd, limits.maxBytes);
  if (!data) {
    if (!errorIs(data.error(), ErrFileTooLarge)) return Fail(data.error());
    return Fail(tooLarge("json: input exceeds " + std::to_string(limits.maxBytes) + " bytes"));
  }
  return parseJson(*data, limits);
}

}  // namespace tessaro
