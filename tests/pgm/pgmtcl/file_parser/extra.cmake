# The pgmrun test runs the built front end. (The truncation loops of this folder run under
# AddressSanitizer and UBSan in the sanitizer build, preset "asan", with every other test.)
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE PGMRUN_PATH="$<TARGET_FILE:pgmrun>")
add_dependencies(${PGM_TEST_TARGET} pgmrun)
