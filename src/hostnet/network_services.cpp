// macOS network services: listing them, finding the primary one, mapping
// services to devices, reading and writing a service's DNS, IPv6 off and
// back, the global DNS override, the resolver cache and DHCP renewal.
#include <algorithm>
#include <cctype>

#include "base/process_state.h"
#include "hostnet/ip_text.h"
#include "hostnet/ipv6_ownership.h"
#include "hostnet/network.h"
#include "hostnet/network_recovery.h"
#include "hostnet/tool_text.h"
#include "platform/mac_tools.h"
#include "runtime/format.h"

namespace tessaro {

namespace {

using tooltext::contains;
using tooltext::trim;
using tooltext::trimmedLines;

// The service name of a service-order line "(1) Wi-Fi" / "(*) Bluetooth PAN":
// the text after the first ")", one leading "*" removed, trimmed. Empty
// when the line has no ")".
std::optional<std::string> serviceLineName(const std::string& line) {
  size_t paren = line.find(')');
  if (paren == std::string::npos) return std::nullopt;
  // Cutting at the first ")" drops the index but keeps parentheses inside the name: "(3) LAN
  // (Dock)" gives "LAN (Dock)". A line that ends right after the ")" gives an empty string, which
  // is distinct from nullopt.
  std::string name = trim(line.substr(paren + 1));
  if (name.starts_with("*")) name = trim(name.substr(1));
  return name;
}

// The device of a hardware-port line "(Hardware Port: Wi-Fi, Device: en0)":
// the text after "Device:" up to the next ")", trimmed.
std::string deviceOfPortLine(const std::string& line) {
  size_t at = line.find("Device:");
  if (at == std::string::npos) return "";
  // 7 is the length of "Device:", so the blank after the colon stays in and the final trim removes
  // it. A port with no device, "Device: )", ends up as "".
  std::string rest = line.substr(at + 7);
  size_t close = rest.find(')');
  if (close != std::string::npos) rest = rest.substr(0, close);
  return trim(rest);
}

// Guesses for when the service order gives no answer. A name from here is returned only after
// fallbackInterfaceMapping has found it among the listed services, so a wrong guess yields no
// service rather than a false one.
const std::pair<const char*, const char*> kFallbackServices[] = {
    {"en0", "Wi-Fi"}, {"en1", "Ethernet"}, {"en2", "USB 10/100 LAN"}, {"en3", "USB 10/100/1000 LAN"},
    {"en9", "USB 10/100 LAN"},
};

}  // namespace

// On success the list is never empty: the networksetup names come first, then interface names from
// ifconfig, then a fixed set. A failing networksetup command is returned as an error and does not
// reach those substitutes.
Result<std::vector<std::string>> NetworkManager::getNetworkServicesScutil() {
  CommandOutput r = runDirectCommand(mactools::kNetworksetup, {"-listallnetworkservices"});
  if (r.err) {
    logKey(LevelWarn, "network.list_all_network_services_failed", r.err);
    return Fail(r.err);
  }
  std::vector<std::string> names;
  for (const auto& line : trimmedLines(r.output)) {
    // Drops the explanatory header and the disabled services, which networksetup marks with a
    // leading "*".
    if (line.empty() || contains(line, "An asterisk") || line.starts_with("*")) continue;
    names.push_back(line);
  }
  if (names.empty()) {
    // Reached when the command worked but listed no enabled service. The words of "ifconfig -l"
    // are interface names, so "lo0 en0 utun3" contributes just "en0".
    CommandOutput l = runDirectCommand(mactools::kIfconfig, {"-l"});
    if (!l.err) {
      std::string word;
      auto flush = [&] {
        if (word.starts_with("en") || word.starts_with("wifi") || word.starts_with("ethernet")) names.push_back(word);
        word.clear();
      };
      for (char c : l.output) {
        // The cast matters because passing a negative char to isspace is undefined behaviour.
        if (std::isspace(static_cast<unsigned char>(c))) flush();
        else word.push_back(c);
      }
      // The last word may have no whitespace after it. If there was some, word is empty here,
      // matches no prefix and adds nothing.
      flush();
    }
    if (names.empty()) names = {"Wi-Fi", "Ethernet", "en0", "en1"};
  }
  logKey(LevelDebug, "network.discovered_network_services", names);
  return names;
}

// Narrows the list to the one service behind the primary interface. The result has one entry or
// none; an empty result means no primary could be matched, and disableIPv6ForDNS then takes over
// no further service.
std::vector<std::string> NetworkManager::filterMainNetworkServices(const std::vector<std::string>& services) {
  auto device = getPrimaryServiceInterface();
  if (!device || device->empty()) {
    logKey(LevelWarn, "network.no_primary_network_service_use_default");
    return {};
  }
  std::string primary = mapInterfaceToService(*device);
  bool listed = false;
  // The mapped name comes from the service order, which also covers disabled services, so it must
  // be checked against the caller's list before it is used.
  for (const auto& s : services) listed = listed || s == primary;
  if (primary.empty() || !listed) {
    logKey(LevelWarn, "network.no_primary_network_service_use_default");
    return {};
  }
  logKey(LevelDebug, "network.identified_primary_service", primary);
  for (const auto& s : services)
    if (s != primary) logKey(LevelDebug, "network.skip_non_primary_service", s);
  return {primary};
}

// The interface found by gateway detection wins. The routing table is consulted only when
// detection leaves the name empty, and its error is then the one the caller sees.
Result<std::string> NetworkManager::getPrimaryServiceInterface() {
  MinimalRecoveryClient client(config, this);
  std::string physical = NetworkRecoveryManager(&client).DetectPhysicalGateway().interfaceName;
  if (!physical.empty()) return physical;
  return getDefaultRouteInterface();
}

Result<std::string> NetworkManager::getDefaultRouteInterface() {
  CommandOutput r = runDirectCommand(mactools::kRoute, {"-n", "get", "default"});
  if (r.err) return Fail(r.err);
  for (const auto& line : trimmedLines(r.output)) {
    if (!line.starts_with("interface:")) continue;
    std::vector<std::string> words;
    std::string w;
    for (char c : line) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        // Skipping empty words makes a run of blanks count as one separator, so "interface:   en0"
        // splits into exactly two words.
        if (!w.empty()) words.push_back(w), w.clear();
      } else {
        w.push_back(c);
      }
    }
    if (!w.empty()) words.push_back(w);
    // With two or more words the last one is the device. A bare "interface:" has a single word, so
    // the search goes on and may end in the not-found error.
    if (words.size() >= 2) return words.back();
  }
  return Fail(Error::New("default route interface not found"));
}

