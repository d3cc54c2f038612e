# Runs a real tclsh on the session script beside this file against a simulated world it describes.
find_program(PGM_TCLSH NAMES tclsh8.6 tclsh REQUIRED)
add_dependencies(${PGM_TEST_TARGET} chainshell)
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE
  PGM_TCLSH="${PGM_TCLSH}"
  PGM_TCL_SESSION_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/session_test.tcl"
  PGM_BUILD_DIR="${PROJECT_BINARY_DIR}"
  PGM_SANITIZER_PRELOAD="${PGM_SANITIZER_PRELOAD}"
  PGM_CHAINSHELL_PATH="$<TARGET_FILE:chainshell>")
