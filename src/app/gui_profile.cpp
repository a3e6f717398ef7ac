/*
 * Converts a connection profile between GUIProfile and its two JSON forms, and fills in defaults,
 * copies and checks profiles for the stores. Both readers end in readProfile, which refuses
 * unknown members; fromDiskGUIProfile drops those first, so a file with extra keys still loads
 * while the page's form does not. The file's form passes through normalizeGUIProfile on writing
 * and on reading, so the same trimming and defaults apply both ways. The base configuration is
 * copied by encoding and decoding it, and its password is lost on the way.
 */
#include "app/gui_profile.h"

#include <algorithm>
#include <set>

#include "base/config_text.h"
#include "base/i18n.h"
#include "base/route_plan_limit.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

using configtext::trimSpace;

// The filter fromDiskGUIProfile applies before the strict reader. It has to list the same keys as
// readProfile: one added only there would be dropped from every file without an error, and one
// added only here would make readProfile refuse the file.
const std::set<std::string, std::less<>>& profileKeys() {
  static const std::set<std::string, std::less<>> keys = {
      "physicalInterface", "managementURL",   "manageIPv6",        "caCertFile",   "excludeRoutes",
      "excludeRoutesURL",  "maxReconnectTries", "reconnectDelay",  "logLevel",     "baseConfig",
      "id",                "name",            "server",            "port",         "username",
      "rememberPassword",  "credentialAvailable", "verifyCertificate", "dnsServers", "setDefaultRoute",
      "mtu",               "routeMetric",     "autoReconnect",     "language"};
  return keys;
}

// An empty list gives [] and not null, because the array is made before the loop.
Json stringList(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// Reads the members shared by both forms; `value` holds only known keys.
Result<GUIProfile> readProfile(const Json& value, std::string_view what) {
  GUIProfile p;
  // These two are taken as raw JSON first, since their targets are optional: an absent or null
  // member must leave the field unset, which for manageIPv6 is different from false.
  Json manageIPv6;
  Json baseConfig;
  StrictObject obj(value, what);
  obj.optionalField("physicalInterface", p.PhysicalInterface);
  obj.optionalField("managementURL", p.ManagementURL);
  obj.optionalField("manageIPv6", manageIPv6);
  obj.optionalField("caCertFile", p.CACertFile);
  obj.optionalField("excludeRoutes", p.ExcludeRoutes);
  obj.optionalField("excludeRoutesURL", p.ExcludeRoutesURL);
  obj.optionalField("maxReconnectTries", p.MaxReconnectTries);
  obj.optionalField("reconnectDelay", p.ReconnectDelay);
  obj.optionalField("logLevel", p.LogLevel);
  obj.optionalField("baseConfig", baseConfig);
  obj.optionalField("id", p.ID);
  obj.optionalField("name", p.Name);
  obj.optionalField("server", p.Server);
  obj.optionalField("port", p.Port);
  obj.optionalField("username", p.Username);
  obj.optionalField("rememberPassword", p.RememberPassword);
  obj.optionalField("credentialAvailable", p.CredentialAvailable);
  obj.optionalField("verifyCertificate", p.VerifyCertificate);
  obj.optionalField("dnsServers", p.DNSServers);
  obj.optionalField("setDefaultRoute", p.SetDefaultRoute);
  obj.optionalField("mtu", p.MTU);
  obj.optionalField("routeMetric", p.RouteMetric);
  obj.optionalField("autoReconnect", p.AutoReconnect);
  obj.optionalField("language", p.Language);
  // The reads above return nothing to check; their outcome is collected here, so p must not be
  // used before this call succeeds.
  if (auto err = obj.finish()) return Fail(err);
  if (!manageIPv6.is_null()) {
    if (!manageIPv6.is_boolean())
      return Fail(Error::New("json: cannot unmarshal " + std::string(manageIPv6.type_name()) +
                             " into field manageIPv6 of type bool"));
    p.ManageIPv6 = manageIPv6.get<bool>();
  }
  if (!baseConfig.is_null()) {
    if (!baseConfig.is_object())
      return Fail(Error::New("json: cannot unmarshal " + std::string(baseConfig.type_name()) +
                             " into field baseConfig of type object"));
    // Decoding through GUIBaseConfig empties a password that came inside baseConfig, in the page's
    // form as in the file's.
    auto base = GUIBaseConfig::fromJson(baseConfig);
    if (!base) return Fail(base.error());
    p.BaseConfig = std::move(*base);
  }
  return p;
}

}  // namespace

Json GUIBaseConfig::toJson() const {
  Json doc = configToJson(config);
  std::vector<std::pair<std::string, Json>> members;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // Only the top-level member of this name is left out.
    if (it.key() == "password") continue;
    members.emplace_back(it.key(), it.value());
  }
  // Sorted before insertion, so that equal configurations list their members in the same order
  // whatever order configToJson produced.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

