// The configuration record as JSON: the saved-document encoder and the
// decoder that lays a document over a record the way Go's encoding/json
// does (keys matched without regard to ASCII letter case, unknown keys
// ignored, null leaves a value alone, a wrong type is an error, list
// elements decoded into the elements already there).
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/config.h"

namespace tessaro {

namespace {

// Only the encoder reads these: a kOmitEmpty field is left out of the written object when isEmpty
// holds for it. The decoder takes the flag argument without a name and accepts every listed key,
// marked or not.
enum FieldFlags : unsigned { kPlain = 0, kOmitEmpty = 1 };

// Lets the if constexpr chains below tell a list from a record at compile time; the specialization
// matches std::vector with the default allocator.
template <typename T> struct IsVector : std::false_type {};
template <typename E> struct IsVector<std::vector<E>> : std::true_type {};

// One description of each section's members, shared by both directions.
// `S` is the record type, const for encoding.
template <typename S, typename F>
  requires std::same_as<std::remove_const_t<S>, dnspolicy::UpstreamConfig>
void visitFields(S& u, F&& f) {
  // In each visitFields the order of the calls is the order of the keys in a saved file, since
  // Json keeps insertion order. The text is both the key written and the key looked for, so
  // renaming one makes the old key in existing files an unknown one, which is skipped.
  f("server_name", u.ServerName, kOmitEmpty);
  f("bootstrap_address", u.BootstrapAddress, kOmitEmpty);
  f("addr", u.Addr, kPlain);
  f("proto", u.Proto, kPlain);
  f("weight", u.Weight, kPlain);
  f("bind_addr", u.BindAddr, kPlain);
}

template <typename S, typename F>
  requires std::same_as<std::remove_const_t<S>, dnspolicy::PolicyConfig>
void visitFields(S& p, F&& f) {
  f("suffix", p.Suffix, kPlain);
  f("full", p.Full, kPlain);
  f("regexp", p.Regexp, kPlain);
  f("keyword", p.Keyword, kPlain);
  f("group", p.Group, kPlain);
}

template <typename S, typename F>
  requires std::same_as<std::remove_const_t<S>, DnsProxyConfig>
void visitFields(S& d, F&& f) {
  f("enabled", d.Enabled, kPlain);
  f("listen", d.Listen, kPlain);
  f("cache_size", d.CacheSize, kPlain);
  f("timeout_ms", d.TimeoutMs, kPlain);
  f("local_country", d.LocalCountry, kPlain);
  f("default_group", d.DefaultGroup, kPlain);
  f("enable_log", d.EnableLog, kPlain);
  f("stats_interval", d.StatsInterval, kPlain);
  f("poison_ips", d.PoisonIPs, kPlain);
  f("local_upstreams", d.LocalUpstreams, kPlain);
  f("remote_upstreams", d.RemoteUpstreams, kPlain);
  // These two are members of their own here, not other names for the pair above. The mirroring
  // between the pairs is done by rebuildDnsProxy in the document reader, and only for sectioned
  // documents.
  f("cn_upstreams", d.CnUpstreams, kPlain);
  f("global_upstreams", d.GlobalUpstreams, kPlain);
  f("policies", d.Policies, kPlain);
  f("policies_url", d.PoliciesURL, kPlain);
}

template <typename S, typename F>
  requires std::same_as<std::remove_const_t<S>, RouteSyncConfig>
void visitFields(S& r, F&& f) {
  f("enabled", r.enabled, kPlain);
  f("control_url", r.control_url, kOmitEmpty);
  f("state_file", r.state_file, kOmitEmpty);
}

template <typename S, typename F>
  requires std::same_as<std::remove_const_t<S>, GatewayServiceGrant>
void visitFields(S& g, F&& f) {
  f("address", g.address, kPlain);
  f("protocol", g.protocol, kPlain);
  f("port", g.port, kPlain);
}

template <typename S, typename F>
  requires std::same_as<std::remove_const_t<S>, GatewayPairingConfig>
void visitFields(S& p, F&& f) {
  f("port", p.port, kPlain);
  f("visitor_public_keys", p.visitor_public_keys, kOmitEmpty);
}

template <typename S, typename F>
  requires std::same_as<std::remove_const_t<S>, GatewayConfig>
void visitFields(S& g, F&& f) {
  f("enabled", g.enabled, kPlain);
  f("id", g.id, kPlain);
  f("mode", g.mode, kPlain);
  f("lan_interface", g.lan_interface, kPlain);
  f("published_cidrs", g.published_cidrs, kPlain);
  f("allowed_sources", g.allowed_sources, kPlain);
  f("service_grants", g.service_grants, kOmitEmpty);
  f("pairing", g.pairing, kOmitEmpty);
  f("state_file", g.state_file, kPlain);
  f("manage_forwarding", g.manage_forwarding, kPlain);
  f("control_url", g.control_url, kOmitEmpty);
  f("health_probes", g.health_probes, kOmitEmpty);
}

template <typename S, typename F>
  requires std::same_as<std::remove_const_t<S>, LANPairForward>
void visitFields(S& l, F&& f) {
  f("protocol", l.protocol, kPlain);
  f("local_port", l.local_port, kPlain);
  f("target", l.target, kPlain);
}

template <typename S, typename F>
  requires std::same_as<std::remove_const_t<S>, LANPairVisitorConfig>
void visitFields(S& v, F&& f) {
  f("enabled", v.enabled, kPlain);
  f("gateway_endpoint", v.gateway_endpoint, kPlain);
  f("gateway_public_key", v.gateway_public_key, kPlain);
  f("forwards", v.forwards, kPlain);
}

template <typename S, typename F>
  requires std::same_as<std::remove_const_t<S>, Config>
void visitFields(S& c, F&& f) {
  f("device_id", c.DeviceID, kOmitEmpty);
  f("account_id", c.AccountID, kOmitEmpty);
  // A nested record under kPlain is written even when it is switched off, so a saved file shows
  // the whole section.
  f("route_sync", c.RouteSync, kPlain);
  f("gateway", c.Gateway, kPlain);
  // Left out only when the optional holds nothing. A visitor that is present with enabled false is
  // still written, so its endpoint and forwards survive a save.
  f("lan_pair_visitor", c.LANPairVisitor, kOmitEmpty);
  f("server_host", c.ServerHost, kPlain);
  f("server_port", c.ServerPort, kPlain);
  f("username", c.Username, kPlain);
  f("password", c.Password, kPlain);
  f("log_file", c.LogFile, kPlain);
  f("log_level", c.LogLevel, kPlain);
  f("language", c.Language, kPlain);
  f("auto_connect", c.AutoConnect, kPlain);
  f("keep_alive", c.KeepAlive, kPlain);
  f("timeout", c.Timeout, kPlain);
  f("retry_count", c.RetryCount, kPlain);
  f("cert_file", c.CertFile, kPlain);
  f("key_file", c.KeyFile, kPlain);
  f("ca_cert_file", c.CACertFile, kPlain);
  f("verify_cert", c.VerifyCert, kPlain);
  f("tun_interface", c.TunInterface, kPlain);
  f("local_ip", c.LocalIP, kPlain);
  f("remote_ip", c.RemoteIP, kPlain);
  f("dns", c.DNS, kPlain);
  f("override_server_dns", c.OverrideServerDNS, kPlain);
  f("set_default_route", c.SetDefaultRoute, kPlain);
  f("route_metric", c.RouteMetric, kPlain);
  f("mtu", c.MTU, kPlain);
  f("backup_dns", c.BackupDNS, kPlain);
  f("restore_on_exit", c.RestoreOnExit, kPlain);
  f("manage_ipv6", c.ManageIPv6, kPlain);
  f("physical_interface", c.PhysicalInterface, kOmitEmpty);
  f("userspace_routing", c.UserspaceRouting, kPlain);
  f("protect_local_network", c.ProtectLocalNetwork, kPlain);
  f("protect_management_ssh", c.ProtectManagementSSH, kPlain);
  f("local_networks", c.LocalNetworks, kPlain);
  f("auto_detect_local", c.AutoDetectLocal, kPlain);
  f("auto_install_tap", c.AutoInstallTAP, kPlain);
  f("tap_driver_url", c.TAPDriverURL, kPlain);
  f("tap_driver_path", c.TAPDriverPath, kPlain);
  f("exclude_routes", c.ExcludeRoutes, kPlain);
  f("exclude_routes_url", c.ExcludeRoutesURL, kPlain);
  f("worker_threads", c.WorkerThreads, kPlain);
  f("stats_interval", c.StatsInterval, kPlain);
  f("enable_zero_copy", c.EnableZeroCopy, kPlain);
  f("max_reconnect_tries", c.MaxReconnectTries, kPlain);
  f("reconnect_delay", c.ReconnectDelay, kPlain);
  f("enable_route_monitor", c.EnableRouteMonitor, kPlain);
  f("route_monitor_interval", c.RouteMonitorInterval, kPlain);
  f("route_recovery_cooldown", c.RouteRecoveryCooldown, kPlain);
  f("max_route_recovery_fail", c.MaxRouteRecoveryFail, kPlain);
  f("verify_after_recovery", c.VerifyAfterRecovery, kPlain);
  f("daemon", c.Daemon, kPlain);
  f("dns_proxy", c.DnsProxyConfig, kPlain);
}

// ---- encoding ----

template <typename T> bool isEmpty(const T& v) {
  // An optional counts as empty only when it holds no value, whatever a held value looks like. A
  // plain record ends in the last branch and is never empty, so kOmitEmpty on such a field would
  // have no effect.
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_integral_v<T>) return v == 0;
  else if constexpr (requires { v.has_value(); }) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

// Declared ahead because encodeValue and encode call each other: a member of a record can be a
// record, or a list of them.
template <typename T> Json encode(const T& v);

// The branch is picked by the C++ type at compile time. A std::vector of LANPairForward becomes an
// array, each element goes through the last branch to encode, and encode visits its three fields.
// A new member type that fits no branch needs its own visitFields, or the build fails.
template <typename T> Json encodeValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_integral_v<T>) {
    return Json(v);
  } else if constexpr (requires { v.has_value(); }) {
    // An absent optional becomes null only where its field is kPlain; under kOmitEmpty, encode
    // skips it before coming here.
    return v ? encodeValue(*v) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    Json out = Json::object();
    for (const auto& [k, val] : v) out[k] = val;  // std::map: sorted keys, as Go writes maps
    return out;
  } else if constexpr (IsVector<T>::value) {
    Json out = Json::array();  // an empty list is written [] rather than null
    for (const auto& e : v) out.push_back(encodeValue(e));
    return out;
  } else {
    return encode(v);
  }
}

