# Writes a header with the enumerations of an option-record schema (a .proto file) as plain C++ data,
# so that code which prints their value names needs neither protobuf nor the generated messages.
# Each enumeration E nested in messages M1.M2 becomes, in namespace PGMTCL_OPTIONS, the enum
# M1_M2_E with the enumerators M1_M2_E_VALUE (the names protoc gives them) and the table
# M1_M2_E_NAMES of {number, "VALUE"} rows in the order of the schema.
function(pgm_write_option_enum_names proto header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${proto})
  file(STRINGS ${proto} lines)
  set(scopes)       # names of the open blocks, outermost first; "-" for a block that is no scope
  set(enum_name "") # the C++ name of the enumeration being read
  set(body "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "//.*$" "" line "${line}")
    if(line MATCHES "^[ \t]*(message|enum)[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]*{")
      list(APPEND scopes ${CMAKE_MATCH_2})
      if(CMAKE_MATCH_1 STREQUAL "enum")
        list(JOIN scopes "_" enum_name)
        set(enumerators "")
        set(rows "")
      endif()
    elseif(line MATCHES "{")
      list(APPEND scopes "-")
    elseif(enum_name AND line MATCHES "^[ \t]*([A-Za-z_][A-Za-z0-9_]*)[ \t]*=[ \t]*(-?[0-9]+)")
      string(APPEND enumerators "    ${enum_name}_${CMAKE_MATCH_1} = ${CMAKE_MATCH_2},\n")
      string(APPEND rows "    {${CMAKE_MATCH_2}, \"${CMAKE_MATCH_1}\"},\n")
    endif()
    if(line MATCHES "}")
      if(enum_name)
        string(APPEND body "enum ${enum_name} : int {\n${enumerators}};\n"
                           "inline constexpr OPTION_VALUE_NAME ${enum_name}_NAMES[] = {\n${rows}};\n\n")
        set(enum_name "")
      endif()
      list(POP_BACK scopes)
    endif()
  endforeach()
  get_filename_component(proto_name ${proto} NAME)
  file(CONFIGURE OUTPUT ${header} @ONLY CONTENT
"// Written by the build from ${proto_name}: its enumerations as plain data.
#pragma once

namespace PGMTCL_OPTIONS {

struct OPTION_VALUE_NAME
{
    int number;
    const char* name;
};

@body@} // namespace PGMTCL_OPTIONS
")
endfunction()