// Relies on the tool's order: each service line comes before its hardware-port line. The loop
// remembers the latest service name and returns it once the port line below it shows the device.
// Both a failed command and a missing match go to the fallback table.
std::string NetworkManager::mapInterfaceToService(const std::string& device) {
  CommandOutput r = runDirectCommand(mactools::kNetworksetup, {"-listnetworkserviceorder"});
  if (r.err) {
    logKey(LevelWarn, "network.get_network_service_order_failed", r.err);
    return fallbackInterfaceMapping(device);
  }
  std::string current;
  for (const auto& line : trimmedLines(r.output)) {
    // Port lines contain a ")" as well, so the "Hardware Port" test is what keeps them from being
    // taken as service names.
    if (contains(line, ")") && !contains(line, "Hardware Port")) {
      if (auto name = serviceLineName(line)) current = *name;
      continue;
    }
    // The device is compared whole: "en1" must not match "Device: en10".
    if (contains(line, "Device:") && deviceOfPortLine(line) == device && !current.empty()) {
      logKey(LevelDebug, "network.found_mapping", device, current);
      return current;
    }
  }
  logKey(LevelDebug, "network.no_exact_mapping_use_fallback", device);
  return fallbackInterfaceMapping(device);
}

// Returns "" when the device is not in the table, when the services cannot be listed, or when the
// table's name is not among them.
std::string NetworkManager::fallbackInterfaceMapping(const std::string& device) {
  for (const auto& [dev, service] : kFallbackServices) {
    if (device != dev) continue;
    auto listed = getNetworkServicesScutil();
    if (listed) {
      for (const auto& s : *listed) {
        if (s == service) {
          logKey(LevelDebug, "network.use_fallback_mapping", device, service);
          return service;
        }
      }
    }
    // Each device occurs once in the table, so after a failed check there is no second candidate
    // to try.
    break;
  }
  logKey(LevelWarn, "network.cannot_find_service_for_interface", device);
  return "";
}

