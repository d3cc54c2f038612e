# The README's examples run as shown: pgmrun lines, a chain description, a hardware description
# and a Tcl session, read from the README itself.
find_program(PGM_TCLSH NAMES tclsh8.6 tclsh REQUIRED)
add_dependencies(${PGM_TEST_TARGET} pgmrun chainshell pgm_examples)
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE
  PGMRUN_PATH="$<TARGET_FILE:pgmrun>"
  PGM_TCLSH="${PGM_TCLSH}"
  PGM_README_PATH="${PROJECT_SOURCE_DIR}/README.md"
  PGM_BUILD_DIR="${PROJECT_BINARY_DIR}"
  PGM_SANITIZER_PRELOAD="${PGM_SANITIZER_PRELOAD}")