// Builds the object by visiting the record's fields in order. With two empty strings, one
// kOmitEmpty and one kPlain, the first key is missing from the result and the second is written as
// "".
template <typename T> Json encode(const T& record) {
  Json out = Json::object();
  visitFields(record, [&out](const char* key, const auto& member, unsigned flags) {
    if ((flags & kOmitEmpty) && isEmpty(member)) return;
    out[key] = encodeValue(member);
  });
  return out;
}

// ---- decoding ----

// What a document holds where a field wanted something else, in the words
// of the error a user reads.
std::string foundKind(const Json& v) {
  // Signed and unsigned numbers are read apart so that a value above the int64_t maximum is
  // printed as written instead of wrapping to a negative one. Each Decoder branch settles null
  // before it calls mismatch, so the default is a fallback.
  switch (v.type()) {
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "true or false";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_integer: return "the number " + std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned: return "the number " + std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: return "the number " + v.dump();
    default: return "null";
  }
}

// What a field of type T holds.
template <typename T> std::string wantedKind() {
  // bool has to be tested before the integral branch, because it is an integral type too and would
  // be described as a whole number.
  if constexpr (std::is_same_v<T, bool>) return "true or false";
  else if constexpr (std::is_same_v<T, std::string>) return "a string";
  else if constexpr (std::is_integral_v<T>) return "a whole number";
  else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) return "an object of strings";
  else if constexpr (IsVector<T>::value) {
    // A list whose elements are not strings is described as a list of objects; a list of numbers
    // would need a branch of its own here.
    if constexpr (std::is_same_v<typename T::value_type, std::string>) return "a list of strings";
    else return "a list of objects";
  } else return "an object";
}

