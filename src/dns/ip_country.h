// The IP-to-country table the arbiter places answer addresses with: a
// MaxMind-format country database (the CC0 geo-whois-asn-country table,
// installed by scripts/setup). Safe for concurrent lookups.
#pragma once

#include <memory>
#include <string>

#include "dns/dnspolicy/dns_engine.h"
#include "runtime/error.h"

namespace tessaro {

// Opens the database at `path`; the lookup gives the two-letter code, or
// "" for an address the table cannot place.
Result<dnspolicy::CountryLookup> openCountryTable(const std::string& path);

// TESSARO_IPDB when set, else the copy scripts/setup installs beside the sources.
std::string defaultCountryTablePath();

}  // namespace tessaro
