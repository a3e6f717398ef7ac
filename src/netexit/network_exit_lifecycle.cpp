/*
 * Prepares what is shown and saved about a run: one function overlays host conditions on an engine
 * snapshot, the others turn a diagnostics record into a size-limited JSON file.
 */
#include "netexit/network_exit_lifecycle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tessaro {

// Closing changes only the code, and only once the state is "off". Suspension changes the state:
// "in_use" with 2 sessions becomes "reconnecting" with 0 if the run is wanted. Other states pass
// unchanged.
exitsdk::Snapshot adjustExitSnapshot(exitsdk::Snapshot s, bool closing, bool suspended, bool wanted) {
  if (closing && s.State == "off") s.Code = "closed";
  if (suspended && wanted && (s.State == "off" || s.State == "ready" || s.State == "in_use")) {
    s.State = "reconnecting";
    s.Sessions = 0;
  }
  return s;
}

Json networkExitDiagnostics::toJson() const {
  Json j = Json::object();
  j["schemaVersion"] = Schema;
  j["HostVersion"] = HostVersion;
  j["SDKVersion"] = SDKVersion;
  j["GitCommit"] = GitCommit;
  j["BuildTime"] = BuildTime;
  j["Platform"] = Platform;
  j["Snapshot"] = Snapshot.toJson();
  j["Requested"] = Requested;
  j["ResumeOnLaunch"] = ResumeOnLaunch;
  j["CredentialCleanupRequired"] = CredentialCleanupRequired;
  // No events are written as null, not as an empty array.
  if (Events.empty()) {
    j["Events"] = nullptr;
  } else {
    Json events = Json::array();
    for (const auto& e : Events) events.push_back(e.toJson());
    j["Events"] = std::move(events);
  }
  return j;
}

Error writeNetworkExitDiagnostics(const std::string& path, const networkExitDiagnostics& diag) {
  std::string text = encodeJsonIndent(diag.toJson());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // Checked before the open truncates an existing file, and before the line feed, so the largest
  // file is 131,073 bytes.
  if (text.size() > 131072) return exitsdk::codes::InternalFailure;
  text.push_back('\n');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return exitsdk::codes::CredentialUnavailable;
  size_t off = 0;
  // A write may take only part of the text, so off marks where the next one resumes.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return exitsdk::codes::CredentialUnavailable;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return exitsdk::codes::CredentialUnavailable;
  return {};
}

}  // namespace tessaro
