/*
 * Decides which of two upstream groups' answers, cn or global, is given for a name. The
 * arbitration first drops unusable and poisoned answers, then handles the case of a single
 * survivor, then compares response codes, and only then weighs where the addresses lie. Geography
 * comes from a caller-supplied country lookup, reduced to a majority vote or to a search for one
 * local address, with the name's suffix as a further hint. The order of the checks is the policy:
 * each one relies on the cases that the earlier ones have already returned.
 */
#include <arpa/inet.h>

#include "dns/dnspolicy/dns_engine.h"
#include "runtime/format.h"

namespace tessaro::dnspolicy {

namespace {

// Only ASCII letters change, so the result does not depend on the locale.
std::string trimUpper(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Bytes outside A-Z pass unchanged, which keeps the UTF-8 suffixes in isLikelyLocalDomain
// comparable.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A blank country means CN; " us" becomes "US", the form placeOf returns, so the two compare
// directly.
std::string normCountry(std::string_view country) {
  std::string c = trimUpper(country);
  return c.empty() ? "CN" : c;
}

// The code of one address, "" when it cannot be placed (or has an odd length).
std::string placeOf(const CountryLookup& lookup, const ByteBuf& ip) {
  if ((ip.size() != 4 && ip.size() != 16) || !lookup) return "";
  std::string code = trimUpper(lookup(ip));
  // ZZ counts as no place at all, so such an address votes neither local nor foreign.
  return code == "ZZ" ? "" : code;
}

std::string ipText(const ByteBuf& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  } else if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  } else {
    return "?";
  }
  return buf;
}

// An address list as %v prints it: "[1.2.3.4 5.6.7.8]".
std::string ipList(const std::vector<ByteBuf>& ips) {
  std::string out = "[";
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i) out += ' ';
    out += ipText(ips[i]);
  }
  return out + "]";
}

// Guards the dereferences in arbitrate. An answer without addresses still counts as usable, since
// its response code matters there.
bool usable(const std::optional<groupResult>& r) { return r && r->err.ok() && !r->response.empty(); }

}  // namespace

std::string toString(GeoClassification g) {
  switch (g) {
    case GeoClassification::Local: return "CN";
    case GeoClassification::Foreign: return "Global";
    default: return "Unknown";
  }
}

// A majority vote among the addresses that can be placed. A tie goes to Local: one local and one
// foreign give Local, one local and two foreign give Foreign, and none placed gives Unknown.
GeoClassification classifyIPsByIPLocCountry(const CountryLookup& lookup, const std::vector<ByteBuf>& ips,
                                            std::string_view country) {
  const std::string c = normCountry(country);
  int local = 0, foreign = 0;
  for (const ByteBuf& ip : ips) {
    std::string code = placeOf(lookup, ip);
    if (code.empty()) continue;
    (code == c ? local : foreign)++;
  }
  if (local + foreign == 0) return GeoClassification::Unknown;
  return foreign > local ? GeoClassification::Foreign : GeoClassification::Local;
}

// Unlike the vote above, one local address is enough, and the search stops there. When none is
// local, placed still tells whether any address had a known country.
LocalCountryHit hasLocalCountryIPByIPLoc(const CountryLookup& lookup, const std::vector<ByteBuf>& ips,
                                         std::string_view country) {
  const std::string c = normCountry(country);
  LocalCountryHit hit;
  for (const ByteBuf& ip : ips) {
    std::string code = placeOf(lookup, ip);
    if (code.empty()) continue;
    hit.placed = true;
    if (code == c) {
      hit.local = true;
      return hit;
    }
  }
  return hit;
}

bool isLikelyLocalDomain(std::string_view name, std::string_view country) {
  std::string n = lowerAscii(name);
  // The root dot goes first, so that "example.cn." matches ".cn". The suffixes start with a dot,
  // so a name merely ending in the letters does not match.
  if (n.ends_with('.')) n.pop_back();
  std::string c = lowerAscii(trimUpper(country));
  if (c.empty() || c == "cn") {
    for (const char* suffix : {".cn", ".中国", ".公司", ".网络", ".gov.cn", ".edu.cn", ".org.cn"}) {
      if (n.ends_with(suffix)) return true;
    }
    return false;
  }
  return n.ends_with("." + c);
}

