# tessarn_warnings(target [CODEC]): the project's warning set; CODEC adds -Wconversion for byte codecs.
function(tessarn_warnings target)
  cmake_parse_arguments(W "CODEC" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(W_CODEC)
    target_compile_options(${target} PRIVATE -Wconversion -Wsign-conversion)
  endif()
  if(TESSARN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The third-party vault files: beside the clone, never inside it.
get_filename_component(_tessarn_fixtures "${CMAKE_CURRENT_LIST_DIR}/../../shared/fixtures" ABSOLUTE)
set(TESSARN_FIXTURES_DIR "${_tessarn_fixtures}" CACHE PATH "Folder of the third-party vault files")

# tessarn_gtest(target SOURCES ... [LIBS ...] [LABELS label]): one GoogleTest binary per module,
# registered with CTest. One label only: gtest_discover_tests cannot pass a list through. Tests that
# take seconds (interop peers) use the label "slow", which the sanitizer pass skips.
function(tessarn_gtest target)
  cmake_parse_arguments(T "" "WORKING_DIRECTORY" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  # TESSARN_REQUIRE_FIXTURES(): tests that read the third-party vault files skip without them.
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  tessarn_warnings(${target})
  # The product names every member of a record it builds, so a new field cannot be forgotten
  # where one record is copied into another; a test names the members it is about.
  target_compile_options(${target} PRIVATE -Wno-missing-field-initializers)
  target_compile_definitions(${target} PRIVATE
    TESSARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TESSARN_FIXTURES_DIR="${TESSARN_FIXTURES_DIR}"
    TESSARN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST WORKING_DIRECTORY ${T_WORKING_DIRECTORY}
    PROPERTIES LABELS "${T_LABELS}" DISCOVERY_TIMEOUT 60)
endfunction()
