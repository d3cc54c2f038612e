# The settings test reads the sources and docs/settings.md.
target_compile_definitions(${PGM_TEST_TARGET} PRIVATE PGM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
