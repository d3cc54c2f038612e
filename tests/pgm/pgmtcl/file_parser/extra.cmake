# The pgmrun test runs the built front end.
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE PGMRUN_PATH="$<TARGET_FILE:pgmrun>")
add_dependencies(${PGM_TEST_TARGET} pgmrun)

# The RBF, RPD, JIC, POF, SOF and PMSF truncation loops once more under AddressSanitizer: the reports, the report
# framework, the bitstream analyser, the container reader and the little-endian readers are compiled here with the sanitizer and take the
# place of their uninstrumented copies in the libraries, which provide everything else.
file(GLOB _bitasm_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/proglib/bitstream/*.cpp)
add_executable(test_report_truncation_asan
               ${CMAKE_CURRENT_LIST_DIR}/rbf_truncation_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/sof_truncation_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/rpd_truncation_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/stream_truncation_test.cpp
               ${PROJECT_SOURCE_DIR}/pgm/pgmtcl/pgmtcl_file_parser.cpp
               ${PROJECT_SOURCE_DIR}/pgm/pgmtcl/pgmtcl_file_parser_rbf.cpp
               ${PROJECT_SOURCE_DIR}/pgm/pgmtcl/pgmtcl_file_parser_rpd.cpp
               ${PROJECT_SOURCE_DIR}/pgm/pgmtcl/pgmtcl_file_parser_jic.cpp
               ${PROJECT_SOURCE_DIR}/pgm/pgmtcl/pgmtcl_file_parser_pof.cpp
               ${PROJECT_SOURCE_DIR}/pgm/pgmtcl/pgmtcl_rsu.cpp
               ${PROJECT_SOURCE_DIR}/pgm/pgmtcl/pgmtcl_file_parser_sof.cpp
               ${PROJECT_SOURCE_DIR}/pgm/pgmtcl/pgmtcl_sof_option_groups.cpp
               ${PROJECT_SOURCE_DIR}/pgm/pgmtcl/pgmtcl_file_parser_pmsf.cpp
               ${PROJECT_SOURCE_DIR}/pgm/pgmtcl/pgmtcl_owner_root_key_hash.cpp
               ${PROJECT_SOURCE_DIR}/platform/proglib/proglib_container.cpp
               ${_bitasm_sources}
               ${PROJECT_SOURCE_DIR}/platform/proglib/proglib_common.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/sdm_bitstream_builder.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/sdm_rbf_samples.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/sdm_flash_image_builder.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/sdm_flash_samples.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/sdm_packet_stream_builder.cpp)
target_compile_options(test_report_truncation_asan PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                       -fno-sanitize-recover=all)
target_link_options(test_report_truncation_asan PRIVATE -fsanitize=address,undefined)
target_link_libraries(test_report_truncation_asan PRIVATE pgm_test_support GTest::gtest GTest::gtest_main)
add_test(NAME report_truncation_under_asan COMMAND test_report_truncation_asan)
set_tests_properties(report_truncation_under_asan PROPERTIES LABELS pgm/pgmtcl/file_parser)
