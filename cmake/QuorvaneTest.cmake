# quorvane_add_gtest(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# Builds one GoogleTest program and registers it with CTest.
find_package(GTest REQUIRED)

# quorvane_missing_peer(<message>): a peer the tests compare with is not installed. A warning
# (its tests are left out), or an error where QUORVANE_REQUIRE_PEERS is set in the environment
# to anything but 0, as scripts/test sets it: there every peer has just been installed.
function(quorvane_missing_peer message)
  if(DEFINED ENV{QUORVANE_REQUIRE_PEERS} AND NOT "$ENV{QUORVANE_REQUIRE_PEERS}" STREQUAL ""
     AND NOT "$ENV{QUORVANE_REQUIRE_PEERS}" STREQUAL "0")
    message(FATAL_ERROR "${message}; QUORVANE_REQUIRE_PEERS is set")
  endif()
  message(WARNING "${message}")
endfunction()

function(quorvane_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    QUORVANE_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    QUORVANE_OPENCV_CASCADES="${QUORVANE_OPENCV_CASCADES}")
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 900)
endfunction()
