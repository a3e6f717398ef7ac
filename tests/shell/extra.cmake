# The shell's tests start programs on a private X display: the shell wiring
# over a stand-in controller, and a small X helper that waits for, closes,
# photographs and clicks windows.
add_executable(shell_stand_in ${CMAKE_SOURCE_DIR}/tests/shell/shell_stand_in_main.cpp
  ${CMAKE_SOURCE_DIR}/tests/shell/stand_in_controller.cpp ${CMAKE_SOURCE_DIR}/tests/shell/program_diagnostics.cpp)
target_link_libraries(shell_stand_in PRIVATE tessaro_shell)
target_include_directories(shell_stand_in PRIVATE ${CMAKE_SOURCE_DIR}/tests)
tessaro_page_assets(shell_stand_in standInPageAssets)

pkg_check_modules(X11TOOL REQUIRED IMPORTED_TARGET x11 xtst gdk-pixbuf-2.0)
add_executable(x11_window_tool ${CMAKE_SOURCE_DIR}/tests/shell/x11_window_tool.cpp)
target_link_libraries(x11_window_tool PRIVATE PkgConfig::X11TOOL)

add_dependencies(tests_shell shell_stand_in x11_window_tool launcher)
target_compile_definitions(tests_shell PRIVATE
  SHELL_STAND_IN="$<TARGET_FILE:shell_stand_in>"
  LAUNCHER_PROGRAM="$<TARGET_FILE:launcher>"
  X11_WINDOW_TOOL="$<TARGET_FILE:x11_window_tool>")
if(TARGET harborline-gui)
  # The real program as the tests run it: its own entry's controller and
  # body with the test programs' diagnostics (program_diagnostics.h). The
  # production program reads none of them.
  add_executable(harborline-gui-test ${CMAKE_SOURCE_DIR}/tests/shell/gui_test_program_main.cpp
    ${CMAKE_SOURCE_DIR}/tests/shell/program_diagnostics.cpp)
  target_link_libraries(harborline-gui-test PRIVATE tessaro_shell)
  target_include_directories(harborline-gui-test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  tessaro_page_assets(harborline-gui-test guiAssets)
  add_dependencies(tests_shell harborline-gui harborline-gui-demo harborline-gui-test)
  target_compile_definitions(tests_shell PRIVATE HARBORLINE_GUI="$<TARGET_FILE:harborline-gui>"
    HARBORLINE_GUI_DEMO="$<TARGET_FILE:harborline-gui-demo>" HARBORLINE_GUI_TEST="$<TARGET_FILE:harborline-gui-test>")
endif()
target_sources(tests_shell PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell/private_display.cpp)
