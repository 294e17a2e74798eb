# Deployment settings: a JSON object whose keys are the nineteen setting names and whose
# values are strings. The values are compiled into the program byte for byte.
#
# Also usable as a script, which is how the tests check a settings file:
#   cmake -DSETTINGS=settings.json -DOUTPUT=out.cpp -P cmake/KestrinSettings.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()

set(KESTRIN_SETTING_NAMES
  gameTitle urlPath versionFile coreArchive patchArchive gameURL changelogURL iconPath
  installMessage messageFile authMethod privateBuildChannelName privateCoreArchive
  privatePatchArchive privateMessageFile passwordFile tokenFile encKey discordWebhookURL)

# Defaults for a build without a settings file. The deployment-owned values stay empty,
# so such a build refuses to start with the configuration error.
set(_kestrin_default_gameTitle "Tarrowind")
set(_kestrin_default_versionFile "version")
set(_kestrin_default_coreArchive "core-lnx.zip")
set(_kestrin_default_patchArchive "patch.zip")
set(_kestrin_default_iconPath "tarrowindiconstack.ico")
set(_kestrin_default_messageFile "message")
set(_kestrin_default_authMethod "password")
set(_kestrin_default_privateBuildChannelName "Private")
set(_kestrin_default_privateCoreArchive "private-core-lnx.zip")
set(_kestrin_default_privatePatchArchive "private-patch.zip")
set(_kestrin_default_privateMessageFile "privateMessage")
set(_kestrin_default_passwordFile "passwords")
set(_kestrin_default_tokenFile "authtoken")

# Reads and checks the settings file; sets _kestrin_value_<name> in the caller's scope.
function(kestrin_read_settings file)
  foreach(name IN LISTS KESTRIN_SETTING_NAMES)
    set(_kestrin_value_${name} "${_kestrin_default_${name}}")
  endforeach()

  if(NOT "${file}" STREQUAL "")
    if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
      message(FATAL_ERROR "Kestrin settings file '${file}' does not exist or is not a file.")
    endif()
    file(READ "${file}" content)
    string(JSON type ERROR_VARIABLE error TYPE "${content}")
    if(error)
      message(FATAL_ERROR "Kestrin settings file '${file}' is not valid JSON: ${error}")
    endif()
    if(NOT type STREQUAL "OBJECT")
      message(FATAL_ERROR "Kestrin settings file '${file}' must hold one JSON object, not ${type}.")
    endif()
    string(JSON count LENGTH "${content}")
    if(count GREATER 0)
      math(EXPR last "${count} - 1")
      foreach(index RANGE ${last})
        string(JSON key MEMBER "${content}" ${index})
        if(NOT key IN_LIST KESTRIN_SETTING_NAMES)
          message(FATAL_ERROR "Kestrin settings file '${file}': unknown key '${key}'.")
        endif()
        string(JSON valueType TYPE "${content}" "${key}")
        if(NOT valueType STREQUAL "STRING")
          message(FATAL_ERROR
            "Kestrin settings file '${file}': the value of key '${key}' must be a string, not ${valueType}.")
        endif()
        string(JSON value GET "${content}" "${key}")
        set(_kestrin_value_${key} "${value}")
      endforeach()
    endif()
  endif()

  # A password channel needs a usable Fernet key: URL-safe Base64 of exactly 32 bytes.
  set(key "${_kestrin_value_encKey}")
  if(_kestrin_value_authMethod STREQUAL "password" AND NOT key STREQUAL "")
    string(LENGTH "${key}" keyLength)
    if(NOT keyLength EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9_-]+[AEIMQUYcgkosw048]=$")
      message(FATAL_ERROR "Kestrin settings file '${file}': key 'encKey' is not the URL-safe Base64 "
        "form of exactly 32 bytes (44 characters ending in '='). Generate one with 'kestrin-publish keygen'.")
    endif()
  endif()

  foreach(name IN LISTS KESTRIN_SETTING_NAMES)
    set(_kestrin_value_${name} "${_kestrin_value_${name}}" PARENT_SCOPE)
  endforeach()
endfunction()

# Writes a C++ source defining config::builtIn() from the settings file. Every byte of a
# value is written as a hex escape, so quotes, backslashes, newlines and non-ASCII survive.
function(kestrin_write_settings_source file output)
  kestrin_read_settings("${file}")
  set(body "")
  foreach(name IN LISTS KESTRIN_SETTING_NAMES)
    string(HEX "${_kestrin_value_${name}}" hex)
    string(LENGTH "${hex}" hexLength)
    math(EXPR byteCount "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    string(APPEND body "    .${name} = std::string(\"${escaped}\", ${byteCount}),\n")
  endforeach()
  file(WRITE "${output}.tmp"
    "// Generated from the deployment settings; do not edit.\n"
    "#include \"config/settings.h\"\n\n"
    "namespace config {\n\n"
    "Settings builtIn()\n{\n    return Settings{\n${body}    };\n}\n\n"
    "} // namespace config\n")
  file(COPY_FILE "${output}.tmp" "${output}" ONLY_IF_DIFFERENT)
  file(REMOVE "${output}.tmp")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kestrin_write_settings_source("${SETTINGS}" "${OUTPUT}")
endif()
