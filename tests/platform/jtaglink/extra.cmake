# pgmrun cables lists the embedded default world, and refuses a malformed hardware description file.
add_test(NAME pgmrun_cables_default_world COMMAND $<TARGET_FILE:pgmrun> cables)
set_tests_properties(pgmrun_cables_default_world PROPERTIES
  ENVIRONMENT "PGM_SIM_HARDWARE="
  PASS_REGULAR_EXPRESSION "1\\) USB-Zapline \\[USB-0\\] \\(features 0xB: JTAG, passive serial, active serial\\)\n  index  device +IDCODE +IR\n  1 +ar5c10 +0x020B10DD +10\n  2 +zb2c240 +0x020A10DD +10\n  3 +ts1s40 +0x0341A0DD +10\n")

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/pgmrun_bad_hardware.txt "cable \"Lab\"\ndevice generic ir=99\n")
add_test(NAME pgmrun_cables_bad_hardware_file COMMAND $<TARGET_FILE:pgmrun> cables)
set_tests_properties(pgmrun_cables_bad_hardware_file PROPERTIES
  ENVIRONMENT "PGM_SIM_HARDWARE=${CMAKE_CURRENT_BINARY_DIR}/pgmrun_bad_hardware.txt"
  WILL_FAIL TRUE)
add_test(NAME pgmrun_cables_bad_hardware_file_message COMMAND $<TARGET_FILE:pgmrun> cables)
set_tests_properties(pgmrun_cables_bad_hardware_file_message PROPERTIES
  ENVIRONMENT "PGM_SIM_HARDWARE=${CMAKE_CURRENT_BINARY_DIR}/pgmrun_bad_hardware.txt"
  PASS_REGULAR_EXPRESSION "pgmrun_bad_hardware.txt, line 2: ir must be 2 to 32")
