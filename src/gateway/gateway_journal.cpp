// The gateway journal file: written atomically and privately, read back only
// when it is a small private regular file whose contents pass every check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/advanced_platform.h"
#include "gateway/gateway_manager.h"
#include "gateway/gateway_windows.h"
#include "runtime/format.h"
#include "runtime/limited_file.h"
#include "runtime/regular_file.h"

namespace tessaro {

namespace {

constexpr size_t kMaxStateBytes = 1 << 20;

bool ownerValid(const std::string& owner) {
  if (owner.size() != 16) return false;
  for (char c : owner) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error mkdirAll(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Error::FromErrno(ENOTDIR, "mkdir " + dir);
    return {};
  }
  if (auto err = mkdirAll(dirOf(dir))) return err;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::FromErrno(errno, "mkdir " + dir);
  return {};
}

}  // namespace

std::string encodeGatewayState(const GatewayState& s) {
  Json j = Json::object();
  j["version"] = s.Version;
  j["owner"] = s.Owner;
  j["spec"] = gatewaySpecToJson(s.Spec);
  j["recorded_phase"] = s.Phase;
  j["forwarding_before"] = s.ForwardingBefore;
  j["forwarding_changed"] = s.ForwardingChanged;
  if (s.Windows) j["windows"] = windowsGatewayStateToJson(*s.Windows);
  Json routes = Json::object();
  for (const auto& [prefix, state] : s.Routes) routes[prefix] = state;
  j["routes"] = routes;
  return encodeJsonIndent(j);
}

namespace {

// The journal as large as it grows on this platform while its gateway runs:
// every allowed source recorded as a route, in the longest of the route
// states, the phase of a failed clean-up and forwarding changed.
GatewayState grownGatewayState(GatewayState s) {
  for (const auto& source : s.Spec.config.allowed_sources) s.Routes[source] = "borrowed";
  s.Phase = "cleanup_failed";
  s.ForwardingChanged = true;
  return s;
}

}  // namespace

Error writeGatewayState(const std::string& path, const GatewayState& state) {
  std::string doc = encodeGatewayState(state);
  // A journal its reader would refuse is never written. While the gateway
  // is still preparing (its first write comes before any change), the
  // journal must also have room for what later writes add, so settings
  // that would outgrow it are refused before the gateway starts.
  size_t largest = doc.size();
  if (state.Phase == "preparing") largest = std::max(largest, encodeGatewayState(grownGatewayState(state)).size());
  if (largest > kMaxStateBytes) {
    return Errorf(
        "gateway journal would grow to %d bytes, more than the %d its reader takes; shorten the gateway settings",
        largest, kMaxStateBytes);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Error::New("gateway state must be a regular file");
  } else if (errno != ENOENT) {
    return Error::FromErrno(errno, "lstat " + path);
  }
  const std::string dir = dirOf(path);
  if (auto err = mkdirAll(dir)) return err;
  std::string tmpl = dir + "/.gateway-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Error::FromErrno(errno, "create temporary gateway state");
  auto fail = [&](Error err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return err;
  };
  if (::fchmod(fd, 0600) != 0) return fail(Error::FromErrno(errno, "chmod " + tmpl));
  size_t off = 0;
  while (off < doc.size()) {
    ssize_t n = ::write(fd, doc.data() + off, doc.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::FromErrno(errno, "write " + tmpl));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(Error::FromErrno(errno, "sync " + tmpl));
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return Error::FromErrno(errno, "close " + tmpl);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    Error err = Error::FromErrno(errno, "rename " + tmpl);
    ::unlink(tmpl.c_str());
    return err;
  }
  return advancedSyncDirectory(dir);
}

Result<GatewayState> readGatewayState(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno(errno, "lstat " + path));
  // The reason follows, as whoever finds the journal refused must know
  // what stands in its place to clear it.
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("invalid gateway state file: %w", notRegularFileError(path, st.st_mode)));
  if (static_cast<uint64_t>(st.st_size) > kMaxStateBytes) {
    return Fail(Errorf("invalid gateway state file: %w",
                       fileTooLargeError(path, static_cast<uint64_t>(st.st_size), kMaxStateBytes)));
  }
  // Looked at again as it is opened: swapped for a FIFO meanwhile, it must
  // not block the reader.
  auto opened = openRegularFile(path, O_RDONLY, FinalLink::kRefuse);
  if (!opened) {
    if (errorIs(opened.error(), ErrNotRegularFile)) return Fail(Errorf("invalid gateway state file: %w", opened.error()));
    return Fail(opened.error());
  }
  UniqueFd fd(*opened);
  if (auto err = routeSyncSecureFile(fd, path)) return Fail(err);
  auto doc = readNamedJsonFile(fd.get(), path, JsonLimits{.maxBytes = kMaxStateBytes, .maxDepth = 32});
  if (!doc) {
    if (doc.error().errnum() != 0 || errorIs(doc.error(), ErrFileTooLarge))
      return Fail(Errorf("invalid gateway state file size: %w", doc.error()));
    return Fail(doc.error());
  }
  GatewayState s;
  s.Version = 0;
  Json spec, windows;
  StrictObject obj(*doc, "gatewayState");
  obj.optionalField("version", s.Version);
  obj.optionalField("owner", s.Owner);
  obj.optionalField("spec", spec);
  obj.optionalField("recorded_phase", s.Phase);
  obj.optionalField("forwarding_before", s.ForwardingBefore);
  obj.optionalField("forwarding_changed", s.ForwardingChanged);
  obj.optionalField("windows", windows);
  obj.optionalField("routes", s.Routes);
  // A document that is no journal names the file; the decoder's text follows.
  if (auto err = obj.finish()) return Fail(Errorf("%s: %w", path, err));
  if (!spec.is_null()) {
    if (auto err = decodeGatewaySpec(spec, s.Spec)) return Fail(err);
  }
  if (!windows.is_null()) {
    auto decoded = decodeWindowsGatewayState(windows);
    if (!decoded) return Fail(decoded.error());
    s.Windows = std::move(*decoded);
  }

  const bool onWindows = s.Spec.platform == "windows";
  if (!(s.Version == 1 || (s.Version == 2 && onWindows)) || !ownerValid(s.Owner)) {
    return Fail(Error::New("unknown gateway journal version or ownership"));
  }
  if (auto err = s.Spec.validate()) return Fail(err);
  if (s.ForwardingBefore != "0" && s.ForwardingBefore != "1") return Fail(Error::New("invalid saved forwarding value"));
  const GatewayConfig& cfg = s.Spec.config;
  if (cfg.mode == "paired_services" && (s.ForwardingChanged || s.ForwardingBefore != "0")) {
    return Fail(Error::New("paired gateway journal cannot own forwarding"));
  }
  if (onWindows && !s.Windows) return Fail(Error::New("invalid Windows gateway journal"));
  if (onWindows) {
    if (auto err = validateWindowsGatewayState(s)) return Fail(err);
  }
  if (s.ForwardingChanged && (!cfg.manage_forwarding || s.ForwardingBefore != "0")) {
    return Fail(Error::New("invalid forwarding ownership in gateway journal"));
  }
  for (const auto& [prefix, state] : s.Routes) {
    bool known = false;
    for (const auto& source : cfg.allowed_sources) known = known || source == prefix;
    if (!known || (state != "pending" && state != "created" && state != "borrowed")) {
      return Fail(Error::New("invalid gateway route journal"));
    }
  }
  return s;
}

}  // namespace tessaro