// Folds A to Z only, so the length never changes and unequal sizes can be turned away at once.
// "MTU" equals "mtu", while bytes outside ASCII must be identical.
bool foldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Walks the document and the record together: value picks a rule by the C++ type of the target,
// and record matches keys to fields and calls value for each. The path grows by one key per
// record, as in "gateway.pairing.port". List elements pass their list's path on, so an error
// inside an element names the field but not the index.
class Decoder {
 public:
  // The first error found, or empty on success. Once it is set, value does nothing more, so later
  // mistakes in the document are not reported.
  Error err;

  template <typename T> void value(const Json& j, T& out, const std::string& path) {
    if (err) return;
    if constexpr (std::is_same_v<T, bool>) {
      if (j.is_null()) return;
      if (!j.is_boolean()) return mismatch(j, path, wantedKind<T>());
      out = j.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (j.is_null()) return;
      if (!j.is_string()) return mismatch(j, path, wantedKind<T>());
      out = j.get<std::string>();
    } else if constexpr (std::is_integral_v<T>) {
      integer(j, out, path);
    } else if constexpr (requires { out.has_value(); out.emplace(); }) {
      // For optionals, maps and lists null does change the target: it empties it, as Go sets a
      // pointer, map or slice to nil. For booleans, strings, numbers and plain records null keeps
      // the value already there.
      if (j.is_null()) {
        out.reset();
        return;
      }
      // A record already present is decoded over, so members the document omits stay as they were;
      // a missing one is first created with the defaults of its type.
      if (!out) out.emplace();
      value(j, *out, path);
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
      if (j.is_null()) {
        out.clear();
        return;
      }
      if (!j.is_object()) return mismatch(j, path, wantedKind<T>());
      // Entries are merged into the map: a key the document does not name stays, and a new key
      // with a null value ends up as an empty string.
      for (const auto& [k, v] : j.items()) value(v, out[k], path);
    } else if constexpr (IsVector<T>::value) {
      if (j.is_null()) {
        out.clear();
        return;
      }
      if (!j.is_array()) return mismatch(j, path, wantedKind<T>());
      // Elements already present are decoded into, as Go does, so a member
      // an element omits keeps the value it had.
      const size_t n = j.size();
      // With three elements present and one in the document, the last two are dropped and the
      // document's element is laid over the first. With one present and three in the document, two
      // default elements are added before decoding.
      if (out.size() > n) out.resize(n);
      while (out.size() < n) out.emplace_back();
      for (size_t i = 0; i < n && !err; ++i) value(j[i], out[i], path);
    } else {
      record(j, out, path);
    }
  }