Result<GUIBaseConfig> GUIBaseConfig::fromJson(const Json& value) {
  GUIBaseConfig out{DefaultConfig()};
  // Decoding starts from the defaults, so a member missing from `value` keeps its DefaultConfig()
  // value and not zero.
  if (auto err = decodeConfigJson(value, out.config)) return Fail(err);
  out.config.Password.clear();
  return out;
}

// Writes the fields as they are, without normalising. Unlike toDiskGUIProfile it includes
// credentialAvailable; the other keys of the two forms are the same, so a new field belongs in
// both, in readProfile and in profileKeys.
Json GUIProfile::toJson() const {
  Json j = Json::object();
  j["physicalInterface"] = PhysicalInterface;
  if (!ManagementURL.empty()) j["managementURL"] = ManagementURL;
  // Tests whether a value is set, not the value: an explicit false is written, and only an unset
  // one is left out.
  if (ManageIPv6) j["manageIPv6"] = *ManageIPv6;
  if (!CACertFile.empty()) j["caCertFile"] = CACertFile;
  j["excludeRoutes"] = stringList(ExcludeRoutes);
  if (!ExcludeRoutesURL.empty()) j["excludeRoutesURL"] = ExcludeRoutesURL;
  j["maxReconnectTries"] = MaxReconnectTries;
  j["reconnectDelay"] = ReconnectDelay;
  j["logLevel"] = LogLevel;
  if (BaseConfig) j["baseConfig"] = BaseConfig->toJson();
  if (!ID.empty()) j["id"] = ID;
  if (!Name.empty()) j["name"] = Name;
  j["server"] = Server;
  j["port"] = Port;
  j["username"] = Username;
  j["rememberPassword"] = RememberPassword;
  j["credentialAvailable"] = CredentialAvailable;
  j["verifyCertificate"] = VerifyCertificate;
  j["dnsServers"] = stringList(DNSServers);
  j["setDefaultRoute"] = SetDefaultRoute;
  j["mtu"] = MTU;
  j["routeMetric"] = RouteMetric;
  j["autoReconnect"] = AutoReconnect;
  j["language"] = Language;
  return j;
}

Result<GUIProfile> GUIProfile::fromJson(const Json& value) { return readProfile(value, "GUIProfile"); }

// Connection values come from DefaultConfig(), so the two cannot drift apart; automatic
// reconnection and the language are set here. Fields not assigned keep the struct's initial
// values, such as an empty server and RememberPassword false.
GUIProfile DefaultGUIProfile() {
  const Config d = DefaultConfig();
  GUIProfile p;
  p.ID = "default";
  p.Name = "Default";
  p.Port = d.ServerPort;
  p.VerifyCertificate = d.VerifyCert;
  p.SetDefaultRoute = d.SetDefaultRoute;
  p.MTU = d.MTU;
  p.RouteMetric = d.RouteMetric;
  p.MaxReconnectTries = d.MaxReconnectTries;
  p.ReconnectDelay = d.ReconnectDelay;
  p.LogLevel = d.LogLevel;
  p.AutoReconnect = true;
  p.Language = "zh-CN";
  return p;
}

// Returns nullopt for an unset configuration and also when the encoded copy does not decode again.
// What configToJson does not write comes back as its default.
std::optional<GUIBaseConfig> cloneGUIBaseConfig(const std::optional<GUIBaseConfig>& config) {
  if (!config) return std::nullopt;
  auto copy = GUIBaseConfig::fromJson(config->toJson());
  if (!copy) return std::nullopt;
  copy->config.Password.clear();
  return std::move(*copy);
}

GUIProfile cloneGUIProfile(const GUIProfile& profile) {
  GUIProfile p = profile;
  // The plain copy above still carries the base configuration's password; this replaces it with a
  // copy that does not.
  p.BaseConfig = cloneGUIBaseConfig(profile.BaseConfig);
  return p;
}

// Trims the text fields and replaces empty or zero values with defaults. RouteMetric is left
// alone, because 0 may be meant there; fromDiskGUIProfile fills it only when the file has none.
GUIProfile normalizeGUIProfile(const GUIProfile& profile) {
  GUIProfile p = profile;
  p.PhysicalInterface = normalizePhysicalInterface(p.PhysicalInterface);
  const GUIProfile defaults = DefaultGUIProfile();
  p.ID = trimSpace(p.ID);
  if (p.ID.empty()) p.ID = defaults.ID;
  p.Name = trimSpace(p.Name);
  // Only the default profile is given a name. One with ID "work" and a blank name keeps the empty
  // name.
  if (p.Name.empty() && p.ID == "default") p.Name = defaults.Name;
  p.Server = trimSpace(p.Server);
  p.ManagementURL = trimSpace(p.ManagementURL);
  p.Username = trimSpace(p.Username);
  if (p.Port == 0) p.Port = defaults.Port;
  if (p.MTU == 0) p.MTU = defaults.MTU;
  if (trimSpace(p.Language).empty()) p.Language = defaults.Language;
  p.BaseConfig = cloneGUIBaseConfig(p.BaseConfig);
  if (p.LogLevel.empty()) p.LogLevel = defaults.LogLevel;
  // Zero tries are kept when automatic reconnection is off; with it on, 0 counts as not set and
  // becomes the default.
  if (p.MaxReconnectTries == 0 && p.AutoReconnect) p.MaxReconnectTries = defaults.MaxReconnectTries;
  if (p.ReconnectDelay == 0) p.ReconnectDelay = defaults.ReconnectDelay;
  for (auto& server : p.DNSServers) server = trimSpace(server);
  return p;
}