// The reverse of mapInterfaceToService, in two phases: find the line of the named service, then
// take the device from the next hardware-port line. Every failure gives "", including a service
// without a device, so callers must test for empty before using the result.
std::string NetworkManager::getInterfaceNameForService(const std::string& service) {
  CommandOutput r = runDirectCommand(mactools::kNetworksetup, {"-listnetworkserviceorder"});
  if (r.err) return "";
  bool seen = false;
  for (const auto& line : trimmedLines(r.output)) {
    if (!seen) {
      // The service line is matched by its whole name, so "Wi-Fi" is not
      // taken for "Wi-Fi 2".
      if (!contains(line, "Hardware Port") && line.starts_with("(")) {
        auto name = serviceLineName(line);
        if (name && *name == service) seen = true;
      }
      continue;
    }
    if (!contains(line, "Hardware Port")) continue;
    size_t at = line.find("Device: ");
    if (at == std::string::npos) return "";
    size_t close = line.find(')', at);
    if (close == std::string::npos) return "";
    // 8 is the length of "Device: ". In "(Hardware Port: Wi-Fi, Device: en0)" the ")" lies 11
    // characters past at, so 11 - 8 = 3 characters are taken: "en0".
    std::string device = line.substr(at + 8, close - at - 8);
    logKey(LevelDebug, "network.service_interface_mapping", service, device);
    return device;
  }
  return "";
}

// Exactly one of three outcomes: err is set, the mode is DHCP with no servers, or the mode is
// static with at least one server. Callers should look at err first, since mode and servers are
// not assigned on failure.
NetworkManager::ServiceDNS NetworkManager::getDNSConfigurationForService(const std::string& service) {
  ServiceDNS result;
  CommandOutput r = runDNSCommand("", mactools::kNetworksetup, {"-getdnsservers", service});
  if (r.err) {
    result.err = Errorf("read DNS for %s: %w", service, r.err);
    return result;
  }
  std::string out = trim(r.output);
  // networksetup reports the absence of manual servers as a sentence on a successful run, so it
  // has to be recognised before the lines are parsed as addresses.
  if (out.starts_with("There aren't any DNS Servers set on ")) {
    result.mode = kNetworkConfigDHCP;
    return result;
  }
  std::vector<std::string> servers;
  for (const auto& line : trimmedLines(out)) {
    if (line.empty()) continue;
    // One line that is not an address rejects the whole answer, so a message or a partly
    // understood list is never passed on as the service's servers.
    if (!parsesAsIP(line)) {
      result.err = Errorf("unrecognized DNS configuration for %s", service);
      return result;
    }
    servers.push_back(line);
  }
  // Blank output is an error and not DHCP, because DHCP is concluded only from the explicit
  // sentence above.
  if (servers.empty()) {
    result.err = Errorf("empty DNS configuration response for %s", service);
    return result;
  }
  result.servers = std::move(servers);
  result.mode = kNetworkConfigStatic;
  return result;
}

