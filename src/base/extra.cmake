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
target_link_libraries(tessaro_base PUBLIC PkgConfig::RE2)
