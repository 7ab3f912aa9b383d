# GoogleTest for the project's tests, with a test listing that the build's environment cannot empty.
#
# gtest_discover_tests lists a test binary's tests when the binary is built, by running it with
# --gtest_list_tests in the environment the build runs in. A GTEST_FILTER (or another GTEST_*
# flag, a GTEST_FLAGFILE) left in that environment would make the binary register fewer tests, or
# none, and those would drop out of every later run unseen. The listing therefore runs through a
# script of ours that first clears what the test runner (scripts/run-ctest.py) clears for the
# tests, then hands over to CMake's own script.
find_package(GTest REQUIRED)
include(GoogleTest)
if(NOT DEFINED _GOOGLETEST_DISCOVER_TESTS_SCRIPT OR NOT EXISTS "${_GOOGLETEST_DISCOVER_TESTS_SCRIPT}")
  message(FATAL_ERROR "CMake's GoogleTest module keeps its test listing script elsewhere than this "
                      "project expects (_GOOGLETEST_DISCOVER_TESTS_SCRIPT): cmake/TavrixGoogleTest.cmake "
                      "must learn where, or test binaries would be listed in the build's environment")
endif()
if(NOT _GOOGLETEST_DISCOVER_TESTS_SCRIPT STREQUAL "${CMAKE_BINARY_DIR}/tavrix-gtest-list.cmake")
  set(TAVRIX_GTEST_LIST_SCRIPT "${_GOOGLETEST_DISCOVER_TESTS_SCRIPT}")
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/tavrix-gtest-list.cmake" @ONLY CONTENT [=[
# Made by cmake/TavrixGoogleTest.cmake: lists a test binary's tests for CTest without the
# environment's NODE_OPTIONS, NODE_TEST_* and GTEST_* variables.
execute_process(COMMAND "${CMAKE_COMMAND}" -E environment OUTPUT_VARIABLE environment)
string(REGEX MATCHALL "(^|\n)(NODE_OPTIONS|NODE_TEST_[A-Za-z0-9_]*|GTEST_[A-Za-z0-9_]*)=" names "${environment}")
foreach(name IN LISTS names)
  string(REGEX REPLACE "^\n?(.*)=$" "\\1" name "${name}")
  unset(ENV{${name}})
endforeach()
include("@TAVRIX_GTEST_LIST_SCRIPT@")
]=])
  set(_GOOGLETEST_DISCOVER_TESTS_SCRIPT "${CMAKE_BINARY_DIR}/tavrix-gtest-list.cmake")
endif()
