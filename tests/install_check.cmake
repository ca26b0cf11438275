# Installs the bundle component under a staging folder, as
# `DESTDIR=... cmake --install` does, and has the installed copy loaded by
# tovrel-preview from there. Run by CTest with -DBUILD_DIR, -DSTAGE and
# -DPREVIEW.

# The OpenFX folder as configured, read from the cache: the variable is
# set after the tests' folder has been configured.
file(STRINGS "${BUILD_DIR}/CMakeCache.txt" entry
     REGEX "^TOVREL_OFX_INSTALL_DIR:[A-Z]+=")
string(REGEX REPLACE "^[^=]*=" "" OFX_DIR "${entry}")
if(OFX_DIR STREQUAL "")
  message(FATAL_ERROR "TOVREL_OFX_INSTALL_DIR is not in the cache")
endif()
file(REMOVE_RECURSE "${STAGE}")
set(ENV{DESTDIR} "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}"
                        --component bundle
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
set(bundle "${STAGE}${OFX_DIR}/Tovrel.ofx.bundle")
foreach(part Contents/Info.plist Contents/Linux-x86-64/Tovrel.ofx)
  if(NOT EXISTS "${bundle}/${part}")
    message(FATAL_ERROR "not installed: ${bundle}/${part}")
  endif()
endforeach()
execute_process(COMMAND "${PREVIEW}" --bundle "${STAGE}${OFX_DIR}" --describe
                RESULT_VARIABLE status OUTPUT_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out MATCHES "bundle: ${bundle}\n")
  message(FATAL_ERROR "the installed bundle did not load (${status}):\n${out}")
endif()
file(REMOVE_RECURSE "${STAGE}")
