# The enrolment tests play the control API with the in-process HTTPS server
# of the control tests (Debian's cpp-httplib with its OpenSSL half).
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_sources(tests_app PRIVATE ${CMAKE_SOURCE_DIR}/tests/control/tls_fixture_helper.cpp)
target_link_libraries(tests_app PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
