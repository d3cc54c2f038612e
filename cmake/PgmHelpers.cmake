# Source lists are globbed per folder so that adding a source file needs no edit of a shared list.
function(pgm_glob_sources out)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.cc ${dir}/*.c)
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# With PGM_PCH a library's sources start from the standard and {fmt} headers compiled once, by the
# first library (corelib) for all of them: they are compiled alike.
function(pgm_precompile_library target)
  if(NOT PGM_PCH)
    return()
  endif()
  if(target STREQUAL "pgm_corelib")
    target_precompile_headers(${target} PRIVATE
                              $<$<COMPILE_LANGUAGE:CXX>:${PROJECT_SOURCE_DIR}/platform/corelib/corelib_precompiled.h>)
  else()
    target_precompile_headers(${target} REUSE_FROM pgm_corelib)
  endif()
endfunction()

# The tests of a program in batches of PGM_TESTS_PER_PROCESS, each batch one ctest test run in one
# process (cmake/PgmTestBatches.cmake, read by ctest before it runs the tests).
function(pgm_add_test_batches name label)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_batches.cmake)
  file(GENERATE OUTPUT ${script} CONTENT
"set(PGM_BATCH_PROGRAM \"$<TARGET_FILE:${name}>\")
set(PGM_BATCH_NAME \"${name}\")
set(PGM_BATCH_SIZE ${PGM_TESTS_PER_PROCESS})
set(PGM_BATCH_DIR \"${CMAKE_CURRENT_BINARY_DIR}\")
set(PGM_BATCH_LABEL \"${label}\")
set(PGM_BATCH_SETTINGS_DIR \"${CMAKE_CURRENT_BINARY_DIR}/no_settings\")
set(PGM_BATCH_LISTING \"${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.txt\")
set(PGM_BATCH_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
include(\"${PROJECT_SOURCE_DIR}/cmake/PgmTestBatches.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# One GoogleTest executable per test folder; every test runs in its own process under CTest,
# because the system keeps process-wide statics (the sanitizer builds run them in batches, see
# PGM_TESTS_PER_PROCESS; tests/own_process.txt names the suites that must start a process).
function(pgm_add_test_dir dir)
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${dir})
  string(REPLACE "/" "_" name "test_${rel}")
  add_executable(${name} ${sources} $<TARGET_OBJECTS:pgm_test_harness>)
  target_link_libraries(${name} PRIVATE pgm_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_options(${name} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${PGM_TEST_OPTIMIZATION}>)
  if(PGM_PCH)
    target_precompile_headers(${name} REUSE_FROM pgm_test_harness)
  endif()
  # The settings file is read on first use: a test never sees the settings of the user who runs it,
  # and each test process works in a folder of its own beneath this one (tests/harness).
  if(PGM_TESTS_PER_PROCESS GREATER 1)
    pgm_add_test_batches(${name} ${rel})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                         PROPERTIES LABELS ${rel} ENVIRONMENT "PGM_SETTINGS_DIR=${CMAKE_CURRENT_BINARY_DIR}/no_settings")
  endif()
  if(EXISTS ${dir}/extra.cmake)
    set(PGM_TEST_TARGET ${name})
    include(${dir}/extra.cmake)
  endif()
endfunction()

# The sources of cmake/unity_alone.txt stay out of the batches of a batched build, in every folder
# that defines targets.
function(pgm_compile_alone_the_listed_sources)
  set(list_file ${PROJECT_SOURCE_DIR}/cmake/unity_alone.txt)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} lines REGEX "^[^#]")
  list(TRANSFORM lines STRIP)
  list(FILTER lines EXCLUDE REGEX "^$")
  list(TRANSFORM lines PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  get_property(folders DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  set_source_files_properties(${sources} DIRECTORY ${PROJECT_SOURCE_DIR} ${folders}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
