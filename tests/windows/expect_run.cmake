# Runs a command and checks both its exit status and what it printed (ctest's
# own properties check one or the other):
#   cmake -DRUN=program|arg|... -DSTATUS=1 -DPRINTS=regex -P expect_run.cmake
string(REPLACE "|" ";" command "${RUN}")
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL STATUS)
  message(FATAL_ERROR "exit status ${status}, not ${STATUS}\n${out}${err}")
endif()
if(NOT "${out}${err}" MATCHES "${PRINTS}")
  message(FATAL_ERROR "the output does not match ${PRINTS}:\n${out}${err}")
endif()
