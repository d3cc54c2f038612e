# The test runs the built pgmrun.
add_dependencies(${PGM_TEST_TARGET} pgmrun)
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE PGMRUN_PATH="$<TARGET_FILE:pgmrun>"
                                                      PGMRUN_LINKED_STATIC=$<BOOL:${PGM_STATIC_PGMRUN}>)
