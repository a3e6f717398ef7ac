# Helpers that keep the per-folder build rules in one place, so adding a
# source file never means editing a CMake list.

# tessaro_library(<folder> DEPS <targets...>)
# Builds src/<folder>/**/*.cpp into the static library tessaro_<folder>.
# A folder without sources yet becomes an interface library so that the
# dependency chain stays intact.
function(tessaro_library folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(deps)
  foreach(d ${ARG_DEPS})
    if(TARGET tessaro_${d})
      list(APPEND deps tessaro_${d})
    else()
      list(APPEND deps ${d})
    endif()
  endforeach()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX ".*/main[^/]*\\.cpp$")
  if(sources)
    add_library(tessaro_${folder} STATIC ${sources})
    target_include_directories(tessaro_${folder} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(tessaro_${folder} PUBLIC ${deps})
  else()
    add_library(tessaro_${folder} INTERFACE)
    target_include_directories(tessaro_${folder} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(tessaro_${folder} INTERFACE ${deps})
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/src/${folder}/extra.cmake)
    include(${CMAKE_SOURCE_DIR}/src/${folder}/extra.cmake)
  endif()
endfunction()

# Shared fakes for the test suites (tests/fakes/*.cpp).
function(tessaro_fakes)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fakes/*.cpp)
  if(sources)
    add_library(tessaro_fakes STATIC ${sources})
    target_link_libraries(tessaro_fakes PUBLIC tessaro_shell GTest::gmock)
  else()
    add_library(tessaro_fakes INTERFACE)
    target_link_libraries(tessaro_fakes INTERFACE tessaro_shell)
  endif()
  target_include_directories(tessaro_fakes INTERFACE ${CMAKE_SOURCE_DIR}/tests)
endfunction()

# tessaro_test_suite(<folder>)
# One GoogleTest binary per folder from tests/<folder>/**/*_test.cpp; CTest
# names are "<folder>.<Suite>", one entry per suite.
function(tessaro_test_suite folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  file(GLOB_RECURSE helpers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_helper.cpp)
  add_executable(tests_${folder} ${sources} ${helpers})
  set(lib tessaro_${folder})
  if(NOT TARGET ${lib})
    set(lib tessaro_shell)
  endif()
  target_link_libraries(tests_${folder} PRIVATE ${lib} tessaro_fakes GTest::gtest_main GTest::gmock)
  target_include_directories(tests_${folder} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(tests_${folder} PRIVATE
    TESSARO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TESSARO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(EXISTS ${CMAKE_SOURCE_DIR}/tests/${folder}/extra.cmake)
    include(${CMAKE_SOURCE_DIR}/tests/${folder}/extra.cmake)
  endif()
  tessaro_register_suites(tests_${folder} "${folder}.")
endfunction()

# tessaro_register_suites(<target> <prefix>)
# After each build of <target>, lists its GoogleTest suites and registers one
# CTest entry "<prefix><Suite>" per suite (see gtest_suites.cmake). Until the
# program is built, a single placeholder entry fails and says so. A folder's
# extra.cmake may set TESSARO_SLOW_SUITES ("Suite=seconds,...") for suites
# that need longer than the 900 s every other entry gets.
function(tessaro_register_suites target prefix)
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -DBINARY=$<TARGET_FILE:${target}> -DPREFIX=${prefix} -DOUTPUT=${suites_file}
      -DTIMEOUT=900 "-DSLOW_SUITES=${TESSARO_SLOW_SUITES}" -DWORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}
      -P ${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake
    BYPRODUCTS ${suites_file}
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS [==[${suites_file}]==])\n"
    "  include([==[${suites_file}]==])\n"
    "else()\n"
    "  add_test([==[${prefix}NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Shell tests of the project's scripts: tests/scripts/<name>_test.sh becomes
# the CTest entry "scripts.<Name>" (setup_decisions_test.sh: scripts.SetupDecisions).
# TESSARO_BINARY_DIR names this build, for the programs a test drives.
function(tessaro_script_tests)
  file(GLOB scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/scripts/*_test.sh)
  foreach(script ${scripts})
    get_filename_component(base ${script} NAME)
    string(REGEX REPLACE "_test\\.sh$" "" base ${base})
    string(REPLACE "_" ";" words ${base})
    set(name "")
    foreach(word ${words})
      string(SUBSTRING ${word} 0 1 first)
      string(SUBSTRING ${word} 1 -1 rest)
      string(TOUPPER ${first} first)
      string(APPEND name ${first}${rest})
    endforeach()
    add_test(NAME scripts.${name} COMMAND bash ${script})
    set_tests_properties(scripts.${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "TESSARO_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()
