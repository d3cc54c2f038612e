# Read by ctest after the test programs have listed their tests: gives the slowest ones their cost
# (tests/test_costs.txt), which ctest -j uses to start them first on a fresh build folder.
# A batched build gives its batches their costs itself (cmake/PgmTestBatches.cmake).
if(PGM_TEST_BATCHES)
  return()
endif()
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/test_costs.txt pgm_cost_lines REGEX "^[0-9]")
foreach(pgm_cost_line IN LISTS pgm_cost_lines)
  string(REGEX MATCH "^([0-9]+) (.+)$" pgm_cost_match "${pgm_cost_line}")
  set_tests_properties("${CMAKE_MATCH_2}" PROPERTIES COST ${CMAKE_MATCH_1})
endforeach()
