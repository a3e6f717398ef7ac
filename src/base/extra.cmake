# The message catalogue is data (catalogue.json); it is turned into a
# generated source at build time and parsed once when the program starts.
set(_catalogue_json ${CMAKE_SOURCE_DIR}/src/base/catalogue.json)
set(_catalogue_script ${CMAKE_SOURCE_DIR}/src/base/embed_catalogue.cmake)
set(_catalogue_cpp ${CMAKE_BINARY_DIR}/generated/base/catalogue_data.cpp)
add_custom_command(
  OUTPUT ${_catalogue_cpp}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${_catalogue_json} -DOUTPUT=${_catalogue_cpp} -P ${_catalogue_script}
  DEPENDS ${_catalogue_json} ${_catalogue_script}
  COMMENT "Embedding the message catalogue"
  VERBATIM)
target_sources(tessaro_base PRIVATE ${_catalogue_cpp})

# The configuration checks compile DNS policy expressions and match
# interface names with Unicode classes (RE2 syntax).
target_link_libraries(tessaro_base PUBLIC tessaro_re2)

# The build's identity: the source revision (with "-dirty" when the tree had
# local changes) and the time of the first build of that revision. The
# header is rewritten only when the revision changes, so configuring again
# (every scripts/run does) recompiles and relinks nothing.
execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} rev-parse --short HEAD
  OUTPUT_VARIABLE _git_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_git_commit)
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE _git_dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_git_dirty)
    string(APPEND _git_commit "-dirty")
  endif()
else()
  set(_git_commit "unknown")
endif()
set(_build_info_h ${CMAKE_BINARY_DIR}/generated/base/build_info_values.h)
set(_commit_line "#define TESSARO_GIT_COMMIT \"${_git_commit}\"")
set(_old_commit_line "")
if(EXISTS ${_build_info_h})
  file(STRINGS ${_build_info_h} _old_commit_line REGEX "^#define TESSARO_GIT_COMMIT ")
endif()
if(NOT _old_commit_line STREQUAL _commit_line)
  string(TIMESTAMP _build_time "%Y-%m-%dT%H:%M:%SZ" UTC)
  file(WRITE ${_build_info_h}
    "// Written when the build is configured at a new source revision.\n"
    "${_commit_line}\n"
    "#define TESSARO_BUILD_TIME \"${_build_time}\"\n")
endif()
target_include_directories(tessaro_base PRIVATE ${CMAKE_BINARY_DIR}/generated)
