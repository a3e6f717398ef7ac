# Run after a test program is built (cmake -P): lists its GoogleTest suites
# and writes one CTest entry per suite, "<PREFIX><Suite>", running
# --gtest_filter=<Suite>.* in one process. One process per suite instead of
# one per case: starting a sanitized program costs more than most cases.
# A failing entry's output still names the failing cases ("[  FAILED  ]").
#
# Inputs: BINARY, PREFIX, OUTPUT, TIMEOUT, WORKING_DIRECTORY, and SLOW_SUITES
# ("Suite=seconds,...": those suites' own time-outs).

execute_process(
  COMMAND "${BINARY}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE result
  TIMEOUT 120)
if(NOT result EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "could not list the tests of ${BINARY} (${result}):\n${listing}${listing_errors}")
endif()

# A suite counts as skipped only when every case in it skipped and none
# failed: the summary then ends with the list of skipped cases.
set(all_skipped "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)*$")

set(script "")
# Suite names hold neither ";" nor brackets; parameter comments may, and
# would upset the list split.
string(REGEX REPLACE "[][;]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suite lines start in column one ("Suite." or "Suite/0.  # TypeParam = ...");
  # case lines are indented.
  if(line MATCHES "^[ \t]" OR NOT line MATCHES "^([^ \t#]+)\\.")
    continue()
  endif()
  set(suite "${CMAKE_MATCH_1}")
  # A suite named "...Child" runs only in a child process that another
  # suite's case starts with the settings it needs; alone it would skip.
  if(suite MATCHES "Child$")
    continue()
  endif()
  set(name "${PREFIX}${suite}")
  set(timeout ${TIMEOUT})
  if(",${SLOW_SUITES}," MATCHES ",${suite}=([0-9]+),")
    set(timeout ${CMAKE_MATCH_1})
  endif()
  string(APPEND script
    "add_test([==[${name}]==] [==[${BINARY}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${timeout}"
    " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
    " SKIP_REGULAR_EXPRESSION [==[${all_skipped}]==])\n")
  if(suite MATCHES "^DISABLED_|/DISABLED_")
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
  endif()
endforeach()

file(WRITE "${OUTPUT}" "${script}")
