# Shared helpers for the project's targets.

# Warnings are errors in our own code; third-party headers are included as SYSTEM so theirs do not count.
add_library(tavrix_warnings INTERFACE)
target_compile_options(tavrix_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers>)

# tavrix_module(NAME SOURCES ... [LIBS ...]) — a static library of our own code under src/.
function(tavrix_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${M_LIBS} PRIVATE tavrix_warnings)
endfunction()

# Every registered test command starts through tests/support/test-launcher.sh, which drops the
# variables (NODE_OPTIONS, NODE_TEST_*, GTEST_*) that make a test program run fewer tests than it
# holds and still exit 0; so a test that ran nothing fails however ctest was started.
get_filename_component(_tavrix_root "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)
set(TAVRIX_TEST_LAUNCHER /bin/sh "${_tavrix_root}/tests/support/test-launcher.sh")

# tavrix_add_test(NAME [WORKING_DIRECTORY dir] COMMAND command ...) — add_test through the launcher.
function(tavrix_add_test name)
  cmake_parse_arguments(A "" "WORKING_DIRECTORY" "COMMAND" ${ARGN})
  if(NOT A_COMMAND OR A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tavrix_add_test(${name}): takes [WORKING_DIRECTORY dir] COMMAND command ...")
  endif()
  set(dir)
  if(A_WORKING_DIRECTORY)
    set(dir WORKING_DIRECTORY ${A_WORKING_DIRECTORY})
  endif()
  add_test(NAME ${name} COMMAND ${TAVRIX_TEST_LAUNCHER} ${A_COMMAND} ${dir})
endfunction()

# tavrix_test_launcher(target ...) — the tests that gtest_discover_tests or gtest_add_tests make of
# these test binaries start through the launcher (before an emulator the target already has).
function(tavrix_test_launcher)
  foreach(target ${ARGN})
    get_target_property(emulator ${target} CROSSCOMPILING_EMULATOR)
    if(NOT emulator)
      set(emulator)
    endif()
    list(PREPEND emulator ${TAVRIX_TEST_LAUNCHER})
    set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  endforeach()
endfunction()

# tavrix_unit_test(NAME SOURCES ... [LIBS ...]) — a GoogleTest binary registered with CTest, label
# "unit". gtest_discover_tests hands its properties on as one flat list, so a property can carry
# only one value here: one label, one environment entry.
function(tavrix_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock tavrix_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  tavrix_test_launcher(${name})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS unit ENVIRONMENT "TAVRIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()
include(TavrixE2E)

# tavrix_test_needs(VAR WHAT target ...) — whether the tests WHAT can be built here: VAR is TRUE
# when every target is in the build, FALSE (with a note) when one of them is left out on purpose
# (the client's with TAVRIX_BUILD_CLIENT=OFF, see tavrix_left_out). Any other missing target stops
# the configure step: a group of tests that is quietly not registered would pass every run unseen.
function(tavrix_test_needs var what)
  get_property(left_out GLOBAL PROPERTY TAVRIX_LEFT_OUT_TARGETS)
  foreach(target ${ARGN})
    if(TARGET ${target})
      continue()
    endif()
    if(target IN_LIST left_out)
      get_property(why GLOBAL PROPERTY TAVRIX_LEFT_OUT_WHY_${target})
      message(STATUS "${what}: not built, this build leaves out ${target} (${why})")
      set(${var} FALSE PARENT_SCOPE)
      return()
    endif()
    message(FATAL_ERROR "${what}: needs the target ${target}, which this build does not define")
  endforeach()
  set(${var} TRUE PARENT_SCOPE)
endfunction()

# tavrix_left_out(WHY target ...) — these targets are not built, by the choice WHY (an option):
# the tests that need them are left out with a note instead of failing the configure step.
function(tavrix_left_out why)
  foreach(target ${ARGN})
    set_property(GLOBAL APPEND PROPERTY TAVRIX_LEFT_OUT_TARGETS ${target})
    set_property(GLOBAL PROPERTY TAVRIX_LEFT_OUT_WHY_${target} "${why}")
  endforeach()
endfunction()
