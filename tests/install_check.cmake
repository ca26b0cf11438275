# Installs the build under a staging prefix, as `cmake --install --prefix`
# does, and checks what users rely on: nothing is written outside the
# prefix, the bundle is in <prefix>/OFX/Plugins, and the installed
# tovrel-preview loads that bundle on its own (not this build's), renders,
# and still finds it after the whole install is moved. Run by CTest with
# -DBUILD_DIR, -DSTAGE and -DPREVIEW (the build tree's tovrel-preview).
file(REMOVE_RECURSE "${STAGE}" "${STAGE}-moved")
file(REMOVE "${BUILD_DIR}/install_manifest.txt")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}"
                        --prefix "${STAGE}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

file(STRINGS "${BUILD_DIR}/install_manifest.txt" installed)
if(NOT installed)
  message(FATAL_ERROR "the install wrote no manifest")
endif()
foreach(path IN LISTS installed)
  string(FIND "${path}" "${STAGE}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "installed outside the prefix: ${path}")
  endif()
endforeach()

set(bundle "${STAGE}/OFX/Plugins/Tovrel.ofx.bundle")
foreach(part Contents/Info.plist Contents/Linux-x86-64/Tovrel.ofx)
  if(NOT EXISTS "${bundle}/${part}")
    message(FATAL_ERROR "not installed: ${bundle}/${part}")
  endif()
endforeach()

# prefix -> the bundle the installed tovrel-preview reports, and a render.
function(check_installed prefix)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env --unset=OFX_PLUGIN_PATH
            "${prefix}/bin/tovrel-preview" --describe
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(expected "bundle: ${prefix}/OFX/Plugins/Tovrel.ofx.bundle\n")
  if(NOT status EQUAL 0 OR NOT out MATCHES "^${expected}")
    message(FATAL_ERROR "the installed tovrel-preview in ${prefix} did not "
                        "load the installed bundle (${status}):\n${out}${err}")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env --unset=OFX_PLUGIN_PATH
            "${prefix}/bin/tovrel-preview" --frames 3 --size 64x36
            --no-sheet -y -o "${prefix}/out/f.####.png"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT EXISTS "${prefix}/out/f.0002.png")
    message(FATAL_ERROR "the installed tovrel-preview did not render "
                        "(${status}):\n${out}${err}")
  endif()
endfunction()
check_installed("${STAGE}")
file(RENAME "${STAGE}" "${STAGE}-moved")
check_installed("${STAGE}-moved")

# The build tree's own tools use this build's bundle, and both take the
# same one from OFX_PLUGIN_PATH before it.
# env: ENV=VALUE or --unset=ENV; expected: the bundle's folder.
function(check_build_tools env expected)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "${env}"
                          "${PREVIEW}" --describe
                  RESULT_VARIABLE status OUTPUT_VARIABLE out)
  if(NOT status EQUAL 0 OR NOT out MATCHES "^bundle: ${expected}/")
    message(FATAL_ERROR "with ${env} the build's tovrel-preview did not load "
                        "the bundle in ${expected} (${status}):\n${out}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "${env}"
                          "${DESCRIBE}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out)
  if(NOT status EQUAL 0 OR NOT out MATCHES "^Bundle: ${expected}/")
    message(FATAL_ERROR "with ${env} tovrel-describe did not load "
                        "the bundle in ${expected} (${status}):\n${out}")
  endif()
endfunction()
check_build_tools(--unset=OFX_PLUGIN_PATH "${BUILD_DIR}")
check_build_tools("OFX_PLUGIN_PATH=/nonexistent:${STAGE}-moved/OFX/Plugins"
                  "${STAGE}-moved/OFX/Plugins")
file(REMOVE_RECURSE "${STAGE}-moved")