// The file store asks this on loading and on writing: one such profile brings the file and
// directory checks upon the whole profiles file.
bool isProtectedGUIProfile(const GUIProfile& profile) {
  if (!profile.BaseConfig) return false;
  const Config& c = profile.BaseConfig->config;
  return c.Gateway.mode == "nat_services" || c.Gateway.mode == "paired_services" || c.LANPairVisitor.has_value();
}

const Error ErrGUIProfileTooManyDirectRoutes = Error::Sentinel("GUI profile holds more direct routes than a connection can route");

Error guiProfileDirectRoutesRefusal(const GUIProfile& profile) {
  size_t routes = profile.ExcludeRoutes.size();
  // The longer list counts, not the sum: lists of 10 and 30 routes are judged as 30. Exactly
  // kMaxDirectRoutes is still accepted.
  if (profile.BaseConfig) routes = std::max(routes, profile.BaseConfig->config.ExcludeRoutes.size());
  if (routes <= kMaxDirectRoutes) return {};
  // The catalogue's words, so that the window can show them in its language.
  return Translator("en").errorf("gui.profile_direct_routes_too_many", {ErrGUIProfileTooManyDirectRoutes}, routes,
                                 kMaxDirectRoutes);
}

// Leaves out credentialAvailable, which is a state of the moment and is reset on reading.
// Normalising first also takes the password out of the base configuration before it is encoded.
Json toDiskGUIProfile(const GUIProfile& profile) {
  GUIProfile p = normalizeGUIProfile(profile);
  Json j = Json::object();
  j["physicalInterface"] = p.PhysicalInterface;
  if (!p.ManagementURL.empty()) j["managementURL"] = p.ManagementURL;
  if (p.ManageIPv6) j["manageIPv6"] = *p.ManageIPv6;
  if (!p.CACertFile.empty()) j["caCertFile"] = p.CACertFile;
  j["excludeRoutes"] = stringList(p.ExcludeRoutes);
  if (!p.ExcludeRoutesURL.empty()) j["excludeRoutesURL"] = p.ExcludeRoutesURL;
  j["maxReconnectTries"] = p.MaxReconnectTries;
  j["reconnectDelay"] = p.ReconnectDelay;
  j["logLevel"] = p.LogLevel;
  if (p.BaseConfig) j["baseConfig"] = p.BaseConfig->toJson();
  if (!p.ID.empty()) j["id"] = p.ID;
  if (!p.Name.empty()) j["name"] = p.Name;
  j["server"] = p.Server;
  j["port"] = p.Port;
  j["username"] = p.Username;
  j["rememberPassword"] = p.RememberPassword;
  j["verifyCertificate"] = p.VerifyCertificate;
  j["dnsServers"] = stringList(p.DNSServers);
  j["setDefaultRoute"] = p.SetDefaultRoute;
  j["mtu"] = p.MTU;
  j["routeMetric"] = p.RouteMetric;
  j["autoReconnect"] = p.AutoReconnect;
  j["language"] = p.Language;
  return j;
}

Result<GUIProfile> fromDiskGUIProfile(const Json& value) {
  if (!value.is_object()) return Fail(Error::New("json: cannot unmarshal " + std::string(value.type_name()) +
                                                 " into profile"));
  Json known = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Dropped before the strict read, so that even a value of the wrong type here cannot make the
    // file unreadable.
    if (it.key() == "credentialAvailable") continue;
    if (profileKeys().contains(it.key())) known[it.key()] = it.value();
  }
  auto p = readProfile(known, "profile");
  if (!p) return p;
  // Has to look at the JSON, since in the struct a missing metric and a written 0 are both 0. A
  // file with "routeMetric": 0 keeps 0; one without the key, or with null, gets the default.
  if (!known.contains("routeMetric") || known["routeMetric"].is_null()) p->RouteMetric = DefaultGUIProfile().RouteMetric;
  // A profile without an interface of its own takes the base configuration's; an empty string in
  // the file counts as its own and stays. This runs before normalising so that the inherited name
  // is normalised too.
  if ((!known.contains("physicalInterface") || known["physicalInterface"].is_null()) && p->BaseConfig)
    p->PhysicalInterface = p->BaseConfig->config.PhysicalInterface;
  p->CredentialAvailable = false;
  return normalizeGUIProfile(*p);
}

}  // namespace tessaro
