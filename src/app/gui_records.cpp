/*
 * Turns the controller's records into JSON for the page and reads the page's requests back into
 * records. An error travels as two parts: its plain text, and renderings tied to that text, which
 * are used only while the two still match. Incoming requests go through StrictObject, which
 * reports through finish(), so no field that was read counts before that call succeeds. A request
 * that fails comes back as an error, not as a partly filled record.
 */
#include "app/gui_records.h"

#include "base/i18n.h"

namespace tessaro {

// A null error gives three empty texts, and toJson then repeats whatever text it is shown. Source
// has to be the exact err.message(), because toJson compares it with the text the state holds.
GUIErrorText GUIErrorText::of(const Error& err) {
  if (!err) return {};
  return {err.message(), errorTextIn(err, "en"), errorTextIn(err, "zh")};
}

Json GUIErrorText::toJson(const std::string& shown) const {
  // An empty text never matches, so a cleared error reads as empty in both languages even if old
  // renderings are still stored. With Source "a" and shown "b", both languages get "b".
  const bool current = !shown.empty() && shown == Source;
  Json j = Json::object();
  j["en"] = current ? English : shown;
  j["zh-CN"] = current ? Chinese : shown;
  return j;
}

// Sets the text and its renderings together, which is what keeps them matching in toJson.
// ErrorCode is not touched; the caller sets it.
void GUIState::setError(const tessaro::Error& err) {
  Error = err.message();
  ErrorDetails = GUIErrorText::of(err);
}

Json GUIReconnectState::toJson() const {
  Json j = Json::object();
  j["attempt"] = Attempt;
  j["limit"] = Limit;
  j["step"] = Step;
  j["nextAttemptAt"] = NextAttemptAt;
  j["reason"] = Reason;
  j["reasonCode"] = ReasonCode;
  j["lastError"] = LastError;
  j["lastErrorCode"] = LastErrorCode;
  // When only LastError was set, Source is still empty and both languages carry the plain text.
  j["lastErrorDetails"] = LastErrorDetails.toJson(LastError);
  return j;
}

Json GUINameCheck::toJson() const {
  Json j = Json::object();
  j["name"] = Name;
  j["nameServers"] = NameServers;
  j["via"] = Via;
  return j;
}

Json GUIState::toJson() const {
  Json j = Json::object();
  j["status"] = Status;
  j["server"] = Server;
  j["assignedIP"] = AssignedIP;
  j["connectedAt"] = ConnectedAt;
  j["bytesIn"] = BytesIn;
  j["bytesOut"] = BytesOut;
  j["message"] = Message;
  j["error"] = Error;
  j["errorCode"] = ErrorCode;
  j["errorDetails"] = ErrorDetails.toJson(Error);
  j["cleanupRequired"] = CleanupRequired;
  j["reconnect"] = Reconnect.toJson();
  // These last three keys are left out when empty, so a reader has to take a missing key as
  // "none".
  if (!Restored.empty()) j["restored"] = Restored;
  if (!Unrestored.empty()) j["unrestored"] = Unrestored;
  // Emptiness is judged by Name alone: name servers without a name are not sent.
  if (!NameCheck.empty()) j["nameCheck"] = NameCheck.toJson();
  return j;
}

Json GUILogEntry::toJson() const {
  Json j = Json::object();
  j["sequence"] = Sequence;
  j["timestamp"] = Timestamp;
  j["level"] = Level;
  j["message"] = Message;
  if (!Texts.empty()) j["texts"] = Json{{"en", Texts.English}, {"zh-CN", Texts.Chinese}};
  return j;
}

Json GUIRuntimeInfo::toJson() const {
  Json j = Json::object();
  j["platform"] = Platform;
  j["version"] = Version;
  j["directRouteLimit"] = DirectRouteLimit;
  return j;
}

Result<GUIConnectRequest> GUIConnectRequest::fromJson(const Json& value) {
  GUIConnectRequest r;
  Json profile;
  // The profile is read from `profile` alone. Other members are not ours to
  // refuse (a page may send the profile's fields beside it as well); the
  // three members themselves are read strictly.
  Json known = value;
  if (value.is_object()) {
    known = Json::object();
    for (const char* key : {"profile", "password", "rememberPassword"}) {
      // A missing member is not copied as null, so obj.field still sees that it is absent:
      // {"password": "x", "theme": 1} becomes {"password": "x"}.
      if (auto it = value.find(key); it != value.end()) known[key] = *it;
    }
  }
  StrictObject obj(known, "GUIConnectRequest");
  obj.field("profile", profile);
  obj.optionalField("password", r.Password);
  obj.optionalField("rememberPassword", r.RememberPassword);
  // This check comes before the profile is parsed, because until then `profile` may still be null.
  if (auto err = obj.finish()) return Fail(err);
  auto p = GUIProfile::fromJson(profile);
  if (!p) return Fail(p.error());
  r.Profile = std::move(*p);
  return r;
}

Json GUIRepairResult::toJson() const {
  Json j = Json::object();
  j["success"] = Success;
  j["dryRun"] = DryRun;
  j["message"] = Message;
  // Starts as an array so that a repair without steps sends [] and not null.
  Json actions = Json::array();
  for (const auto& a : Actions) actions.push_back(a);
  j["actions"] = actions;
  // Both languages only when every step has its texts: the window would
  // otherwise show fewer steps than were taken.
  if (!MessageTexts.empty() && ActionTexts.size() == Actions.size()) {
    // With three actions but two ActionTexts this block is skipped, and only the plain message and
    // actions are sent.
    Json english = Json::array(), chinese = Json::array();
    for (const auto& a : ActionTexts) {
      english.push_back(a.English);
      chinese.push_back(a.Chinese);
    }
    j["texts"] = Json{{"en", Json{{"message", MessageTexts.English}, {"actions", english}}},
                      {"zh-CN", Json{{"message", MessageTexts.Chinese}, {"actions", chinese}}}};
  }
  return j;
}

// The value is not filtered first, as a connect request is, so an unknown member refuses the whole
// request. Port, caCert and routeSync keep their defaults (0, empty, false) when absent.
Result<GUIEnrollmentRequest> GUIEnrollmentRequest::fromJson(const Json& value) {
  GUIEnrollmentRequest r;
  StrictObject obj(value, "GUIEnrollmentRequest");
  obj.field("controlURL", r.ControlURL);
  obj.field("account", r.Account);
  obj.field("name", r.Name);
  obj.field("token", r.Token);
  obj.field("host", r.Host);
  obj.optionalField("port", r.Port);
  obj.optionalField("caCert", r.CACert);
  obj.optionalField("routeSync", r.RouteSync);
  if (auto err = obj.finish()) return Fail(err);
  return r;
}

Json GUILogExport::toJson() const {
  Json j = Json::object();
  j["path"] = Path;
  j["omittedBytes"] = OmittedBytes;
  return j;
}

Json GUIEnrollmentResult::toJson() const {
  Json j = Json::object();
  j["profile"] = Profile.toJson();
  j["deviceID"] = DeviceID;
  j["fixedIP"] = FixedIP;
  j["role"] = Role;
  return j;
}

Json GUIWindowActivityState::toJson() const {
  Json j = Json::object();
  j["visible"] = Visible;
  j["revision"] = Revision;
  j["request"] = Request;
  j["nativeStatus"] = NativeStatus;
  return j;
}

// Every member is optional: {} reads as inactive with both counters at zero.
Result<GUIFrontendActivity> GUIFrontendActivity::fromJson(const Json& value) {
  GUIFrontendActivity a;
  StrictObject obj(value, "GUIFrontendActivity");
  obj.optionalField("active", a.Active);
  obj.optionalField("stateReads", a.StateReads);
  obj.optionalField("logRenders", a.LogRenders);
  if (auto err = obj.finish()) return Fail(err);
  return a;
}

}  // namespace tessaro
