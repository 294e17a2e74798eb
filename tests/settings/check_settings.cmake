# Runs the build's settings reader on one file, as the build does, and checks its verdict:
#   cmake -DGENERATOR=<kestrin-settings> -DSETTINGS=<file> -DWORK_DIR=<dir>
#         -DEXPECT=pass|fail [-DPATTERN=<regex>] -P check_settings.cmake
# A refused file must stop the reader with a message that names the file and matches PATTERN
# (the line and key at fault), and must leave no generated source behind. An accepted file
# must print the warning PATTERN matches, or no warning at all when PATTERN is empty.

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(output "${WORK_DIR}/builtin_settings.cpp")

execute_process(
  COMMAND "${GENERATOR}" generate "${SETTINGS}" "${output}"
  RESULT_VARIABLE result
  OUTPUT_VARIABLE log
  ERROR_VARIABLE log)

string(REGEX REPLACE "[ \t\r\n]+" " " text "${log}")

if(EXPECT STREQUAL "pass")
  if(NOT result EQUAL 0 OR NOT EXISTS "${output}")
    message(FATAL_ERROR "'${SETTINGS}' was refused (${result}):\n${log}")
  endif()
  if(PATTERN STREQUAL "" AND text MATCHES "warning")
    message(FATAL_ERROR "'${SETTINGS}' was warned about:\n${log}")
  endif()
  if(NOT PATTERN STREQUAL "" AND NOT text MATCHES "${PATTERN}")
    message(FATAL_ERROR "The warnings do not match '${PATTERN}':\n${log}")
  endif()
else()
  if(result EQUAL 0)
    message(FATAL_ERROR "'${SETTINGS}' was accepted; it must be refused.")
  endif()
  string(FIND "${text}" "'${SETTINGS}'" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "The message does not name the file '${SETTINGS}':\n${log}")
  endif()
  if(NOT text MATCHES "${PATTERN}")
    message(FATAL_ERROR "The message does not match '${PATTERN}':\n${log}")
  endif()
  if(EXISTS "${output}")
    message(FATAL_ERROR "A refused file still produced '${output}'.")
  endif()
  message(STATUS "Refused as it must be: ${text}")
endif()
