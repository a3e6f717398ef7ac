# The sleep observer speaks to systemd-logind over the system D-Bus with
# GDBus. Only its own source needs GIO's headers; programs that never start
# it do not need GIO at run time.
pkg_check_modules(PLATFORM_GIO REQUIRED IMPORTED_TARGET gio-unix-2.0)
target_link_libraries(tessaro_platform PRIVATE PkgConfig::PLATFORM_GIO)
target_link_options(tessaro_platform INTERFACE "LINKER:--as-needed")

# The host's name lookup asks the Mac's name servers with c-ares.
target_link_libraries(tessaro_platform PRIVATE tessaro_cares)