// The given list replaces the service's current servers as a whole, so callers pass the complete
// set. An empty list means going back to automatic DNS.
Error NetworkManager::setDNSForService(const std::string& service, const std::vector<std::string>& servers) {
  if (servers.empty()) return clearDNSForService(service);
  // With -n sudo fails instead of asking for a password, so a missing privilege comes back as an
  // error and not as a prompt.
  std::vector<std::string> args{"-n", mactools::kNetworksetup, "-setdnsservers", service};
  args.insert(args.end(), servers.begin(), servers.end());
  CommandOutput r = runDNSCommand("", mactools::kSudo, args);
  if (r.err) return Errorf("set DNS for %s: %w (%s)", service, r.err, trim(r.output));
  return {};
}

Error NetworkManager::clearDNSForService(const std::string& service) {
  // "empty" is networksetup's keyword for removing the manual servers. Afterwards
  // getDNSConfigurationForService reads the service as DHCP.
  CommandOutput r = runDNSCommand("", mactools::kSudo, {"-n", mactools::kNetworksetup, "-setdnsservers", service, "empty"});
  if (r.err) return Errorf("clear DNS for %s: %w (%s)", service, r.err, trim(r.output));
  return {};
}

// Disabling, restoring and the presence check all get the path here, so an override in
// ipv6StatePath_ applies to all three alike.
std::string NetworkManager::ipv6RecordPath() const {
  return ipv6StatePath_.empty() ? networkStatePath(kOwnedIPv6File) : ipv6StatePath_;
}

bool NetworkManager::ipv6RecordPresent() const { return stateFilePresent(ipv6RecordPath()); }

Result<std::string> NetworkManager::readServiceIPv6Mode(const std::string& service) {
  CommandOutput r = runDNSCommand("", mactools::kNetworksetup, {"-getinfo", service});
  if (r.err) return Fail(Errorf("read IPv6 mode of %s: %w (%s)", service, r.err, trim(r.output)));
  std::string mode = parseIPv6Mode(r.output);
  // An answer without a mode is a failure, so callers never compare or record an empty mode.
  if (mode.empty()) return Fail(Errorf("read IPv6 mode of %s: no IPv6 line", service));
  return mode;
}

Result<std::string> NetworkManager::readIPv6Forwarding() {
  CommandOutput r = runDirectCommand(mactools::kSysctl, {"-n", kIPv6ForwardingKey});
  if (r.err) return Fail(Errorf("read %s: %w (%s)", kIPv6ForwardingKey, r.err, trim(r.output)));
  // The trim removes the newline sysctl prints; without it the exact comparisons with the on and
  // off values would fail.
  return trim(r.output);
}

