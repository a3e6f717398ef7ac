# The inspection tool, run as a person runs it.
add_dependencies(tests_platform machost)
target_compile_definitions(tests_platform PRIVATE MACHOST_TOOL="$<TARGET_FILE:machost>")
