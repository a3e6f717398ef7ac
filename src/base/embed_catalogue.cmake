# Turns the message catalogue (catalogue.json) into a C++ source that holds
# its bytes, so the texts travel inside the program and stay plain data.
# Usage: cmake -DINPUT=<catalogue.json> -DOUTPUT=<generated .cpp> -P embed_catalogue.cmake
#
# The document is checked here so that a malformed catalogue fails the build
# rather than the program's start-up: it must be valid JSON with the tables
# "en" and "zh" as objects. (The program checks at start-up that every text
# is a string, and the catalogue tests check the tables' contents.)

if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "embed_catalogue: INPUT and OUTPUT are required")
endif()

file(READ "${INPUT}" document)
foreach(language en zh)
  string(JSON table_type ERROR_VARIABLE error TYPE "${document}" ${language})
  if(error)
    message(FATAL_ERROR "embed_catalogue: ${INPUT}: table \"${language}\": ${error}")
  endif()
  if(NOT table_type STREQUAL "OBJECT")
    message(FATAL_ERROR "embed_catalogue: ${INPUT}: table \"${language}\" is ${table_type}, not an object")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the array into lines of 32 bytes for the compiler's and a reader's sake.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp"
"// Generated from catalogue.json by embed_catalogue.cmake; do not edit.
#include <cstddef>

namespace tessaro::detail {

extern const unsigned char kCatalogueJson[];
extern const std::size_t kCatalogueJsonSize;

const unsigned char kCatalogueJson[] = {
${bytes}
};
const std::size_t kCatalogueJsonSize = ${byte_count};

}  // namespace tessaro::detail
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
