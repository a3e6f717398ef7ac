# The identity API tests run an in-process HTTPS server (Debian builds
# cpp-httplib as a shared library with OpenSSL support).
find_library(TESSARO_HTTPLIB cpp-httplib REQUIRED)
target_compile_definitions(tests_netexit PRIVATE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(tests_netexit PRIVATE ${TESSARO_HTTPLIB} OpenSSL::SSL OpenSSL::Crypto)
