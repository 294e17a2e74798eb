# The `bundle` target: kestrin-<gameTitle>-linux-x86_64.tar.gz in the build folder, the program
# for players, with the shared libraries a desktop cannot be assumed to have (see
# cmake/make_bundle.cmake).

find_program(KESTRIN_PATCHELF patchelf)

if(NOT KESTRIN_PATCHELF)
  add_custom_target(bundle
    COMMAND ${CMAKE_COMMAND} -E echo "bundle: patchelf is missing; scripts/setup installs it"
    COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()

# The Qt plugins the program loads: the X11 platform, the window icon's format and the
# compose key for typing into the password entry.
# Debian's Qt does not load its plugins' packages with Qt6Gui; each is found on its own.
set(_kestrin_plugins "")
foreach(plugin IN ITEMS QXcbIntegrationPlugin QICOPlugin QComposePlatformInputContextPlugin)
  find_package(Qt6${plugin} CONFIG REQUIRED HINTS "${Qt6Gui_DIR}")
  list(APPEND _kestrin_plugins "$<TARGET_FILE:Qt6::${plugin}>")
endforeach()

add_custom_target(bundle
  COMMAND ${CMAKE_COMMAND}
    "-DPROGRAM=$<TARGET_FILE:kestrin>"
    "-DPLUGINS=${_kestrin_plugins}"
    "-DSETTINGS_TOOL=$<TARGET_FILE:kestrin-settings>"
    "-DSETTINGS_FILE=${KESTRIN_SETTINGS_FILE}"
    "-DSTAGE=${CMAKE_BINARY_DIR}/bundle"
    "-DOUTPUT_DIR=${CMAKE_BINARY_DIR}"
    "-DPATCHELF=${KESTRIN_PATCHELF}"
    "-DSTRIP=${CMAKE_STRIP}"
    "-DOBJDUMP=${CMAKE_OBJDUMP}"
    -P "${PROJECT_SOURCE_DIR}/cmake/make_bundle.cmake"
  DEPENDS kestrin kestrin-settings
  COMMENT "Bundling kestrin for players"
  VERBATIM)