  template <typename T> void record(const Json& j, T& out, const std::string& path) {
    if (j.is_null()) return;
    if (!j.is_object()) return mismatch(j, path, wantedKind<T>());
    // Keys are taken in document order and each match overwrites the field. Where "MTU" and then
    // "mtu" both occur, both match the same field and the later one stays.
    for (const auto& [key, member] : j.items()) {
      bool matched = false;
      // An exact match wins over a case-insensitive one.
      auto tryField = [&](bool exact) {
        visitFields(out, [&](const char* name, auto& field, unsigned) {
          if (matched || err) return;
          if (exact ? key == name : foldEqual(key, name)) {
            // Set before the value is decoded, so the remaining fields of this visit are passed
            // over. visitFields cannot be stopped early and still calls the lambda for each of
            // them.
            matched = true;
            value(member, field, path.empty() ? std::string(name) : path + "." + name);
          }
        });
      };
      // The second pass runs only when no name matched exactly. A key that fails both passes
      // leaves matched false and is skipped without an error.
      tryField(true);
      if (!matched) tryField(false);
      if (err) return;
    }
  }

 private:
  template <typename T> void integer(const Json& j, T& out, const std::string& path) {
    if (j.is_null()) return;
    // A number held as a float is refused even when it is whole, so 5.0 is an error where 5 is
    // accepted.
    if (!j.is_number() || j.is_number_float()) return mismatch(j, path, wantedKind<T>());
    const std::string inRange = "a whole number from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
                                std::to_string(std::numeric_limits<T>::max());
    // Unsigned values are handled first because those above the int64_t maximum would wrap if read
    // as signed. For a 16-bit unsigned T, 70000 exceeds 65535 and is refused here rather than cut
    // down by the cast.
    if (j.is_number_unsigned()) {
      uint64_t v = j.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return mismatch(j, path, inRange);
      out = static_cast<T>(v);
      return;
    }
    int64_t v = j.get<int64_t>();
    // For an unsigned T the minimum is 0, so every negative value stops at the first test. The v >
    // 0 condition keeps a valid negative out of the unsigned comparison, where -1 would turn into
    // the largest uint64_t and look too big.
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return mismatch(j, path, inRange);
    }
    out = static_cast<T>(v);
  }

  // Names the field by its path of keys and says what it wants.
  void mismatch(const Json& j, const std::string& path, const std::string& wanted) {
    if (err) return;
    // The path is empty only for the document itself, since each field adds its name before its
    // value is decoded.
    if (path.empty()) {
      err = Error::New("the configuration must be an object, not " + foundKind(j));
    } else {
      err = Error::New("configuration field \"" + path + "\" must be " + wanted + ", not " + foundKind(j));
    }
  }
};

}  // namespace

Json configToJson(const Config& config) { return encode(config); }

// Fields decoded before an error keep their new values, so after a failure the record is a mixture
// and must be discarded, as the loaders do by returning only the error.
Error decodeConfigJson(const Json& document, Config& config) {
  Decoder d;
  d.record(document, config, "");
  return d.err;
}

}  // namespace tessaro
