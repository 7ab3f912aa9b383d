# End-to-end tests: node:test files run inside the private test environment of
# tests/support/e2e_env.py (Xvfb, openbox, session D-Bus, PulseAudio with virtual microphones).
#
# tavrix_e2e_test(NAME SCRIPT file.test.mjs [ENV_ARGS ...] [TIMEOUT s] [PROCESSORS n] [LABELS ...]
#                 [ENVIRONMENT VAR=value ...] [NO_ENV])
#   ENV_ARGS go to e2e_env.py (e.g. --net, --tray, --mic name=440, --no-pulse). NO_ENV runs the
#   script directly, for tests of the environment itself.
# tavrix_e2e_suite([ENV_ARGS ...] [TIMEOUT s] [PROCESSORS n] [LABELS ...] [ENVIRONMENT ...])
#   one test per *.test.mjs file of the calling folder, named e2e.<folder>.<file stem>.
# The tests carry the label "e2e" and see TAVRIX_SOURCE_DIR, TAVRIX_BINARY_DIR and, when the
# client is in the build, TAVRIX_DESKTOP_BIN.
find_program(TAVRIX_NODE node)
find_program(TAVRIX_PYTHON3 python3)

function(tavrix_e2e_test name)
  cmake_parse_arguments(E "NO_ENV" "SCRIPT;TIMEOUT;PROCESSORS" "ENV_ARGS;LABELS;ENVIRONMENT" ${ARGN})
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
  add_test(NAME ${name} COMMAND ${cmd} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set(env "TAVRIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "TAVRIX_BINARY_DIR=${PROJECT_BINARY_DIR}" ${E_ENVIRONMENT})
  # Evaluated when the build is generated, so the client target may be defined after this call.
  list(APPEND env "$<$<TARGET_EXISTS:tavrix_desktop>:TAVRIX_DESKTOP_BIN=$<TARGET_FILE:tavrix_desktop>>")
  set_tests_properties(${name} PROPERTIES LABELS "e2e;${E_LABELS}" TIMEOUT ${E_TIMEOUT}
    PROCESSORS ${E_PROCESSORS} ENVIRONMENT "${env}")
endfunction()

function(tavrix_e2e_suite)
  get_filename_component(suite ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB scripts RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.test.mjs)
  foreach(script ${scripts})
    string(REGEX REPLACE "\\.test\\.mjs$" "" stem ${script})
    tavrix_e2e_test(e2e.${suite}.${stem} SCRIPT ${script} ${ARGN})
  endforeach()
endfunction()
