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
# names are "<folder>.<Suite>.<Test>".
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
  gtest_discover_tests(tests_${folder} TEST_PREFIX "${folder}." DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
