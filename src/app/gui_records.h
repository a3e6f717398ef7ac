// The records that cross between the controller and the page, with their
// JSON forms. Every key of a record is always present in what the page
// receives; what the page sends is read strictly (unknown members and
// members of the wrong type are refused with a clear error).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/gui_profile.h"
#include "base/i18n.h"
#include "runtime/error.h"
#include "runtime/json.h"

namespace tessaro {

// The program version the window shows.
inline constexpr const char* kGUIVersion = "1.2.27";
// The operating-system word of this build (the client is designed for macOS).
inline constexpr const char* kGUIPlatform = "darwin";

// An error's text in each language of the window: the parts that came from
// the message catalogue rendered again in it (errorTextIn), so that the
// details follow the window's language as the headline of the error's class
// does. It belongs to one text, `Source` (the error's own text as the state
// holds it); when that text has since been replaced or cleared, both
// languages read as the state's text.
struct GUIErrorText {
  std::string Source;
  std::string English;
  std::string Chinese;
  static GUIErrorText of(const Error& err);
  // {"en": ..., "zh-CN": ...} for `shown`, the text the state holds now.
  Json toJson(const std::string& shown) const;
  bool operator==(const GUIErrorText&) const = default;
};

// Where a reconnect stands, while the status is "reconnecting" (the
// session's own reconnect, or the controller's after a wake); empty
// otherwise. The codes are those of guiErrorCode and of the reason kinds.
struct GUIReconnectState {
  int64_t Attempt = 0;
  int64_t Limit = 0;
  // "waiting", "network", "connecting", "verifying", "sleep" (the tunnel is
  // being closed for a sleep), "asleep" (it is closed, and reopens after the
  // wake), "sleep_no_reconnect" and "asleep_no_reconnect" (the same, for a
  // profile that does not reconnect by itself: the wake leaves it down) or ""
  std::string Step;
  std::string NextAttemptAt;  // RFC 3339 in UTC while waiting, else empty
  std::string Reason;         // why it reconnects, in the session's words
  // "server_silent", "network_changed", "link_lost", "system_resume",
  // "system_sleep" (no wake yet: the computer is going to sleep) or ""
  std::string ReasonCode;
  std::string LastError;      // why the last attempt failed (technical text)
  std::string LastErrorCode;  // its class
  GUIErrorText LastErrorDetails;  // LastError in each language
  bool operator==(const GUIReconnectState&) const = default;
  Json toJson() const;
};

// The name a wake check or a lookup could not resolve and whom it asked,
// for the card of that failure (classes "wake_dns" and "name_lookup");
// empty otherwise.
struct GUINameCheck {
  std::string Name;
  std::vector<std::string> NameServers;  // as asked: "ip:port", "[v6]:port"
  std::string Via;                       // "vpn", "dns_proxy" or "system"
  bool empty() const { return Name.empty(); }
  bool operator==(const GUINameCheck&) const = default;
  Json toJson() const;
};

struct GUIState {
  std::string Status = "disconnected";
  std::string Server;
  std::string AssignedIP;
  std::string ConnectedAt;
  uint64_t BytesIn = 0;
  uint64_t BytesOut = 0;
  std::string Message;
  std::string Error;
  std::string ErrorCode;  // the class of Error (guiErrorCode); empty without one
  GUIErrorText ErrorDetails;  // Error in each language (setError)
  bool CleanupRequired = false;
  GUIReconnectState Reconnect;
  // What the start-up recovery gave back of an earlier run's leftovers
  // ("dns", "ipv6", "routes"); shown on the card until the next change of
  // the whole state: the idle card after a repair at the window's start,
  // the attempt's cards after one inside a Connect.
  std::vector<std::string> Restored;
  // What it could not give back because the record of it was unreadable
  // (kept aside, named in the activity log); shown beside Restored.
  std::vector<std::string> Unrestored;
  // Sent as "nameCheck" only when set.
  GUINameCheck NameCheck;

  // Error and ErrorDetails from `err`.
  void setError(const tessaro::Error& err);
  bool operator==(const GUIState&) const = default;
  Json toJson() const;
};

struct GUILogEntry {
  uint64_t Sequence = 0;
  std::string Timestamp;
  std::string Level;
  std::string Message;
  // Message in each language of the window, when the catalogue wrote its
  // words (sent as "texts": {"en", "zh-CN"}); empty for a line that reads
  // the same in both.
  BilingualText Texts;

  bool operator==(const GUILogEntry&) const = default;
  Json toJson() const;
};

struct GUIRuntimeInfo {
  std::string Platform;
  std::string Version;
  // The most direct routes a profile may hold (kMaxDirectRoutes): the page
  // refuses a longer list before it sends it.
  uint64_t DirectRouteLimit = 0;
  Json toJson() const;
};

struct GUIConnectRequest {
  GUIProfile Profile;
  std::string Password;
  bool RememberPassword = false;
  static Result<GUIConnectRequest> fromJson(const Json& value);
};

struct GUIRepairResult {
  bool Success = false;
  bool DryRun = false;
  std::string Message;
  std::vector<std::string> Actions;
  // Message and Actions in each language of the window, when the catalogue
  // wrote them (sent as "texts": {"en": {"message", "actions"}, "zh-CN":
  // {...}}); ActionTexts is then one text per action.
  BilingualText MessageTexts;
  std::vector<BilingualText> ActionTexts;
  Json toJson() const;
};

struct GUIEnrollmentRequest {
  std::string ControlURL;
  std::string Account;
  std::string Name;
  std::string Token;
  std::string Host;
  int Port = 0;
  std::string CACert;
  bool RouteSync = false;
  std::string toString() const { return "[enrollment request]"; }
  static Result<GUIEnrollmentRequest> fromJson(const Json& value);
};

// What a log export wrote: the path, and how many bytes of the oldest part
// of the log it left out (0 when the file holds all of it), so that the
// window can say so beside the path.
struct GUILogExport {
  std::string Path;
  uint64_t OmittedBytes = 0;
  Json toJson() const;
};

struct GUIEnrollmentResult {
  GUIProfile Profile;
  std::string DeviceID;
  std::string FixedIP;
  std::string Role;
  Json toJson() const;
};

struct GUIWindowActivityState {
  bool Visible = true;
  uint64_t Revision = 0;
  uint64_t Request = 0;
  std::string NativeStatus = "visible";
  bool operator==(const GUIWindowActivityState&) const = default;
  Json toJson() const;
};

struct GUIFrontendActivity {
  bool Active = false;
  uint64_t StateReads = 0;
  uint64_t LogRenders = 0;
  static Result<GUIFrontendActivity> fromJson(const Json& value);
};

// The route-report result of the gateway's control API, passed through as
// the control API answered it (its keys are snake_case).
using GUIGatewayReportResult = Json;

}  // namespace tessaro
