/*
 * Trades a one-time token for a device's credentials and writes them out as a client
 * configuration. enrollDevice does the work that can fail locally first: options, CA file, token,
 * then the output file, reserved under its final name. Only then does it call control::Enroll,
 * since the token may be spent from that point on and later errors carry a warning against
 * replaying it. ReservedOutput removes the unfinished file on every early return until keep is
 * called.
 */
#include "control/enroll_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/config.h"
#include "base/control_url.h"
#include "control/control_tls.h"
#include "control/enrollment.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/limited_file.h"
#include "runtime/regular_file.h"

namespace tessaro {

namespace {

const char* const kTokenMayBeSpent =
    "; token may have been consumed: do not replay it; ask an administrator to inspect the device and rotate its "
    "credentials or revoke it";

constexpr size_t kMaxTokenBytes = 4096;

// One UTF-8 sequence at s[i]; invalid bytes decode as U+FFFD of length 1.
char32_t decodeRune(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return b;
  // The lead byte gives the number of continuation bytes; C0, C1 and F5 upwards never begin valid
  // UTF-8 and give -1.
  int need = (b >= 0xF0 && b < 0xF5) ? 3 : (b >= 0xE0 && b < 0xF0) ? 2 : (b >= 0xC2 && b < 0xE0) ? 1 : -1;
  if (need < 0) return 0xFFFD;
  // Keeps the payload bits of the lead byte. For C3 A9, need is 1 and the mask 0x1F, so r starts
  // as 3 and the loop makes it (3 << 6) | 0x29 = 0xE9.
  char32_t r = b & (0x3F >> need);
  for (int k = 1; k <= need; ++k) {
    // A sequence cut short returns with len still 1, so the caller moves on by one byte and never
    // past the end.
    if (i + static_cast<size_t>(k) >= s.size()) return 0xFFFD;
    auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((c & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (c & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF: E0 80 80 would otherwise decode
  // as U+0000.
  if ((need == 2 && r < 0x800) || (need == 3 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) {
    return 0xFFFD;
  }
  len = static_cast<size_t>(need) + 1;
  return r;
}

// Go's unicode.IsSpace.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Go's strings.TrimSpace.
std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    if (!isSpaceRune(decodeRune(s, start, len))) break;
    start += len;
  }
  size_t end = s.size();
  // A trailing no-break space is C2 A0: p steps back from A0 to C2, the pair decodes to U+00A0
  // with len 2, which reaches end exactly, and both bytes go.
  while (end > start) {
    // Walk back to the start of the last sequence.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    size_t len;
    char32_t r = decodeRune(s, p, len);
    if (p + len != end) {
      // Not one valid sequence: the last byte stands alone (U+FFFD).
      break;
    }
    if (!isSpaceRune(r)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

// The limit of 128 counts bytes, not characters. Surrounding white space is refused rather than
// trimmed, and so are control characters anywhere, U+0080 to U+009F included.
bool validLabel(std::string_view value) {
  if (value.empty() || value.size() > 128 || trimSpace(value) != value) return false;
  for (size_t i = 0; i < value.size();) {
    size_t len;
    char32_t r = decodeRune(value, i, len);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return false;
    i += len;
  }
  return true;
}

// A colon is accepted only within a bare IPv6 address: "::1" passes, while "vpn:443" and "[::1]"
// fail. An empty host is not caught here; enrollDevice checks for it first.
bool validHost(const std::string& host, int64_t port) {
  if (host.find_first_of("/\t\r\n ") != std::string::npos) return false;
  if (host.find(':') != std::string::npos) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  }
  return port >= 1 && port <= 65535;
}

Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(Error::FromErrno(errno, "getwd"));
  return cleanPath(std::string(buf) + "/" + path);
}

// lstat looks at the path itself, so a symbolic link put there does not pass for the reserved file
// even when it points to it. Device and inode together identify a file.
bool sameFile(const std::string& path, const struct stat& reserved) {
  struct stat now{};
  return ::lstat(path.c_str(), &now) == 0 && now.st_dev == reserved.st_dev && now.st_ino == reserved.st_ino;
}

// Closes the reserved file and removes it while the path still names it,
// unless the enrollment succeeded.
class ReservedOutput {
 public:
  ReservedOutput(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~ReservedOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_ && inspected_ && sameFile(path_, info_)) ::unlink(path_.c_str());
    if (!kept_ && !inspected_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  bool inspect() {
    // Taken from the descriptor, not the path, so the recorded identity is that of the file this
    // process created.
    inspected_ = ::fstat(fd_, &info_) == 0;
    return inspected_;
  }
  Error close() {
    int fd = fd_;
    // Cleared before the close, so the destructor does not close the number a second time, even
    // when this close fails; by then it could belong to another file.
    fd_ = -1;
    return ::close(fd) == 0 ? Error() : Error::FromErrno(errno, "close");
  }
  const struct stat& info() const { return info_; }
  void keep() { kept_ = true; }

 private:
  int fd_;
  std::string path_;
  struct stat info_{};
  bool inspected_ = false;
  bool kept_ = false;
};

// For failures after the server has answered: the device exists by then, so the message says so
// and warns about the token.
Error spent(std::string_view what) { return Error::New("device registered but " + std::string(what) + kTokenMayBeSpent); }

}  // namespace

// The size limit applies to the raw bytes, surrounding white space included; trimming comes
// afterwards.
Result<std::string> readEnrollmentToken(const std::string& path, std::istream* input) {
  std::string raw;
  const char* const kUnreadable = "cannot read enrollment token or token exceeds size limit";
  // A token file refused is named with what is wrong with it, behind the
  // fixed words; a token given on the input stream has no name to give.
  const bool named = path != "-";
  auto refused = [&](const char* words, const std::string& fault) {
    return named ? Error::New(std::string(words) + ": " + fault) : Error::New(words);
  };
  if (!named) {
    if (input == nullptr) return Fail(Error::New("enrollment token input is unavailable"));
    // One byte of room past the limit tells a full token from one too long: a count of 4096
    // passes, 4097 is refused.
    raw.resize(kMaxTokenBytes + 1);
    input->read(raw.data(), static_cast<std::streamsize>(raw.size()));
    // Reaching the end of a short input sets the stream's fail and end flags, which is the normal
    // case here; only bad means that reading broke.
    if (input->bad()) return Fail(Error::New(kUnreadable));
    raw.resize(static_cast<size_t>(input->gcount()));
    if (raw.size() > kMaxTokenBytes) return Fail(Error::New(kUnreadable));
  } else {
    // Checked before it is opened: a FIFO named here would block the open.
    auto opened = openRegularFile(path, O_RDONLY, FinalLink::kFollow);
    if (!opened) {
      if (errorIs(opened.error(), ErrNotRegularFile))
        return Fail(Errorf("enrollment token file must be a regular file: %w", opened.error()));
      return Fail(Errorf("cannot open enrollment token file: %w", opened.error()));
    }
    const int fd = *opened;
    auto read = readLimitedFile(fd, kMaxTokenBytes);
    // Composed before the close, since fileTooLargeError is given the open descriptor.
    const Error fault = read ? Error()
                        : errorIs(read.error(), ErrFileTooLarge) ? fileTooLargeError(fd, path, kMaxTokenBytes)
                                                                 : Error::Wrap("read " + path, read.error());
    ::close(fd);
    if (fault) return Fail(Errorf("%s: %w", kUnreadable, fault));
    raw = std::move(*read);
  }
  // The token is a view into raw, which must stay unchanged until the copy is returned.
  std::string_view token = trimSpace(raw);
  if (token.empty())
    return Fail(
        refused("enrollment token is empty", raw.empty() ? path + " is empty" : path + " holds only white space"));
  for (size_t i = 0; i < token.size(); ++i) {
    // Bytes from 0x80 up are refused whether char is signed or not: they compare as negative in
    // one case and above 0x7E in the other.
    if (token[i] < 0x21 || token[i] > 0x7E) {
      // Counted from the start of the input, not of the trimmed token: for two newlines followed
      // by "ab c", i is 2 and the offset 4.
      const size_t offset = static_cast<size_t>(token.data() - raw.data()) + i;
      return Fail(refused("enrollment token must be one printable ASCII value without whitespace",
                          Sprintf("%s holds a byte other than printable ASCII (0x%02x) at offset %d", path,
                                  static_cast<unsigned>(static_cast<unsigned char>(token[i])), offset)));
    }
  }
  return std::string(token);
}

Result<enrollmentResult> enrollDevice(const ContextPtr& ctx, const enrollmentOptions& o, std::istream* input,
                                      HostPtr host) {
  if (o.ControlURL.empty() || o.Account.empty() || o.Name.empty() || o.TokenFile.empty() || o.Output.empty() ||
      o.Host.empty()) {
    return Fail(Error::New("control-url, account, name, token-file, output and host are required"));
  }
  if (!validLabel(o.Account) || !validLabel(o.Name)) {
    return Fail(Error::New("account and name must be nonblank values of at most 128 bytes without line breaks"));
  }
  if (!validHost(o.Host, o.Port)) {
    return Fail(Error::New("host must be a host name or IP without a scheme or port; port must be 1-65535"));
  }
  auto address = enrollmentEndpoint(o.ControlURL);
  if (!address) return Fail(address.error());
  if (o.RouteSync && address->scheme != "https") return Fail(Error::New("route-sync requires an HTTPS control-url"));
  std::string caPath;
  if (!o.CACert.empty()) {
    auto abs = absolutePath(o.CACert);
    if (!abs) return Fail(Error::New("cannot resolve CA certificate path"));
    // Stored absolute, as the path also goes into the configuration, which may be used from
    // another working directory.
    caPath = *abs;
  }
  auto tls = enrollmentTLS(caPath);
  if (!tls) return Fail(tls.error());
  auto token = readEnrollmentToken(o.TokenFile, input);
  if (!token) return Fail(token.error());
  auto outPath = absolutePath(o.Output);
  if (!outPath) return Fail(Error::New("cannot resolve output path"));

  // O_EXCL makes an existing name fail, a symbolic link included, so nothing is overwritten.
  // Reserving before the exchange finds an unwritable destination while the token is still unused.
  int fd = ::open(outPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(Error::New("cannot reserve output file: it must not exist and its parent directory must already be writable"));
  }
  ReservedOutput out(fd, *outPath);
  if (!out.inspect()) return Fail(Error::New("cannot inspect reserved output file"));
  // The mode given to open is narrowed by the umask; this sets exactly 0600 before any password is
  // written.
  if (::fchmod(out.fd(), 0600) != 0) return Fail(Error::New("cannot set private permissions on output file"));

  auto response = control::Enroll(ctx, address->toString(), *tls, o.Account, o.Name, kEnrollmentClientVersion,
                                  *token, false, std::move(host));
  // A failed exchange does not show whether the server took the token, so the warning is added to
  // every error from it.
  if (!response) return Fail(Error::New(response.error().message() + kTokenMayBeSpent));
  const control::Device& device = response->device;

  Config config = DefaultConfig();
  config.DeviceID = device.id;
  config.AccountID = device.account_id;
  config.ServerHost = o.Host;
  config.ServerPort = o.Port;
  config.Username = response->credentials.username;
  config.Password = response->credentials.password;
  config.LocalIP = device.fixed_ip;
  config.CACertFile = caPath;
  config.VerifyCert = true;
  config.SetDefaultRoute = false;
  config.AutoConnect = false;
  // For any other role the request for route sync is dropped without an error, and the
  // configuration keeps its default.
  if (o.RouteSync && device.role == "client") {
    config.RouteSync = RouteSyncConfig{true, o.ControlURL, ""};
  }
  std::string text;
  // An exception leaving here would lose the warning that the token may be spent.
  try {
    text = encodeJsonIndent(configToJson(config));
  } catch (...) {
    return Fail(spent("cannot encode client configuration"));
  }
  if (text.empty() || text.back() != '\n') text += '\n';
  // A write may take only part of the text, so each round continues at done. An interrupted call
  // is repeated; a result of 0 counts as failure, or the loop might never end.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(out.fd(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(spent("cannot write client configuration"));
    done += static_cast<size_t>(n);
  }
  // Success is reported only after the data is synced, because the credentials may not be
  // obtainable again with the same token.
  if (::fsync(out.fd()) != 0) return Fail(spent("cannot sync client configuration"));
  if (out.close()) return Fail(spent("cannot close client configuration"));
  // Another file may have been moved onto the path during the exchange; returning the path would
  // then point the caller to a file without these credentials.
  if (!sameFile(*outPath, out.info())) {
    out.keep();  // the path names another file now; it is not ours to remove
    return Fail(spent("reserved output path changed"));
  }
  out.keep();
  return enrollmentResult{device.id, device.fixed_ip, *outPath, device.role};
}

}  // namespace tessaro
