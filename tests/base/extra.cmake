# The libcurl trust tests verify against an in-process HTTPS server, the
# control tests' (Debian's cpp-httplib is a compiled library built with its
# OpenSSL half).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_sources(tests_base PRIVATE ${CMAKE_SOURCE_DIR}/tests/control/tls_fixture_helper.cpp)
target_link_libraries(tests_base PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
