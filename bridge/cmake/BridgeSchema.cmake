# tessarn_bridge_schema(SCHEMA <file> OUTPUT <header>): derive the content hash and the function ids
# from the bridge schema. Runs at configure time; the schema is a configure dependency, so any edit
# regenerates the header for libtessarn.so and the UI side alike.
function(tessarn_bridge_schema)
  cmake_parse_arguments(S "" "SCHEMA;OUTPUT" "" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${S_SCHEMA})
  file(READ ${S_SCHEMA} text)
  # Comments and layout do not count: only the definition does.
  string(REGEX REPLACE "#[^\n]*" "" text "${text}")
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${text}")
  string(STRIP "${text}" text)
  string(SHA256 digest "${text}")
  string(SUBSTRING ${digest} 0 8 prefix)
  math(EXPR value "0x${prefix}")
  if(value GREATER_EQUAL 2147483648)
    math(EXPR value "${value} - 4294967296")
  endif()

  string(REGEX MATCHALL "function [0-9]+ [a-z_]+" functions "${text}")
  set(defines "")
  set(count 0)
  foreach(fn IN LISTS functions)
    string(REGEX REPLACE "function ([0-9]+) ([a-z_]+)" "\\1" id "${fn}")
    string(REGEX REPLACE "function ([0-9]+) ([a-z_]+)" "\\2" name "${fn}")
    string(TOUPPER ${name} upper)
    string(APPEND defines "#define TESSARN_BRIDGE_FN_${upper} ${id}\n")
    math(EXPR count "${count} + 1")
  endforeach()

  set(content "/* Generated from bridge/schema/bridge.schema at configure time; do not edit. */
#ifndef TESSARN_BRIDGE_SCHEMA_H
#define TESSARN_BRIDGE_SCHEMA_H

/* First 32 bits of SHA-256 over the schema without comments and with white space collapsed. */
#define TESSARN_BRIDGE_CONTENT_HASH ((int32_t)(${value}LL))
#define TESSARN_BRIDGE_SCHEMA_SHA256 \"${digest}\"
#define TESSARN_BRIDGE_FUNCTION_COUNT ${count}

${defines}
#endif
")
  # Rewrite only on change so dependants do not rebuild needlessly.
  if(EXISTS ${S_OUTPUT})
    file(READ ${S_OUTPUT} old)
  else()
    set(old "")
  endif()
  if(NOT old STREQUAL content)
    file(WRITE ${S_OUTPUT} "${content}")
  endif()
endfunction()
