/*
 * Keeps the route state in a JSON journal that is replaced whole and checked closely when read
 * back. Writing encodes the state into a temporary file beside the journal, syncs it and renames
 * it into place. Reading checks the file, decodes it, and then tests the identity fields and every
 * route entry. The metric is derived from the owner text by routeSyncMetric, and the reader
 * computes it again to detect a journal whose two values disagree.
 */
#include "control/route_sync_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/advanced_platform.h"
#include "base/gateway_config.h"
#include "base/process_state.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/limited_file.h"
#include "runtime/regular_file.h"

namespace tessaro {

namespace {

// Capital digits give -1, so an owner has exactly one accepted spelling.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two digits make one byte: "0a" becomes 10. On failure out may be partly filled and must not be
// used.
bool ownerBytes(std::string_view owner, uint8_t (&out)[16]) {
  if (owner.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    int hi = hexValue(owner[2 * i]);
    int lo = hexValue(owner[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

Error invalidIdentity() { return Error::New("invalid route journal identity or ownership fingerprint"); }

// Binds the journal to its place and owner: a copy under another path fails on state_file, and an
// edited metric fails against the one derived from the owner. Every failure gives the same error.
Error checkIdentity(const routeSyncState& s, const std::string& path) {
  uint8_t bytes[16];
  if (s.version != 1 || !ownerBytes(s.owner, bytes) || s.device_id.empty()) return invalidIdentity();
  if (s.platform != "darwin" && s.platform != "linux" && s.platform != "windows") return invalidIdentity();
  if (s.boot_id.empty() || s.boot_id.size() > 256) return invalidIdentity();
  if (!advancedInterfaceNameValid(s.tun) || s.if_index <= 0) return invalidIdentity();
  auto ip = IPv4Addr::parse(s.vpn_ip);
  if (!ip || ip->toString() != s.vpn_ip || !ip->isGlobalUnicast()) return invalidIdentity();
  if (s.state_file != path) return invalidIdentity();
  auto metric = routeSyncMetric(s.owner, s.platform);
  if (!metric || *metric != s.metric) return invalidIdentity();
  if (s.routes.size() > kMaxRouteSyncRoutes) return invalidIdentity();
  return {};
}

}  // namespace

Result<uint32_t> routeSyncMetric(std::string_view owner, std::string_view platform) {
  uint8_t b[16];
  if (!ownerBytes(owner, b)) return Fail(invalidIdentity());
  if (platform == "windows") {
    // Keeps 14 bits of the first two bytes, so the result lies between 32768 and 49151. An owner
    // starting with "ffff" gives 16383 and thus 49151.
    uint32_t low = (static_cast<uint32_t>(b[0]) << 8 | b[1]) & 0x3FFF;
    return 32768 + low;
  }
  uint32_t word = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                  static_cast<uint32_t>(b[2]) << 8 | b[3];
  // Clears the top two bits and sets the second highest, which keeps the value between 0x40000000
  // and 0x7FFFFFFF, never zero and within a signed 32-bit number. "ffffffff" gives 0x7FFFFFFF.
  return (word & 0x3FFFFFFFu) | 0x40000000u;
}

Result<std::vector<IPv4Prefix>> routeSyncPrefixes(const std::vector<std::string>& texts) {
  if (texts.size() > kMaxRouteSyncRoutes) return Fail(Error::New("route snapshot exceeds 256 routes"));
  return gatewayPrefixes(texts);
}

std::string encodeRouteSyncState(const routeSyncState& s) {
  Json routes = Json::object();
  for (const auto& [key, state] : s.routes) routes[key] = state;  // std::map: sorted by key
  Json doc = Json::object();
  doc["version"] = s.version;
  doc["owner"] = s.owner;
  doc["device_id"] = s.device_id;
  doc["platform"] = s.platform;
  doc["state_file"] = s.state_file;
  doc["boot_id"] = s.boot_id;
  doc["tun"] = s.tun;
  doc["if_index"] = s.if_index;
  doc["vpn_ip"] = s.vpn_ip;
  doc["metric"] = s.metric;
  doc["routes"] = routes;
  std::string text = encodeJsonIndent(doc);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

Error writeRouteSyncState(const std::string& path, const routeSyncState& state) {
  if (Error err = routeSyncStateDirectory(path)) return err;
  struct stat info{};
  // lstat looks at the name itself, so a symlink is refused instead of followed. A missing file is
  // fine, as the first write creates it.
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return Error::New("route journal cannot be a symlink or special file");
  } else if (errno != ENOENT) {
    return Error::FromErrno(errno, "lstat " + path);
  }
  const std::string dir = directoryOf(path);
  // The temporary file sits in the same directory because a rename is atomic only within one file
  // system.
  std::string temp = dir + "/.routes-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return Error::FromErrno(errno, "create temporary route journal");
  // Runs on every return, so no failed write leaves its temporary file behind.
  struct Cleanup {
    std::string path;
    int fd;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      ::unlink(path.c_str());  // gone already after a successful rename
    }
  } cleanup{temp, fd};
  if (::fchmod(fd, 0600) != 0) return Error::FromErrno(errno, "chmod temporary route journal");
  const std::string text = encodeRouteSyncState(state);
  // A write may take only part of the text, so the loop goes on from what was accepted and repeats
  // after an interrupting signal.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::FromErrno(errno ? errno : EIO, "write route journal");
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the journal's name on
  // an incomplete file.
  if (::fsync(fd) != 0) return Error::FromErrno(errno, "sync route journal");
  // Given up before the close, because the descriptor must not be closed a second time even if
  // this close reports an error.
  cleanup.fd = -1;
  if (::close(fd) != 0) return Error::FromErrno(errno, "close route journal");
  if (::rename(temp.c_str(), path.c_str()) != 0) return Error::FromErrno(errno, "rename route journal");
  // Makes the rename itself durable. If this fails, an error is returned although the new journal
  // is already in place.
  return advancedSyncDirectory(dir);
}

Result<routeSyncState> readRouteSyncState(const std::string& path) {
  auto opened = openRegularFile(path, O_RDONLY, FinalLink::kRefuse);
  if (!opened) return Fail(opened.error());
  UniqueFd fd(*opened);
  if (Error err = routeSyncSecureFile(fd, path)) return Fail(err);
  auto doc = readNamedJsonFile(fd.get(), path, JsonLimits{.maxBytes = kMaxRouteJournalBytes});
  if (!doc) {
    if (doc.error().errnum() != 0 || errorIs(doc.error(), ErrFileTooLarge))
      return Fail(Errorf("invalid route journal size: %w", doc.error()));
    if (errorIs(doc.error(), ErrJsonTrailingData)) return Fail(Errorf("trailing route journal data: %w", doc.error()));
    return Fail(doc.error());
  }
  routeSyncState s;
  // Fields are optional to the decoder, so a missing version stays 0 and is refused by
  // checkIdentity.
  s.version = 0;
  StrictObject obj(*doc, "route journal");
  obj.optionalField("version", s.version);
  obj.optionalField("owner", s.owner);
  obj.optionalField("device_id", s.device_id);
  obj.optionalField("platform", s.platform);
  obj.optionalField("state_file", s.state_file);
  obj.optionalField("boot_id", s.boot_id);
  obj.optionalField("tun", s.tun);
  obj.optionalField("if_index", s.if_index);
  obj.optionalField("vpn_ip", s.vpn_ip);
  obj.optionalField("metric", s.metric);
  obj.optionalField("routes", s.routes);
  // A decoding error names the file; the decoder's text follows.
  if (Error err = obj.finish()) return Fail(Errorf("%s: %w", path, err));
  // Tells a missing or null member from an empty object, which is a valid journal without routes.
  auto routes = doc->find("routes");
  if (routes == doc->end() || routes->is_null()) return Fail(invalidIdentity());
  if (Error err = checkIdentity(s, path)) return Fail(err);
  std::vector<std::string> keys;
  for (const auto& [key, state] : s.routes) {
    // Each key must parse as a prefix by itself, and its value must be one of the two known entry
    // states.
    if (!routeSyncPrefixes({key}) || (state != kRouteEntryPending && state != kRouteEntryCreated)) {
      return Fail(Error::New("invalid route journal entry"));
    }
    keys.push_back(key);
  }
  auto all = routeSyncPrefixes(keys);  // std::map keys are already in byte order
  if (!all) return Fail(all.error());
  return s;
}

}  // namespace tessaro
