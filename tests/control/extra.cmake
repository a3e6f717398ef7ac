# The in-process HTTPS test servers: Debian's cpp-httplib is a compiled
# library built with its OpenSSL half.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(tests_control PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
