# The pgmrun test runs the built front end.
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE PGMRUN_PATH="$<TARGET_FILE:pgmrun>")
add_dependencies(${PGM_TEST_TARGET} pgmrun)
