# The remote-policy trigger tests serve the policy list from an in-process
# HTTP server: Debian's cpp-httplib is a compiled library.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(tests_tunnel PRIVATE PkgConfig::HTTPLIB)
