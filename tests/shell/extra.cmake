# The shell's tests start programs on a private X display: the shell wiring
# over a stand-in controller, and a small X helper that waits for, closes
# and photographs windows.
add_executable(shell_stand_in ${CMAKE_SOURCE_DIR}/tests/shell/shell_stand_in_main.cpp
  ${CMAKE_SOURCE_DIR}/tests/shell/stand_in_controller.cpp)
target_link_libraries(shell_stand_in PRIVATE tessaro_shell)
target_include_directories(shell_stand_in PRIVATE ${CMAKE_SOURCE_DIR}/tests)
tessaro_page_assets(shell_stand_in standInPageAssets)

pkg_check_modules(X11TOOL REQUIRED IMPORTED_TARGET x11 gdk-pixbuf-2.0)
add_executable(x11_window_tool ${CMAKE_SOURCE_DIR}/tests/shell/x11_window_tool.cpp)
target_link_libraries(x11_window_tool PRIVATE PkgConfig::X11TOOL)

add_dependencies(tests_shell shell_stand_in x11_window_tool)
target_compile_definitions(tests_shell PRIVATE
  SHELL_STAND_IN="$<TARGET_FILE:shell_stand_in>"
  X11_WINDOW_TOOL="$<TARGET_FILE:x11_window_tool>")
if(TARGET harborline-gui)
  add_dependencies(tests_shell harborline-gui)
  target_compile_definitions(tests_shell PRIVATE HARBORLINE_GUI="$<TARGET_FILE:harborline-gui>")
endif()
target_sources(tests_shell PRIVATE ${CMAKE_SOURCE_DIR}/tests/shell/private_display.cpp)
