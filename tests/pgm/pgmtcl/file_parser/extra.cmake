# The pgmrun test runs the built front end.
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE PGMRUN_PATH="$<TARGET_FILE:pgmrun>")
add_dependencies(${PGM_TEST_TARGET} pgmrun)

# The RBF truncation loop once more under AddressSanitizer: the report, the report framework, the
# bitstream analyser and the little-endian readers are compiled here with the sanitizer and take the
# place of their uninstrumented copies in the libraries, which provide everything else.
file(GLOB _bitasm_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/proglib/bitstream/*.cpp)
add_executable(test_rbf_truncation_asan
               ${CMAKE_CURRENT_LIST_DIR}/rbf_truncation_test.cpp
               ${PROJECT_SOURCE_DIR}/pgm/pgmtcl/pgmtcl_file_parser.cpp
               ${PROJECT_SOURCE_DIR}/pgm/pgmtcl/pgmtcl_file_parser_rbf.cpp
               ${_bitasm_sources}
               ${PROJECT_SOURCE_DIR}/platform/proglib/proglib_common.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/sdm_bitstream_builder.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/sdm_rbf_samples.cpp)
target_compile_options(test_rbf_truncation_asan PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                       -fno-sanitize-recover=all)
target_link_options(test_rbf_truncation_asan PRIVATE -fsanitize=address,undefined)
target_link_libraries(test_rbf_truncation_asan PRIVATE pgm_test_support GTest::gtest GTest::gtest_main)
add_test(NAME rbf_truncation_under_asan COMMAND test_rbf_truncation_asan)
set_tests_properties(rbf_truncation_under_asan PROPERTIES LABELS pgm/pgmtcl/file_parser)
