# The desktop shell is WebKitGTK 4.1 with GTK 3. Test binaries of other
# folders link this library through the shared fakes but use none of it, so
# the toolkit's libraries are linked only where something needs them.
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
# A program that exports its symbols lends its own copies of inline library
# code (the C++ standard library's templates above all) to the shared
# libraries it loads: WebKit and JavaScriptCore would then run our copies,
# built with other options than theirs (under the sanitizers, a shared_ptr
# released inside JavaScriptCore was checked against type information it
# cannot see, and the program stopped). GTK asks for --export-dynamic only
# so that GtkBuilder can find signal handlers by name, which the shell does
# not use; and the linker exports what the libraries also define unless a
# version script keeps it local.
get_target_property(_webkitgtk_link_options PkgConfig::WEBKITGTK INTERFACE_LINK_OPTIONS)
if(_webkitgtk_link_options)
  list(REMOVE_ITEM _webkitgtk_link_options "-Wl,--export-dynamic")
  set_target_properties(PkgConfig::WEBKITGTK PROPERTIES INTERFACE_LINK_OPTIONS "${_webkitgtk_link_options}")
endif()
set(_program_exports ${CMAKE_SOURCE_DIR}/src/shell/program_exports.map)
target_link_options(tessaro_shell INTERFACE "LINKER:--version-script=${_program_exports}")
set_property(TARGET tessaro_shell APPEND PROPERTY INTERFACE_LINK_DEPENDS ${_program_exports})
target_link_libraries(tessaro_shell PUBLIC PkgConfig::WEBKITGTK)
target_link_options(tessaro_shell INTERFACE "LINKER:--as-needed")

# tessaro_page_assets(<target> <function>)
# Builds the page with its own build step (frontend/scripts/build.mjs) and
# embeds the result into <target> as `std::span<const EmbeddedFile> <function>()`.
function(tessaro_page_assets target function)
  find_program(TESSARO_NODE node REQUIRED)
  set(page_dir ${CMAKE_BINARY_DIR}/page/${target})
  set(generated ${CMAKE_BINARY_DIR}/generated/shell/${target}_assets.cpp)
  file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/frontend/src/*.js ${CMAKE_SOURCE_DIR}/frontend/public/*)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${page_dir}
    COMMAND ${TESSARO_NODE} ${CMAKE_SOURCE_DIR}/frontend/scripts/build.mjs --outdir ${page_dir}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${page_dir} -DOUTPUT=${generated} -DNAME=${function}
            -P ${CMAKE_SOURCE_DIR}/src/shell/embed_assets.cmake
    DEPENDS ${page_sources} ${CMAKE_SOURCE_DIR}/frontend/scripts/build.mjs
            ${CMAKE_SOURCE_DIR}/src/shell/embed_assets.cmake
    COMMENT "Building and embedding the page for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${generated})
endfunction()
