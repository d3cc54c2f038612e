# The serial flash test reads docs/simulated-hardware.md.
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE PGM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
