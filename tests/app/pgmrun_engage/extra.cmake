# The test runs the built pgmrun.
add_dependencies(${PGM_TEST_TARGET} pgmrun)
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE PGMRUN_PATH="$<TARGET_FILE:pgmrun>")
# The terminal test runs an example description the build writes.
add_dependencies(${PGM_TEST_TARGET} pgm_examples)
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE PGM_EXAMPLES_DIR="${PROJECT_BINARY_DIR}/examples")
