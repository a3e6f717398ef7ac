# The two programs: the desktop application and the bundle's launcher.

# The launcher is a deliverable of its own and links nothing of the
# application: only the toolkit for its alert.
pkg_check_modules(LAUNCHER_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
add_library(tessaro_launcher STATIC
  ${CMAKE_SOURCE_DIR}/src/launcher/launcher.cpp
  ${CMAKE_SOURCE_DIR}/src/launcher/launcher_alert.cpp
  ${CMAKE_SOURCE_DIR}/src/launcher/launcher_texts.cpp
  ${CMAKE_SOURCE_DIR}/src/launcher/launcher_window.cpp)
target_include_directories(tessaro_launcher PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tessaro_launcher PUBLIC PkgConfig::LAUNCHER_GTK)
add_executable(launcher ${CMAKE_SOURCE_DIR}/src/launcher/main_launcher.cpp)
target_link_libraries(launcher PRIVATE tessaro_launcher)
# The polkit action for this build's launcher (scripts/run installs it).
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/org.tessaro.launcher.policy
  INPUT ${CMAKE_SOURCE_DIR}/src/launcher/org.tessaro.launcher.policy.in)

# The desktop application: the controller bound to the WebKitGTK shell with
# the page embedded.
if(TESSARO_GUI AND EXISTS ${CMAKE_SOURCE_DIR}/src/app/gui_app.h)
  add_executable(harborline-gui ${CMAKE_SOURCE_DIR}/src/shell/main_gui.cpp)
  target_link_libraries(harborline-gui PRIVATE tessaro_shell)
  tessaro_page_assets(harborline-gui guiAssets)
  # scripts/run --demo: the same program with the local test server's
  # profile ready, read from the file named on its command line.
  add_executable(harborline-gui-demo ${CMAKE_SOURCE_DIR}/src/shell/main_gui_demo.cpp)
  target_link_libraries(harborline-gui-demo PRIVATE tessaro_shell)
  tessaro_page_assets(harborline-gui-demo guiAssets)
endif()

if(TESSARO_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB launcher_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/launcher/*_test.cpp)
  add_executable(tests_launcher ${launcher_tests})
  # The shell's single-instance lock plays the running window.
  target_link_libraries(tests_launcher PRIVATE tessaro_launcher tessaro_shell GTest::gtest_main)
  add_dependencies(tests_launcher launcher)
  target_compile_definitions(tests_launcher PRIVATE LAUNCHER_PROGRAM="$<TARGET_FILE:launcher>"
    LAUNCHER_POLICY="${CMAKE_BINARY_DIR}/org.tessaro.launcher.policy")
  tessaro_register_suites(tests_launcher "launcher.")
endif()
