// A saved connection profile as the window and the profile store see it,
// with its normalisation, deep copy, protected-profile rule and its two JSON
// forms (the page's and the file's). A password never enters a profile: the
// carried base configuration loses its password on every copy, encoding and
// decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "runtime/error.h"
#include "runtime/json.h"

namespace tessaro {

// A full core configuration carried with a profile (advanced settings).
struct GUIBaseConfig {
  Config config;

  // The configuration's document without "password", top-level keys in
  // ascending byte order.
  Json toJson() const;
  // A fresh DefaultConfig() decoded over with `value`; keys the record does
  // not define are ignored; the password is always emptied.
  static Result<GUIBaseConfig> fromJson(const Json& value);
};

struct GUIProfile {
  std::string PhysicalInterface;
  std::string ManagementURL;
  std::optional<bool> ManageIPv6;
  std::string CACertFile;
  std::vector<std::string> ExcludeRoutes;
  std::string ExcludeRoutesURL;
  int64_t MaxReconnectTries = 0;
  int64_t ReconnectDelay = 0;
  std::string LogLevel;
  std::optional<GUIBaseConfig> BaseConfig;
  std::string ID;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Username;
  bool RememberPassword = false;
  bool CredentialAvailable = false;
  bool VerifyCertificate = false;
  std::vector<std::string> DNSServers;
  bool SetDefaultRoute = false;
  int64_t MTU = 0;
  int64_t RouteMetric = 0;
  bool AutoReconnect = false;
  std::string Language;

  // The page's form (every key present except those omitted when empty).
  Json toJson() const;
  // The page's form read strictly: unknown members and wrong types are refused.
  static Result<GUIProfile> fromJson(const Json& value);
};

GUIProfile DefaultGUIProfile();
GUIProfile normalizeGUIProfile(const GUIProfile& profile);
GUIProfile cloneGUIProfile(const GUIProfile& profile);
std::optional<GUIBaseConfig> cloneGUIBaseConfig(const std::optional<GUIBaseConfig>& config);

// A base configuration whose gateway mode is "nat_services" or
// "paired_services" (enabled or not), or that has a LAN-pairing visitor
// section: its file and edits are held to stricter rules.
bool isProtectedGUIProfile(const GUIProfile& profile);

// What a store's Save refuses of a profile whose direct-route list (its own
// or its base configuration's) holds more routes than one connection can
// route, kMaxDirectRoutes ("gui.profile_direct_routes_too_many", wrapping
// ErrGUIProfileTooManyDirectRoutes); no error otherwise.
extern const Error ErrGUIProfileTooManyDirectRoutes;
Error guiProfileDirectRoutesRefusal(const GUIProfile& profile);

// The file's form of one profile, and back (unknown keys ignored on reading).
Json toDiskGUIProfile(const GUIProfile& profile);
Result<GUIProfile> fromDiskGUIProfile(const Json& value);

}  // namespace tessaro
