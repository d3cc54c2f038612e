# The example chain descriptions the build writes, run in-process on the default world.
add_dependencies(${PGM_TEST_TARGET} pgm_examples)
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE PGM_EXAMPLES_DIR="${PROJECT_BINARY_DIR}/examples")
