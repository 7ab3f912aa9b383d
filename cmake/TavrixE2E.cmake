# End-to-end tests: node:test files run inside the private test environment of
# tests/support/e2e_env.py (Xvfb, openbox, session D-Bus, PulseAudio with virtual microphones).
# Every *.test.mjs file under tests/e2e is found by its name's pattern: a folder's
# tavrix_e2e_suite() makes one test of each, and tavrix_e2e_check_all_run() fails the configure
# step when a file is run by no test, so a new file cannot be forgotten. A file whose test is left
# out counts as not run.
#
# tavrix_e2e_test(NAME SCRIPT file.test.mjs [ENV_ARGS ...] [TIMEOUT s] [PROCESSORS n] [LABELS ...]
#                 [ENVIRONMENT VAR=value ...] [NO_ENV] [REQUIRES target ...])
#   ENV_ARGS go to e2e_env.py (e.g. --net, --tray, --mic name=440, --no-pulse). NO_ENV runs the
#   script directly, for tests of the environment itself. REQUIRES names targets the test needs
#   (tavrix_test_needs): one that this build leaves out on purpose (TAVRIX_BUILD_CLIENT=OFF, say)
#   leaves the test out with a note, and the file is not run; any other missing target fails the
#   configure step.
# tavrix_e2e_file(STEM [the options above] | RUN_BY test)
#   the settings of the folder's file STEM.test.mjs, in place of the suite's defaults; RUN_BY:
#   the file is no test of its own, the named test (a script, say) runs it; that test must be
#   added in the same folder.
# tavrix_e2e_suite([the options above])
#   one test per *.test.mjs file of the calling folder, named e2e.<folder>.<file stem>, with its
#   tavrix_e2e_file settings or else these defaults.
# The tests carry the label "e2e" and see TAVRIX_SOURCE_DIR, TAVRIX_BINARY_DIR and, when the
# client is in the build, TAVRIX_DESKTOP_BIN.
find_program(TAVRIX_NODE node)
find_program(TAVRIX_PYTHON3 python3)

function(tavrix_e2e_test name)
  cmake_parse_arguments(E "NO_ENV" "SCRIPT;TIMEOUT;PROCESSORS;RUN_BY" "ENV_ARGS;LABELS;ENVIRONMENT;REQUIRES" ${ARGN})
  set(script ${CMAKE_CURRENT_SOURCE_DIR}/${E_SCRIPT})
  tavrix_test_needs(have_all ${name} ${E_REQUIRES})
  if(NOT have_all)
    set_property(GLOBAL APPEND PROPERTY TAVRIX_E2E_SCRIPTS_LEFT_OUT ${script})
    return()
  endif()
  if(E_RUN_BY)
    # Counted as run once the folder is done and has added that test.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _tavrix_e2e_run_by [[${E_RUN_BY}]] [[${script}]])")
    return()
  endif()
  foreach(tool TAVRIX_NODE TAVRIX_PYTHON3)
    if(NOT ${tool})
      message(FATAL_ERROR "${name}: ${tool} not found (scripts/install-deps.sh installs it)")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TAVRIX_E2E_SCRIPTS_RUN ${script})
  if(NOT E_TIMEOUT)
    set(E_TIMEOUT 300)
  endif()
  if(NOT E_PROCESSORS)
    set(E_PROCESSORS 2)
  endif()
  set(node_cmd ${TAVRIX_NODE} --test --test-concurrency=1 ${CMAKE_CURRENT_SOURCE_DIR}/${E_SCRIPT})
  if(E_NO_ENV)
    set(cmd ${node_cmd})
  else()
    set(cmd ${TAVRIX_PYTHON3} ${PROJECT_SOURCE_DIR}/tests/support/e2e_env.py ${E_ENV_ARGS} -- ${node_cmd})
  endif()
  tavrix_add_test(${name} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} COMMAND ${cmd})
  set(env "TAVRIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "TAVRIX_BINARY_DIR=${PROJECT_BINARY_DIR}" ${E_ENVIRONMENT})
  # Evaluated when the build is generated, so the client target may be defined after this call.
  list(APPEND env "$<$<TARGET_EXISTS:tavrix_desktop>:TAVRIX_DESKTOP_BIN=$<TARGET_FILE:tavrix_desktop>>")
  set_tests_properties(${name} PROPERTIES LABELS "e2e;${E_LABELS}" TIMEOUT ${E_TIMEOUT}
    PROCESSORS ${E_PROCESSORS} ENVIRONMENT "${env}")
endfunction()

function(_tavrix_e2e_run_by test script)
  if(NOT TEST ${test})
    file(RELATIVE_PATH file ${PROJECT_SOURCE_DIR} ${script})
    message(FATAL_ERROR "${file} is run by ${test}, which its folder does not add")
  endif()
  set_property(GLOBAL APPEND PROPERTY TAVRIX_E2E_SCRIPTS_RUN ${script})
endfunction()

function(tavrix_e2e_file stem)
  set_property(DIRECTORY PROPERTY TAVRIX_E2E_FILE_${stem} "${ARGN}")
  set_property(DIRECTORY APPEND PROPERTY TAVRIX_E2E_FILES ${stem})
endfunction()

function(tavrix_e2e_suite)
  get_filename_component(suite ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB scripts RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.test.mjs)
  set(stems)
  foreach(script ${scripts})
    string(REGEX REPLACE "\\.test\\.mjs$" "" stem ${script})
    list(APPEND stems ${stem})
    get_property(has_own DIRECTORY PROPERTY TAVRIX_E2E_FILE_${stem} SET)
    if(has_own)
      get_property(options DIRECTORY PROPERTY TAVRIX_E2E_FILE_${stem})
    else()
      set(options ${ARGN})
    endif()
    tavrix_e2e_test(e2e.${suite}.${stem} SCRIPT ${script} ${options})
  endforeach()
  get_property(own DIRECTORY PROPERTY TAVRIX_E2E_FILES)
  foreach(stem ${own})
    if(NOT stem IN_LIST stems)
      message(FATAL_ERROR "tavrix_e2e_file(${stem}) in ${CMAKE_CURRENT_SOURCE_DIR}: there is no ${stem}.test.mjs")
    endif()
  endforeach()
endfunction()

# Fails the configure step when a *.test.mjs file under folder is run by no test, and names the
# files whose tests this build leaves out on purpose.
function(tavrix_e2e_check_all_run folder)
  file(GLOB_RECURSE scripts CONFIGURE_DEPENDS ${folder}/*.test.mjs)
  get_property(run GLOBAL PROPERTY TAVRIX_E2E_SCRIPTS_RUN)
  get_property(left_out GLOBAL PROPERTY TAVRIX_E2E_SCRIPTS_LEFT_OUT)
  set(not_run)
  foreach(script ${scripts})
    file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${script})
    if(script IN_LIST run)
      continue()
    elseif(script IN_LIST left_out)
      list(APPEND not_run ${name})
    else()
      message(FATAL_ERROR "${name} is run by no test: its folder's CMakeLists.txt needs "
                          "tavrix_e2e_suite() (cmake/TavrixE2E.cmake)")
    endif()
  endforeach()
  if(not_run)
    list(LENGTH not_run count)
    list(JOIN not_run ", " names)
    message(STATUS "${count} end-to-end files are not run in this build: ${names}")
  endif()
endfunction()