Result<Arbitrated> DnsEngine::arbitrate(std::string_view name, std::optional<groupResult> cn,
                                        std::optional<groupResult> global) {
  std::shared_ptr<PoisonFilter> poison;
  std::string country;
  CountryLookup lookup;
  {
    // Settings are copied under the lock and used after it is released, so the lookups below do
    // not hold up other users of the settings; the shared pointer keeps the filter alive
    // meanwhile.
    std::lock_guard lock(settingsMu_);
    poison = poison_;
    country = localCountry_;
    lookup = countryLookup_;
  }
  // Read once, so both strict checks below see the same value.
  const bool strict = strictRemoteFailures_.load();
  bool cnOK = usable(cn);
  bool globalOK = usable(global);

  if (poison) {
    if (cnOK && !cn->ips.empty() && poison->HasPoisonedIP(cn->ips)) {
      ++poisonCount_;
      logf(Sprintf("DNS POISON detected for %s: cn group contains known poison IPs %s, discarding cn result", name,
                   ipList(poison->GetPoisonedIPs(cn->ips))));
      // From here a poisoned answer is handled like a failed group, although its err stays empty.
      cnOK = false;
    }
    if (globalOK && !global->ips.empty() && poison->HasPoisonedIP(global->ips)) {
      ++poisonCount_;
      logf(Sprintf("DNS POISON detected for %s: global group contains known poison IPs %s, discarding global result",
                   name, ipList(poison->GetPoisonedIPs(global->ips))));
      globalOK = false;
    }
  }
  const bool countryCN = normCountry(country) == "CN";
  auto pick = [](const groupResult& r) { return Arbitrated{r.response, r.group}; };

  if (cnOK && !globalOK) {
    GeoClassification cnGeo = classifyIPsByIPLocCountry(lookup, cn->ips, country);
    bool likelyLocal = isLikelyLocalDomain(name, country);
    // Strict mode wants positive evidence, either a local majority or a local-looking name; an
    // Unknown classification is refused too.
    if (strict && cnGeo != GeoClassification::Local && !likelyLocal) {
      return Fail(Errorf("remote DNS failed; refusing an unclassified local-only answer for %s", name));
    }
    // Without strict mode only a clearly foreign majority is refused: an answer whose addresses
    // cannot be placed still passes.
    if (countryCN && !cn->ips.empty() && cnGeo == GeoClassification::Foreign && !likelyLocal) {
      logf(Sprintf("DNS arbitrate reject suspicious cn-only answer for %s: cn_ips=%s cn_geo=%s (global failed)", name,
                   ipList(cn->ips), toString(cnGeo)));
      return Fail(Errorf("suspicious cn-only answer for non-cn domain: %s", name));
    }
    return pick(*cn);
  }
  // A lone global answer is taken without any check of geography.
  if (globalOK && !cnOK) return pick(*global);
  if (!cnOK && !globalOK) {
    // A group dropped for poison has no error to add, so two poisoned answers give just "both
    // groups failed".
    std::string text = "both groups failed";
    if (cn && cn->err) text += ": cn=" + cn->err.message();
    if (global && global->err) text += " global=" + global->err.message();
    return Fail(Error::New(text));
  }

  const int cnCode = getRCode(cn->response);
  const int globalCode = getRCode(global->response);
  // Code 3 is NXDOMAIN. When one group denies the name and the other has addresses for it, the
  // addresses win, whichever side they are on.
  if (cnCode == 3 && globalCode == 0 && !global->ips.empty()) return pick(*global);
  if (globalCode == 3 && cnCode == 0 && !cn->ips.empty()) return pick(*cn);

  GeoClassification cnGeo = classifyIPsByIPLocCountry(lookup, cn->ips, country);
  GeoClassification globalGeo = classifyIPsByIPLocCountry(lookup, global->ips, country);
  if (queryLogging()) {
    logf(Sprintf("DNS arbitrate %s: cn_ips=%s cn_geo=%s, global_ips=%s global_geo=%s", name, ipList(cn->ips),
                 toString(cnGeo), ipList(global->ips), toString(globalGeo)));
  }
  if (countryCN) {
    if (cnGeo == GeoClassification::Local) return pick(*cn);
    if (globalGeo == GeoClassification::Foreign) return pick(*global);
    // Global can only be Local or Unknown by now, so this takes a global answer with a local
    // majority over a foreign one from cn.
    if (cnGeo == GeoClassification::Foreign && globalGeo != GeoClassification::Unknown) {
      logf(Sprintf("DNS pollution suspected for %s: cn returned global IPs, using global group", name));
      return pick(*global);
    }
    // What remains is cn Unknown, or cn Foreign with global Unknown. Strict mode settles it for
    // global even when that answer has no addresses.
    if (strict) return pick(*global);
    if (!cn->ips.empty()) return pick(*cn);
    if (!global->ips.empty()) return pick(*global);
    return pick(*cn);
  }
  // For other countries a single local address decides, with cn asked first; then the name's
  // suffix, then whichever group has addresses, global first.
  if (hasLocalCountryIPByIPLoc(lookup, cn->ips, country).local) return pick(*cn);
  if (hasLocalCountryIPByIPLoc(lookup, global->ips, country).local) return pick(*global);
  if (isLikelyLocalDomain(name, country) && !cn->ips.empty()) return pick(*cn);
  if (!global->ips.empty()) return pick(*global);
  if (!cn->ips.empty()) return pick(*cn);
  return pick(*global);
}

}  // namespace tessaro::dnspolicy
