#include "runtime/limited_file.h"

#include <fcntl.h>
#include <stdio.h>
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

Result<Json> readLimitedJsonFile(int fd, const JsonLimits& limits) {
  auto data = readLimitedFile(fd, limits.maxBytes);
  if (!data) {
    if (!errorIs(data.error(), ErrFileTooLarge)) return Fail(data.error());
    return Fail(tooLarge("json: input exceeds " + std::to_string(limits.maxBytes) + " bytes"));
  }
  return parseJson(*data, limits);
}

}  // namespace tessaro