// Works in three stages: decide what to take over, persist the record, then run the commands.
// Errors come back for listing services and for reading or writing the record. A service that
// cannot be read or switched is only logged, so success does not prove that IPv6 is off
// everywhere.
Error NetworkManager::disableIPv6ForDNS() {
  if (!config || !config->ManageIPv6) {
    logText(LevelDebug, "skip disable IPv6 for DNS: manage_ipv6 is disabled");
    // Clears only the in-memory list. A record on disk from an earlier run stays, and restoreIPv6
    // still acts on it.
    ipv6DisabledServices.clear();
    return {};
  }
  logKey(LevelDebug, "network.disabling_ipv6_dns_queries");
  auto services = getNetworkServicesScutil();
  if (!services) {
    logKey(LevelDebug, "network.get_network_services_failed", services.error());
    return services.error();
  }
  auto chosen = filterMainNetworkServices(*services);
  logKey(LevelDebug, "network.disabling_ipv6_for_main_services", chosen);

  // What an earlier run turned off and has not given back stays on record
  // with the mode it found; only a service in automatic mode is taken over,
  // because that is the one mode this client can put back exactly.
  const std::string path = ipv6RecordPath();
  auto loaded = readOwnedIPv6Record(path);
  // Stop before any change: going on with an empty record would overwrite the entries of earlier
  // runs and lose what has to be given back.
  if (!loaded) return Errorf("read IPv6 ownership before mutation: %w", loaded.error());
  OwnedIPv6Record record = loaded->value_or(OwnedIPv6Record{});
  // The loop below only appends, so comparing sizes is enough to tell whether this run added a
  // service.
  const size_t recordedBefore = record.Services.size();
  std::vector<std::string> toTurnOff;
  for (const auto& service : chosen) {
    auto mode = readServiceIPv6Mode(service);
    if (!mode) {
      logKey(LevelDebug, "network.disabling_ipv6_for_service_failed", service, mode.error());
      continue;
    }
    if (*mode == kIPv6Off) continue;  // already off: nothing to change, nothing to own
    // A service already on record keeps its first entry, so a repeated run cannot replace the mode
    // found originally. It is still queued to be switched off again.
    if (!record.find(service)) {
      if (*mode != kIPv6Automatic) {
        logText(LevelDebug, "Leaving IPv6 of %s in mode %s; only automatic IPv6 is turned off", service, *mode);
        continue;
      }
      record.Services.push_back({service, getInterfaceNameForService(service), kIPv6Automatic});
    }
    toTurnOff.push_back(service);
  }
  // Forwarding is taken over only from "on", and only with that value on
  // record before the switch; a value that cannot be read is left alone,
  // since nothing could put it back.
  const bool forwardingRecordedBefore = !record.ForwardingBefore.empty();
  if (!forwardingRecordedBefore) {
    auto forwarding = readIPv6Forwarding();
    if (!forwarding) {
      logKey(LevelDebug, "network.disable_ipv6_forwarding_sysctl_failed", forwarding.error());
    } else if (*forwarding == kIPv6ForwardingOn) {
      record.ForwardingBefore = *forwarding;
    } else if (*forwarding != kIPv6ForwardingOff) {
      logText(LevelDebug, "Leaving IPv6 forwarding at %s; only forwarding that is on is switched off", *forwarding);
    }
  }
  // True only when this run put the value on record. A value from an earlier run needs no new
  // write.
  const bool forwardingTaken = !forwardingRecordedBefore && !record.ForwardingBefore.empty();
  if (record.Services.size() != recordedBefore || forwardingTaken) {
    // The write must come before the commands. If it fails, nothing has been changed; if the
    // process stops just after it, the record names services still in automatic mode, which
    // restoreIPv6 simply drops as already given back.
    if (Error err = writeOwnedIPv6Record(path, record)) return Errorf("persist IPv6 ownership before mutation: %w", err);
  }

  for (const auto& service : toTurnOff) {
    logKey(LevelDebug, "network.disabling_ipv6_for_service", service);
    CommandOutput r = runDirectCommand(mactools::kSudo, {mactools::kNetworksetup, "-setv6off", service});
    if (r.err) {
      logKey(LevelDebug, "network.disabling_ipv6_for_service_failed", service, r.err);
      // The service stays on record although the command failed; a later restore reads its actual
      // mode and settles the entry.
      continue;
    }
    logKey(LevelDebug, "network.disabling_ipv6_for_service_success", service);
  }
  ipv6DisabledServices.clear();
  // Mirrors the whole record, so it also holds services from earlier runs and those whose command
  // just failed.
  for (const auto& owned : record.Services) ipv6DisabledServices.push_back(owned.ServiceName);
  // Tests the record and not forwardingTaken, so forwarding that was turned on again since an
  // earlier run is switched off once more.
  if (!record.ForwardingBefore.empty()) {
    CommandOutput f = runDirectCommand(
        mactools::kSudo, {mactools::kSysctl, "-w", std::string(kIPv6ForwardingKey) + "=" + kIPv6ForwardingOff});
    if (f.err) logKey(LevelDebug, "network.disable_ipv6_forwarding_sysctl_failed", f.err);
    else logKey(LevelDebug, "network.disable_ipv6_forwarding_sysctl_success");
  }
  return {};
}

