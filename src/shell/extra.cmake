# The desktop shell is WebKitGTK 4.1 with GTK 3. Test binaries of other
# folders link this library through the shared fakes but use none of it, so
# the toolkit's libraries are linked only where something needs them.
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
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
