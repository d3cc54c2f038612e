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

# A check of the sources before anything compiles: CHECKER reads the files of the FOLDERS with the
# EXTENSIONS given and the table, and runs again whenever one of them or the checker changes. The
# stamp it leaves is set in `out_stamp`.
function(pgm_add_source_check out_stamp name checker comment)
  cmake_parse_arguments(ARG "" "" "FOLDERS;EXTENSIONS" ${ARGN})
  set(patterns)
  foreach(folder IN LISTS ARG_FOLDERS)
    foreach(ext IN LISTS ARG_EXTENSIONS)
      list(APPEND patterns ${PROJECT_SOURCE_DIR}/${folder}/*.${ext})
    endforeach()
  endforeach()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${patterns})
  set(stamp ${PROJECT_BINARY_DIR}/${name}.checked)
  add_custom_command(OUTPUT ${stamp}
                     COMMAND bash ${checker} ${PROJECT_SOURCE_DIR} ${PGM_LAYER_TABLE}
                     COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
                     DEPENDS ${files} ${PGM_LAYER_TABLE} ${checker}
                     COMMENT "${comment}" VERBATIM)
  set(${out_stamp} ${stamp} PARENT_SCOPE)
endfunction()

function(pgm_add_layer_check)
  pgm_add_source_check(layers_stamp layers ${PGM_LAYER_CHECKER} "Checking includes against the layers (cmake/layers.txt)"
                       FOLDERS platform pgm h app EXTENSIONS h hpp c cc cpp)
  # Every target is batched, the tests' and benchmarks' too: their sources' names are checked as well.
  pgm_add_source_check(names_stamp batch_names ${PGM_BATCH_NAME_CHECKER}
                       "Checking the names sources share in a batch (scripts/check_batch_names.sh)"
                       FOLDERS platform pgm h app tests bench examples EXTENSIONS h hpp inc c cc cpp)
  add_custom_target(pgm_layer_check DEPENDS ${layers_stamp} ${names_stamp})
endfunction()