// Each recorded service is either settled and dropped or copied to remaining for a later attempt.
// One failure does not stop the others; the errors are collected and returned together. With two
// services of which one fails, the new record holds just that one.
Error NetworkManager::restoreIPv6() {
  // Only what the record names is given back, whatever manage_ipv6 says
  // now: the record is proof that this client made the change.
  const std::string path = ipv6RecordPath();
  auto loaded = readOwnedIPv6Record(path);
  if (!loaded) return Errorf("read IPv6 ownership: %w", loaded.error());
  if (!*loaded) {
    ipv6DisabledServices.clear();
    return {};
  }
  OwnedIPv6Record remaining;
  std::vector<Error> errors;
  // Filled at most once, and only if a mode cannot be read. The optional separates "not asked yet"
  // from an empty list, which stands for a failed listing.
  std::optional<std::vector<std::string>> listed;
  for (const auto& owned : (*loaded)->Services) {
    const std::string& service = owned.ServiceName;
    if (owned.PreviousMode != kIPv6Automatic) {
      remaining.Services.push_back(owned);
      errors.push_back(Errorf("invalid IPv6 ownership evidence for %s", service));
      continue;
    }
    auto mode = readServiceIPv6Mode(service);
    if (!mode) {
      if (!listed) {
        auto all = getNetworkServicesScutil();
        listed = all ? *all : std::vector<std::string>{};
      }
      // Only a non-empty list can show that the service is gone. After a failed listing the entry
      // is kept, since an unreadable mode alone proves nothing.
      if (!listed->empty() && std::find(listed->begin(), listed->end(), service) == listed->end()) {
        // The service is gone, and its setting with it.
        logText(LevelDebug, "IPv6 service %s no longer exists; dropping its record", service);
        continue;
      }
      remaining.Services.push_back(owned);
      errors.push_back(mode.error());
      continue;
    }
    if (*mode == owned.PreviousMode) continue;  // already given back
    // Neither the recorded mode nor off means something else set it after this client did. That
    // choice is kept, and the entry is dropped without an error.
    if (*mode != kIPv6Off) {
      logText(LevelDebug, "IPv6 of %s has changed since this client's change; preserving %s", service, *mode);
      continue;
    }
    CommandOutput r = runDNSCommand("", mactools::kSudo, {"-n", mactools::kNetworksetup, "-setv6automatic", service});
    if (r.err) {
      remaining.Services.push_back(owned);
      errors.push_back(Errorf("restore IPv6 on %s: %w (%s)", service, r.err, trim(r.output)));
      continue;
    }
    // A successful exit is not taken as proof; the entry is released only when the mode reads back
    // as recorded.
    auto after = readServiceIPv6Mode(service);
    if (!after || *after != owned.PreviousMode) {
      remaining.Services.push_back(owned);
      errors.push_back(
          Errorf("IPv6 recovery readback on %s differs from its recorded mode; retaining recovery evidence", service));
    }
  }
  if (const std::string& before = (*loaded)->ForwardingBefore; !before.empty()) {
    if (Error err = restoreIPv6Forwarding(before)) {
      remaining.ForwardingBefore = before;
      errors.push_back(err);
    }
  }
  // Entries are copied in their original order, so equality means nothing was settled and the file
  // can stay as it is.
  if (remaining != **loaded) {
    if (Error err = writeOwnedIPv6Record(path, remaining)) errors.push_back(Errorf("update IPv6 ownership: %w", err));
  }
  ipv6DisabledServices.clear();
  for (const auto& owned : remaining.Services) ipv6DisabledServices.push_back(owned.ServiceName);
  return Error::Join(std::move(errors));
}

// No error means the caller may drop the recorded value: it was restored, was already in place, or
// was changed by something else and is left alone. Any error makes restoreIPv6 keep the value for
// another attempt.
Error NetworkManager::restoreIPv6Forwarding(const std::string& before) {
  auto now = readIPv6Forwarding();
  if (!now) return now.error();
  if (*now == before) return {};  // already given back
  if (*now != kIPv6ForwardingOff) {
    logText(LevelDebug, "IPv6 forwarding has changed since this client's change; preserving %s", *now);
    return {};
  }
  CommandOutput r =
      runDNSCommand("", mactools::kSudo, {"-n", mactools::kSysctl, "-w", std::string(kIPv6ForwardingKey) + "=" + before});
  if (r.err) return Errorf("restore IPv6 forwarding: %w (%s)", r.err, trim(r.output));
  auto after = readIPv6Forwarding();
  if (!after || *after != before)
    return Error::New("IPv6 forwarding readback differs from its recorded value; retaining recovery evidence");
  return {};
}

