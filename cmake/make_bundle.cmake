# Makes the players' bundle; run by the `bundle` target (cmake/Bundle.cmake) with PROGRAM,
# PLUGINS, SETTINGS_TOOL, SETTINGS_FILE, STAGE, OUTPUT_DIR, PATCHELF, STRIP and OBJDUMP. The
# archive, OUTPUT_DIR/kestrin-<gameTitle>-linux-x86_64.tar.gz, holds:
#   kestrin                   the program, stripped, RUNPATH $ORIGIN/kestrin.libs
#   qt.conf                   where Qt finds its plugins
#   <versionFile>             holding 0, so that an empty folder is offered "Install Game"
#   kestrin-requirements.txt  what the player's system must provide
#   kestrin.libs/             the libraries, RUNPATH $ORIGIN, and Qt's plugins below plugins/
cmake_minimum_required(VERSION 3.25)

# One setting's value, read by the build's own settings reader.
function(setting name variable)
  execute_process(COMMAND "${SETTINGS_TOOL}" value ${name} "${SETTINGS_FILE}"
    OUTPUT_VARIABLE value COMMAND_ERROR_IS_FATAL ANY)
  set(${variable} "${value}" PARENT_SCOPE)
endfunction()
setting(versionFile VERSION_FILE)
setting(gameTitle title)
# The archive's name carries the game's title, kept to characters every file system takes.
string(REGEX REPLACE "[^A-Za-z0-9._-]+" "-" title "${title}")
string(REGEX REPLACE "^[.-]+|-+$" "" title "${title}")
if(title STREQUAL "")
  set(title "game")
endif()
set(ARCHIVE "${OUTPUT_DIR}/kestrin-${title}-linux-x86_64.tar.gz")

set(libs "${STAGE}/kestrin.libs")
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${libs}")

# What must come from the player's system: the C library and its loader, the C++ runtime, the
# X client libraries, and the graphics driver's own libraries (libGL, Mesa's or the vendor's).
# Their own dependencies are not followed. glvnd's dispatch libraries (libEGL, libGLX,
# libOpenGL, libGLdispatch) are bundled: they hand every call to the driver that the system's
# glvnd configuration names, and a desktop with only an X server has no libEGL or libOpenGL,
# which Qt needs to load at all.
set(system_libraries
  "^ld-linux" "^libc\\.so" "^libm\\.so" "^libdl\\.so" "^libpthread\\.so" "^librt\\.so"
  "^libresolv\\.so" "^libutil\\.so" "^libanl\\.so" "^libstdc\\+\\+\\.so" "^libgcc_s\\.so"
  "^libGL\\.so" "^libGLESv[12]" "^libGLX_" "^libEGL_" "^libdrm\\.so" "^libgbm\\.so"
  "^libX11\\.so" "^libX11-xcb\\.so" "^libxcb\\.so" "^libXau\\.so" "^libXdmcp\\.so")

set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM "linux+elf")
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL "objdump")
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND "${OBJDUMP}")
file(GET_RUNTIME_DEPENDENCIES
  RESOLVED_DEPENDENCIES_VAR bundled
  UNRESOLVED_DEPENDENCIES_VAR unresolved
  EXECUTABLES "${PROGRAM}"
  MODULES ${PLUGINS}
  PRE_EXCLUDE_REGEXES ${system_libraries})
if(unresolved)
  message(FATAL_ERROR "bundle: libraries not found on this machine: ${unresolved}")
endif()

# Copies an ELF file under `name` into `folder`, stripped, with `runpath` as its RUNPATH.
function(stage_elf source folder name runpath)
  file(REAL_PATH "${source}" real)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${real}" "${folder}/${name}")
  execute_process(COMMAND "${STRIP}" --strip-unneeded "${folder}/${name}" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${PATCHELF}" --set-rpath "${runpath}" "${folder}/${name}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()

stage_elf("${PROGRAM}" "${STAGE}" kestrin "$ORIGIN/kestrin.libs")
file(CHMOD "${STAGE}/kestrin" FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
foreach(library IN LISTS bundled)
  get_filename_component(name "${library}" NAME)
  stage_elf("${library}" "${libs}" "${name}" "$ORIGIN")
endforeach()
foreach(plugin IN LISTS PLUGINS)
  get_filename_component(name "${plugin}" NAME)
  get_filename_component(kind "${plugin}" DIRECTORY)
  get_filename_component(kind "${kind}" NAME)
  stage_elf("${plugin}" "${libs}/plugins/${kind}" "${name}" "$ORIGIN/../..")
endforeach()

# qt.conf paths are relative to the folder that holds it, which is the program's.
file(WRITE "${STAGE}/qt.conf" "[Paths]\nPrefix = kestrin.libs\nPlugins = plugins\n")
file(WRITE "${STAGE}/${VERSION_FILE}" "0")

# The floor: the newest glibc and libstdc++ symbol versions any bundled file asks for, and the
# libraries it takes from the system.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${STAGE}/kestrin" "${libs}/*.so*")
set(glibc "2.2.5")
set(glibcxx "3.4")
set(needed "")
foreach(file IN LISTS staged)
  file(STRINGS "${file}" versions REGEX "^GLIBC(XX)?_[0-9.]+$")
  foreach(version IN LISTS versions)
    if(version MATCHES "^GLIBC_(.+)$" AND CMAKE_MATCH_1 VERSION_GREATER glibc)
      set(glibc "${CMAKE_MATCH_1}")
    elseif(version MATCHES "^GLIBCXX_(.+)$" AND CMAKE_MATCH_1 VERSION_GREATER glibcxx)
      set(glibcxx "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  execute_process(COMMAND "${OBJDUMP}" -p "${file}" OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "NEEDED +[^\n]+" entries "${headers}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "NEEDED +" "" library "${entry}")
    if(NOT EXISTS "${libs}/${library}")
      list(APPEND needed "${library}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES needed)
list(SORT needed)
# The GCC release whose libstdc++ first exports that symbol version.
set(gcc_of_3.4.25 8)
set(gcc_of_3.4.26 9)
set(gcc_of_3.4.28 10)
set(gcc_of_3.4.29 11)
set(gcc_of_3.4.30 12)
set(gcc_of_3.4.31 13)
set(gcc_of_3.4.32 14)
set(libstdcxx "libstdc++ with GLIBCXX_${glibcxx}")
if(DEFINED gcc_of_${glibcxx})
  string(APPEND libstdcxx " (GCC ${gcc_of_${glibcxx}} or later)")
endif()
list(JOIN needed "\n  " needed_lines)
file(WRITE "${STAGE}/kestrin-requirements.txt"
  "Kestrin, the game's updater, for Linux on x86-64.\n\n"
  "It needs glibc ${glibc} or later and ${libstdcxx}, and an X11 desktop (on Wayland,\n"
  "through XWayland). These libraries come from the system; every other one is in kestrin.libs:\n"
  "  ${needed_lines}\n")

file(REMOVE "${ARCHIVE}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E tar czf "${ARCHIVE}" --format=gnutar "--mtime=2000-01-01 00:00:00 UTC"
    kestrin qt.conf "${VERSION_FILE}" kestrin-requirements.txt kestrin.libs
  WORKING_DIRECTORY "${STAGE}" COMMAND_ERROR_IS_FATAL ANY)
file(SIZE "${ARCHIVE}" bytes)
math(EXPR mebibytes "(${bytes} + 524288) / 1048576")
message(STATUS "bundle: ${ARCHIVE} (${mebibytes} MiB), needs glibc ${glibc} or later")
