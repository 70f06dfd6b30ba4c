# Tests of the C interface from the outside.

# A client written in C: the public header compiled as plain C11, linked against libtessarn.so.
add_executable(tessarn_ffi_c_client ${CMAKE_CURRENT_SOURCE_DIR}/tests/c/ffi_client.c)
set_target_properties(tessarn_ffi_c_client PROPERTIES
  C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_include_directories(tessarn_ffi_c_client PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(tessarn_ffi_c_client PRIVATE tessarn)
tessarn_warnings(tessarn_ffi_c_client)
add_test(NAME bridge.ffi_c_client
  COMMAND tessarn_ffi_c_client ${CMAKE_CURRENT_SOURCE_DIR}/tests/data/ffi_vault.kdbx)
set_tests_properties(bridge.ffi_c_client PROPERTIES LABELS bridge)

# Passkeys checked by an independent relying party under node (tests/interop): slow.
file(GLOB BRIDGE_INTEROP_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/interop/*.cpp)
if(BRIDGE_INTEROP_TESTS)
  tessarn_gtest(tessarn_bridge_interop_tests SOURCES ${BRIDGE_INTEROP_TESTS}
    LIBS tessarn_bridge ${BRIDGE_MODULE_LIBS} PkgConfig::BOTAN LABELS slow)
  target_include_directories(tessarn_bridge_interop_tests PRIVATE src)
endif()
