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

  # The error codes of a status-1 reply: a define per code, and an X-macro list with the names in
  # the C++ spelling (other -> Other) for the enums built from it.
  if(NOT text MATCHES "enum ErrorCode {([^}]*)}")
    message(FATAL_ERROR "${S_SCHEMA}: no enum ErrorCode")
  endif()
  string(REGEX MATCHALL "[a-z_0-9]+ = [0-9]+" codes "${CMAKE_MATCH_1}")
  set(code_defines "")
  set(code_list "#define TESSARN_BRIDGE_ERROR_CODES(X)")
  foreach(code IN LISTS codes)
    string(REGEX REPLACE "([a-z_0-9]+) = ([0-9]+)" "\\1" name "${code}")
    string(REGEX REPLACE "([a-z_0-9]+) = ([0-9]+)" "\\2" number "${code}")
    string(TOUPPER ${name} upper)
    string(APPEND code_defines "#define TESSARN_BRIDGE_ERROR_${upper} ${number}\n")
    string(REPLACE "_" ";" words ${name})
    set(pascal "")
    foreach(word IN LISTS words)
      string(SUBSTRING ${word} 0 1 head)
      string(SUBSTRING ${word} 1 -1 tail)
      string(TOUPPER ${head} head)
      string(APPEND pascal "${head}${tail}")
    endforeach()
    string(APPEND code_list " \\\n    X(${pascal}, ${number})")
  endforeach()

  set(content "/* Generated from bridge/schema/bridge.schema at configure time; do not edit. */
#ifndef TESSARN_BRIDGE_SCHEMA_H
#define TESSARN_BRIDGE_SCHEMA_H

/* First 32 bits of SHA-256 over the schema without comments and with white space collapsed. */
#define TESSARN_BRIDGE_CONTENT_HASH ((int32_t)(${value}LL))
#define TESSARN_BRIDGE_SCHEMA_SHA256 \"${digest}\"
#define TESSARN_BRIDGE_FUNCTION_COUNT ${count}

${defines}
/* Error codes of a status-1 reply (enum ErrorCode). */
${code_defines}${code_list}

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
