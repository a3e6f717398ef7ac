// The one writer of private files that must never be seen half written.
#include "base/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/advanced_platform.h"
#include "base/unique_fd.h"

namespace tessaro {

Error writeFileAtomically(const std::string& filename, const std::string& bytes, const char* tempPrefix,
                          bool* created) {
  if (created) *created = false;
  size_t slash = filename.rfind('/');
  // "a.json" gives ".", "/a.json" gives "/" and "/x/a.json" gives "/x". The temporary file must
  // share the target's directory, since rename cannot cross file systems.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : filename.substr(0, slash));
  std::string pattern = (dir == "/" ? "" : dir) + "/" + tempPrefix + "XXXXXX";
  // mkostemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return Error::FromErrno(errno, "open " + pattern);
  if (created) *created = true;
  const std::string tempName(temp.data());
  struct Cleanup {
    const std::string& name;
    bool armed = true;
    ~Cleanup() {
      if (armed) ::unlink(name.c_str());
    }
  } cleanup{tempName};

  if (::fchmod(fd.get(), 0600) != 0) return Error::FromErrno(errno, "chmod " + tempName);
  size_t written = 0;
  // write may take fewer bytes than asked, so the loop resumes at the offset reached.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write " + tempName);
    }
    written += static_cast<size_t>(n);
  }
  // Flushed before the rename, or a crash could leave the new name pointing at incomplete data.
  if (::fsync(fd.get()) != 0) return Error::FromErrno(errno, "sync " + tempName);
  if (fd.reset() != 0) return Error::FromErrno(errno, "close " + tempName);
  if (::rename(tempName.c_str(), filename.c_str()) != 0) {
    return Error::FromErrno(errno, "rename " + tempName + " " + filename);
  }
  // The temporary name is gone after the rename. An error from the directory flush below therefore
  // comes with the new content already in place.
  cleanup.armed = false;
  return advancedSyncDirectory(dir);
}


}  // namespace tessaro
