/*
 * Checks that the installed country table opens and maps raw address bytes to a country code or an
 * empty string, and that a path that can't be opened comes back as an error.
 */
#include "dns/ip_country.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(CountryTable, InstalledTablePlacesKnownAddresses) {
  auto lookup = openCountryTable(defaultCountryTablePath());
  ASSERT_TRUE(lookup) << lookup.error().message() << " (scripts/setup installs the table)";
  // Private, loopback and three-byte input have no country: the lookup gives an empty string, not
  // an error.
  const std::pair<std::vector<uint8_t>, std::string> rows[] = {
      {{8, 8, 8, 8}, "US"}, {{223, 5, 5, 5}, "CN"}, {{133, 1, 1, 1}, "JP"}, {{10, 1, 1, 1}, ""}, {{127, 0, 0, 1}, ""},
      {{1, 2, 3}, ""},
  };
  for (const auto& [ip, want] : rows) EXPECT_EQ((*lookup)(ip), want) << ip.size();
  auto geo = dnspolicy::classifyIPsByIPLocCountry(*lookup, {{223, 5, 5, 5}, {8, 8, 8, 8}, {114, 114, 114, 114}}, "CN");
  EXPECT_EQ(geo, dnspolicy::GeoClassification::Local);
}

TEST(CountryTable, MissingFileIsAnError) {
  auto lookup = openCountryTable("/nonexistent/table.mmdb");
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(lookup.error().message().starts_with("open IP-to-country table /nonexistent/table.mmdb: "));
  EXPECT_FALSE(openCountryTable(""));
}

}  // namespace
}  // namespace tessaro
