# Where scripts/setup puts the IP-to-country table; TESSARO_IPDB overrides it at run time.
target_compile_definitions(tessaro_dns PRIVATE
  TESSARO_IPDB_DEFAULT="${CMAKE_SOURCE_DIR}/.deps/ipdb/node_modules/@ip-location-db/geo-whois-asn-country-mmdb/geo-whois-asn-country.mmdb")
