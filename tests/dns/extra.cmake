# The DNS-over-HTTPS tests serve from an in-process cpp-httplib server;
# Debian ships it as a compiled library.
find_library(CPP_HTTPLIB_LIBRARY NAMES cpp-httplib REQUIRED)
target_link_libraries(tests_${folder} PRIVATE ${CPP_HTTPLIB_LIBRARY} OpenSSL::SSL)
target_compile_definitions(tests_${folder} PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT)
# Certificates for names other than localhost come from the control tests' maker.
target_sources(tests_${folder} PRIVATE ${CMAKE_SOURCE_DIR}/tests/control/tls_fixture_helper.cpp)
