# The layers of cmake/layers.txt: every platform/ folder becomes an object library that names the
# folders it may use, and the build checks every include against the table before it compiles.
set(PGM_LAYER_TABLE ${PROJECT_SOURCE_DIR}/cmake/layers.txt)
set(PGM_LAYER_CHECKER ${PROJECT_SOURCE_DIR}/scripts/check_layers.sh)
# The names each source declares or brings in at file scope, against what the batched build needs.
set(PGM_BATCH_NAME_CHECKER ${PROJECT_SOURCE_DIR}/scripts/check_batch_names.sh)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PGM_LAYER_TABLE})

# Reads the table: PGM_LAYERS lists the folders lowest first, PGM_LAYER_USES_<folder> (slashes as
# underscores) the folders each may use.
function(pgm_read_layers)
  file(STRINGS ${PGM_LAYER_TABLE} lines)
  set(folders)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" words "${line}")
    list(POP_FRONT words folder)
    list(APPEND folders ${folder})
    string(REPLACE "/" "_" key ${folder})
    set(PGM_LAYER_USES_${key} ${words} PARENT_SCOPE)
  endforeach()
  set(PGM_LAYERS ${folders} PARENT_SCOPE)
endfunction()

# The checks run again whenever a file they read, the table or a checker changes.
function(pgm_add_layer_check)
  set(patterns)
  foreach(folder IN ITEMS platform pgm h app)
    foreach(ext IN ITEMS h hpp c cc cpp)
      list(APPEND patterns ${PROJECT_SOURCE_DIR}/${folder}/*.${ext})
    endforeach()
  endforeach()
  file(GLOB_RECURSE layered_files CONFIGURE_DEPENDS ${patterns})
  set(stamp ${PROJECT_BINARY_DIR}/layers.checked)
  add_custom_command(OUTPUT ${stamp}
                     COMMAND bash ${PGM_LAYER_CHECKER} ${PROJECT_SOURCE_DIR} ${PGM_LAYER_TABLE}
                     COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
                     DEPENDS ${layered_files} ${PGM_LAYER_TABLE} ${PGM_LAYER_CHECKER}
                     COMMENT "Checking includes against the layers (cmake/layers.txt)" VERBATIM)
  # Every target is batched, the tests' and benchmarks' too: their sources are checked as well.
  set(patterns)
  foreach(folder IN ITEMS platform pgm h app tests bench examples)
    foreach(ext IN ITEMS h hpp inc c cc cpp)
      list(APPEND patterns ${PROJECT_SOURCE_DIR}/${folder}/*.${ext})
    endforeach()
  endforeach()
  file(GLOB_RECURSE batched_files CONFIGURE_DEPENDS ${patterns})
  set(names_stamp ${PROJECT_BINARY_DIR}/batch_names.checked)
  add_custom_command(OUTPUT ${names_stamp}
                     COMMAND bash ${PGM_BATCH_NAME_CHECKER} ${PROJECT_SOURCE_DIR} ${PGM_LAYER_TABLE}
                     COMMAND ${CMAKE_COMMAND} -E touch ${names_stamp}
                     DEPENDS ${batched_files} ${PGM_LAYER_TABLE} ${PGM_BATCH_NAME_CHECKER}
                     COMMENT "Checking the names sources share in a batch (scripts/check_batch_names.sh)" VERBATIM)
  add_custom_target(pgm_layer_check DEPENDS ${stamp} ${names_stamp})
endfunction()
