# pgmrun's commands run in-process on worlds the tests build (on the virtual clock), with the
# example files of the build.
target_link_libraries(${PGM_TEST_TARGET} PRIVATE pgmrun_commands)
add_dependencies(${PGM_TEST_TARGET} pgm_examples)
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE PGM_EXAMPLES_DIR="${PROJECT_BINARY_DIR}/examples")
