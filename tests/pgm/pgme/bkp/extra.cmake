# The test plug-ins: one with every entry point, one with provision and prefetch only.
add_library(pgm_test_bkp_plugin MODULE ${CMAKE_CURRENT_LIST_DIR}/bkp_test_plugin.cc)
add_library(pgm_test_bkp_plugin_provision MODULE ${CMAKE_CURRENT_LIST_DIR}/bkp_test_plugin.cc)
foreach(plugin pgm_test_bkp_plugin pgm_test_bkp_plugin_provision)
  target_include_directories(${plugin} PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(${PGM_TEST_TARGET} ${plugin})
endforeach()
target_compile_definitions(pgm_test_bkp_plugin_provision PRIVATE BKP_TEST_PROVISION_ONLY)
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE
  PGM_TEST_BKP_PLUGIN="$<TARGET_FILE:pgm_test_bkp_plugin>"
  PGM_TEST_BKP_PLUGIN_PROVISION="$<TARGET_FILE:pgm_test_bkp_plugin_provision>")
