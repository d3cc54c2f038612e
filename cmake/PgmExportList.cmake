# cmake -DNM=... -DMODULE=... -DOUTPUT=... -P PgmExportList.cmake
# Writes the dynamic list of the symbols a program exports for a module it loads: every symbol the
# module names, defined there or not. A program exports only those it defines, so the module takes
# each of them (its own copies of inline functions and their statics included) from the program,
# and the program's table of symbols stays small for the loader's look-ups.
execute_process(COMMAND ${NM} -D --format=just-symbols ${MODULE} OUTPUT_VARIABLE names RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} cannot read the symbols of ${MODULE}")
endif()
string(REGEX REPLACE "@[^\n]*" "" names "${names}")
string(REGEX REPLACE "\n+$" "" names "${names}")
string(REPLACE "\n" ";\n  " names "${names}")
set(text "{\n  ${names};\n};\n")
# Unchanged text keeps the program from being linked again.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
endif()
if(NOT previous STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
