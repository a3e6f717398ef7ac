/*
 * Turns raw address bytes into a country code with a memory-mapped MaxMind database.
 * openCountryTable() opens the file and returns a callable that shares ownership of it, so the
 * database is closed when the last copy of the callable goes. Failing to open is an error, while a
 * lookup that fails or finds nothing gives an empty string.
 */
#include "dns/ip_country.h"

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "runtime/format.h"

#ifndef TESSARO_IPDB_DEFAULT
#define TESSARO_IPDB_DEFAULT ""
#endif

namespace tessaro {

namespace {

struct Table {
  MMDB_s db{};
  ~Table() { MMDB_close(&db); }
};

std::string entryText(MMDB_entry_s* entry, std::initializer_list<const char*> path) {
  MMDB_entry_data_s data{};
  // The library reads the path up to a null pointer, so the four slots hold at most three parts.
  const char* p[4] = {nullptr, nullptr, nullptr, nullptr};
  size_t i = 0;
  for (const char* part : path) p[i++] = part;
  if (MMDB_aget_value(entry, &data, p) != MMDB_SUCCESS || !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return "";
  }
  // The library's text is not null-terminated, so its length has to be passed along.
  return std::string(data.utf8_string, data.data_size);
}

}  // namespace

std::string defaultCountryTablePath() {
  // A variable set to nothing counts as unset.
  if (const char* env = std::getenv("TESSARO_IPDB"); env && *env) return env;
  return TESSARO_IPDB_DEFAULT;
}

Result<dnspolicy::CountryLookup> openCountryTable(const std::string& path) {
  auto table = std::make_shared<Table>();
  if (path.empty()) return Fail(Error::New("open IP-to-country table: no path"));
  if (int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &table->db); rc != MMDB_SUCCESS) {
    return Fail(Errorf("open IP-to-country table %s: %s", path, std::string(MMDB_strerror(rc))));
  }
  return dnspolicy::CountryLookup([table](std::span<const uint8_t> ip) -> std::string {
    sockaddr_storage ss{};
    if (ip.size() == 4) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      std::memcpy(&a->sin_addr, ip.data(), 4);
    } else if (ip.size() == 16) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      std::memcpy(&a->sin6_addr, ip.data(), 16);
    } else {
      return "";
    }
    int mmdbErr = 0;
    MMDB_lookup_result_s r = MMDB_lookup_sockaddr(&table->db, reinterpret_cast<sockaddr*>(&ss), &mmdbErr);
    if (mmdbErr != MMDB_SUCCESS || !r.found_entry) return "";
    std::string code = entryText(&r.entry, {"country_code"});
    // Tables differ in layout: some keep the code at the top level, others inside a country map.
    if (code.empty()) code = entryText(&r.entry, {"country", "iso_code"});
    return code;
  });
}

}  // namespace tessaro
