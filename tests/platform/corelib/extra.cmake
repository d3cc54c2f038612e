add_library(pgm_test_plugin MODULE ${CMAKE_CURRENT_LIST_DIR}/test_plugin.c)
add_dependencies(${PGM_TEST_TARGET} pgm_test_plugin)
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE PGM_TEST_PLUGIN_PATH="$<TARGET_FILE:pgm_test_plugin>")
