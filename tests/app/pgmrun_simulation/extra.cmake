# The tests run the built pgmrun on the example files the build writes.
add_dependencies(${PGM_TEST_TARGET} pgmrun pgm_examples)
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE PGMRUN_PATH="$<TARGET_FILE:pgmrun>"
                                                      PGM_EXAMPLES_DIR="${PROJECT_BINARY_DIR}/examples")
