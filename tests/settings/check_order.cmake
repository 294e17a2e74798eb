# Checks that the build checks the deployment settings before it compiles anything else:
#   cmake -DNINJA=<ninja> -DBUILD_DIR=<build folder> -P check_order.cmake
# Ninja lists every command of the build in an order it may run them (each after all it waits
# for); only the settings rules and kestrin-settings may be compiled before the settings check.

execute_process(
  COMMAND "${NINJA}" -C "${BUILD_DIR}" -t commands all
  RESULT_VARIABLE result
  OUTPUT_VARIABLE commands
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "ninja cannot list the build's commands (${result}):\n${errors}")
endif()

string(FIND "${commands}" "kestrin-settings generate" check)
string(FIND "${commands}" "/src/generated/builtin_settings.cpp" generated)
if(check EQUAL -1 OR generated EQUAL -1)
  message(FATAL_ERROR "The build runs no settings check:\n${commands}")
endif()
string(SUBSTRING "${commands}" 0 ${check} before)
string(SUBSTRING "${commands}" ${check} -1 after)

string(REGEX MATCHALL " -o [^ ]+\\.o " compiled_before "${before}")
foreach(object IN LISTS compiled_before)
  if(NOT object MATCHES "/(kestrin_settings_rules|kestrin-settings)\\.dir/")
    string(REGEX REPLACE "^ -o | $" "" object "${object}")
    message(FATAL_ERROR "Compiled before the settings check: ${object}")
  endif()
endforeach()
if(NOT compiled_before MATCHES "kestrin_settings_rules\\.dir/core/config/schema\\.cpp\\.o")
  message(FATAL_ERROR "The settings rules are not compiled before the check:\n${before}")
endif()
if(NOT after MATCHES " -o [^ ]+/kestrin_core\\.dir/[^ ]+\\.o ")
  message(FATAL_ERROR "The core library is not compiled after the check:\n${after}")
endif()
list(LENGTH compiled_before count)
message(STATUS "Compiled before the settings check: ${count} sources, all of the settings rules and kestrin-settings")
