/*
 * Converts the IPv6 ownership record to JSON and back and moves it to and from its state file.
 * Reading is strict: a record is handed on only after its fields and entries pass their checks,
 * because the values serve to put system settings back. Both directions agree on emptiness:
 * writing an empty record removes the file, and a missing file reads as no record. parseIPv6Mode
 * extracts mode text from tool output in the lower-case form the mode constants use.
 */
#include "hostnet/ipv6_ownership.h"

#include <cerrno>
#include <cctype>

#include "base/process_state.h"
#include "hostnet/tool_text.h"
#include "runtime/format.h"

namespace tessaro {

// The pointer goes into Services, so it is valid only until that vector changes.
const OwnedIPv6Service* OwnedIPv6Record::find(const std::string& service) const {
  for (const auto& s : Services)
    if (s.ServiceName == service) return &s;
  return nullptr;
}

Json ownedIPv6RecordToJson(const OwnedIPv6Record& record) {
  Json services = Json::array();
  for (const auto& s : record.Services) {
    Json j = Json::object();
    j["service_name"] = s.ServiceName;
    j["interface_name"] = s.InterfaceName;
    j["previous_mode"] = s.PreviousMode;
    services.push_back(std::move(j));
  }
  Json root = Json::object();
  root["services"] = std::move(services);
  if (!record.ForwardingBefore.empty()) root["forwarding_before"] = record.ForwardingBefore;
  return root;
}

Result<OwnedIPv6Record> ownedIPv6RecordFromJson(const Json& json) {
  OwnedIPv6Record record;
  Json services;
  StrictObject root(json, "IPv6 ownership record");
  root.field("services", services);
  root.optionalField("forwarding_before", record.ForwardingBefore);
  if (Error err = root.finish()) return Fail(err);
  // Forwarding is only ever taken over from "on"; anything else would be
  // written back to the kernel as it stands in the file.
  if (!record.ForwardingBefore.empty() && record.ForwardingBefore != kIPv6ForwardingOn)
    return Fail(Error::New("invalid IPv6 ownership record: forwarding_before must be \"1\""));
  if (!services.is_array()) return Fail(Error::New("invalid IPv6 ownership record: services is not a list"));
  for (const auto& item : services) {
    OwnedIPv6Service s;
    StrictObject obj(item, "IPv6 ownership entry");
    obj.field("service_name", s.ServiceName);
    obj.field("interface_name", s.InterfaceName);
    obj.field("previous_mode", s.PreviousMode);
    if (Error err = obj.finish()) return Fail(err);
    // The interface name may be empty; without a service or a mode there would be nothing to put
    // back.
    if (s.ServiceName.empty() || s.PreviousMode.empty())
      return Fail(Error::New("invalid IPv6 ownership record: incomplete entry"));
    // Searches the entries accepted so far. A second entry for the same service could carry
    // another mode, and find() would only ever return the first.
    if (record.find(s.ServiceName))
      return Fail(Errorf("invalid IPv6 ownership record: duplicate service %q", s.ServiceName));
    record.Services.push_back(std::move(s));
  }
  return record;
}

Result<std::optional<OwnedIPv6Record>> readOwnedIPv6Record(const std::string& path) {
  OwnedIPv6Record record;
  Error err = readNetworkState(path, [&](const Json& json) {
    auto r = ownedIPv6RecordFromJson(json);
    if (!r) return r.error();
    record = std::move(*r);
    return Error{};
  });
  if (err) {
    // Only a missing file means that nothing is owned. Other failures are passed on, so a damaged
    // record is not mistaken for an absent one.
    if (err.errnum() == ENOENT) return std::optional<OwnedIPv6Record>{};
    return Fail(err);
  }
  return std::optional<OwnedIPv6Record>{std::move(record)};
}

Error writeOwnedIPv6Record(const std::string& path, const OwnedIPv6Record& record) {
  if (record.empty()) return removeNetworkState(path);
  return writeNetworkState(path, ownedIPv6RecordToJson(record));
}

std::string parseIPv6Mode(const std::string& getinfoOutput) {
  for (const auto& line : tooltext::trimmedLines(getinfoOutput)) {
    // "IPv6: Automatic" loses its 5-character label, then the blank, and comes back as
    // "automatic".
    if (!line.starts_with("IPv6:")) continue;
    std::string mode = tooltext::trim(line.substr(5));
    for (auto& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return mode;
  }
  return "";
}

}  // namespace tessaro
