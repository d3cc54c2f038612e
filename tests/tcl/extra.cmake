# Runs a real tclsh on the scripts beside this file, with the build folder on auto_path.
find_program(PGM_TCLSH NAMES tclsh8.6 tclsh REQUIRED)
add_library(pgmtcl_post_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/probe/pgmtcl_post_probe.cc)
target_link_libraries(pgmtcl_post_probe PRIVATE chainshell)
add_dependencies(${PGM_TEST_TARGET} pgmtcl_post_probe chainshell)
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE
  PGM_TCLSH="${PGM_TCLSH}"
  PGM_TCL_SCRIPTS_DIR="${CMAKE_CURRENT_LIST_DIR}"
  PGM_BUILD_DIR="${PROJECT_BINARY_DIR}"
  PGM_SANITIZER_PRELOAD="${PGM_SANITIZER_PRELOAD}"
  PGM_CHAINSHELL_PATH="$<TARGET_FILE:chainshell>"
  PGM_TCL_PROBE_PATH="$<TARGET_FILE:pgmtcl_post_probe>")
