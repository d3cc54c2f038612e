# The pgmrun test runs the built front end, on files of its own and on the example files the build
# writes. (The truncation loops of this folder run under AddressSanitizer and UBSan in the sanitizer
# build, preset "asan", with every other test.)
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE PGMRUN_PATH="$<TARGET_FILE:pgmrun>"
                                                      PGM_EXAMPLES_DIR="${PROJECT_BINARY_DIR}/examples")
add_dependencies(${PGM_TEST_TARGET} pgmrun pgm_examples)
target_include_directories(${PGM_TEST_TARGET} PRIVATE ${PROJECT_BINARY_DIR}/pgm/pgmtcl/report)
