# The layers of cmake/layers.txt: every platform/ folder becomes an object library that names the
# folders it may use, and the build checks every include against the table before it compiles.
set(PGM_LAYER_TABLE ${PROJECT_SOURCE_DIR}/cmake/layers.txt)
set(PGM_LAYER_CHECKER ${PROJECT_SOURCE_DIR}/scripts/check_layers.sh)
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

# The check runs again whenever a file of a layered folder, the table or the checker changes.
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
  add_custom_target(pgm_layer_check DEPENDS ${stamp})
endfunction()