// Safe to repeat: a key that is already absent counts as removed.
Error NetworkManager::removeGlobalDNSOverride() {
  // scutil takes its commands from standard input, which is the first argument here; "quit" ends
  // the session.
  CommandOutput r = runDNSCommand("remove State:/Network/Global/DNS\nquit\n", mactools::kSudo, {"-n", mactools::kScutil});
  std::string out = trim(r.output);
  if (r.err) return Errorf("remove global DNS override: %w (%s)", r.err, out);
  // scutil can print an error and still exit with success, so the output is judged as well.
  // Silence means the key was removed, and any text other than "No such key" is reported as a
  // failure.
  if (out.empty() || contains(out, "No such key")) return {};
  return Errorf("remove global DNS override reported an error: %s", out);
}

// The two steps are independent: the responder is signalled even when the cache flush fails, and
// both failures are reported.
Error NetworkManager::flushDNSCache() {
  std::vector<Error> errors;
  CommandOutput flush = runDNSCommand("", mactools::kSudo, {"-n", mactools::kDscacheutil, "-flushcache"});
  if (flush.err) errors.push_back(Errorf("flush DNS cache: %w (%s)", flush.err, trim(flush.output)));
  // On SIGHUP mDNSResponder discards its cached records while it keeps running.
  CommandOutput reload = runDNSCommand("", mactools::kSudo, {"-n", mactools::kKillall, "-HUP", "mDNSResponder"});
  if (reload.err) errors.push_back(Errorf("reload DNS responder: %w (%s)", reload.err, trim(reload.output)));
  return Error::Join(std::move(errors));
}

Error NetworkManager::restoreDNSScutil() {
  // No operation records per-service originals, so there is nothing this
  // could restore without clearing DNS the client never touched.
  return Error::New("DNS baseline unavailable; refusing to clear unrelated service DNS");
}

// Tries to set the device to DHCP and then clears the service's DNS. Without a known device, or
// when ipconfig fails, only the DNS reset is done, so success on that path says nothing about the
// lease.
Error NetworkManager::renewDHCPForService(const std::string& service) {
  logKey(LevelDebug, "network.renewing_dhcp_config_for_service", service);
  std::string device = getInterfaceNameForService(service);
  if (!device.empty()) {
    CommandOutput r = runDirectCommand(mactools::kSudo, {mactools::kIpconfig, "set", device, "DHCP"});
    if (!r.err) {
      logKey(LevelDebug, "network.ipconfig_dhcp_reset_success", device);
      // No fall-through here: the code below would send the same "empty" request to networksetup
      // again.
      if (Error err = clearDNSForService(service)) return err;
      logKey(LevelDebug, "network.service_dns_reset_to_dhcp", service);
      // Both successful paths block the caller for two seconds; failures return at once.
      pause(std::chrono::seconds(2));
      return {};
    }
    logKey(LevelDebug, "network.ipconfig_dhcp_reset_failed", r.err);
  }
  CommandOutput r = runDirectCommand(mactools::kSudo, {mactools::kNetworksetup, "-setdnsservers", service, "empty"});
  if (r.err) {
    // Without a translator the message key itself becomes the error text. The command's error is
    // attached as the cause in both cases.
    if (!translator) return Error::WithCauses("network.dhcp_dns_reset_failed", {r.err});
    return Error::WithCauses(text("network.dhcp_dns_reset_failed", r.err), {r.err});
  }
  logKey(LevelDebug, "network.service_dns_reset_to_dhcp", service);
  pause(std::chrono::seconds(2));
  return {};
}

}  // namespace tessaro
