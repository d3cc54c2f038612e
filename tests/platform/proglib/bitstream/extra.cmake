# The truncation loop once more under AddressSanitizer, built from the analyser's own sources (with the
# common helpers that decode its fields and the file service they read with) rather than from a
# second build of the libraries; the device index the bitstream analysis names devices with comes
# from the platform library, uninstrumented.
file(GLOB _bitasm_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/proglib/bitstream/*.cpp)
add_executable(test_bitasm_truncation_asan
               ${CMAKE_CURRENT_LIST_DIR}/truncation_test.cpp
               ${_bitasm_sources}
               ${PROJECT_SOURCE_DIR}/platform/proglib/proglib_common.cpp
               ${PROJECT_SOURCE_DIR}/platform/corelib/corelib_fileio.cpp
               ${PROJECT_SOURCE_DIR}/tests/support/report_signature_builder.cpp)
target_include_directories(test_bitasm_truncation_asan PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(test_bitasm_truncation_asan PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                       -fno-sanitize-recover=all)
target_link_options(test_bitasm_truncation_asan PRIVATE -fsanitize=address,undefined)
target_link_libraries(test_bitasm_truncation_asan PRIVATE pgmplatform fmt::fmt GTest::gtest GTest::gtest_main)
add_test(NAME bitasm_truncation_under_asan COMMAND test_bitasm_truncation_asan)
set_tests_properties(bitasm_truncation_under_asan PROPERTIES LABELS platform/proglib/bitstream)
