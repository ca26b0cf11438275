# Installing the bundle into the platform's OpenFX folder, and an archive of
# it for distribution.
#
#   cmake --install build                  bundle -> TOVREL_OFX_INSTALL_DIR,
#                                          tovrel-preview -> <prefix>/bin
#   cmake --install build --component bundle     the bundle only
#   cpack --config build/CPackConfig.cmake       Tovrel-<version>-<arch>.tar.gz
#
# The OpenFX folder is absolute (hosts look there, not under a prefix), so
# --prefix does not move it; DESTDIR does, for staged installs.
if(APPLE)
  set(TOVREL_DEFAULT_OFX_DIR "/Library/OFX/Plugins")
  set(TOVREL_PACKAGE_ARCH "MacOS")
elseif(WIN32)
  set(TOVREL_DEFAULT_OFX_DIR "C:/Program Files/Common Files/OFX/Plugins")
  set(TOVREL_PACKAGE_ARCH "Win64")
else()
  set(TOVREL_DEFAULT_OFX_DIR "/usr/OFX/Plugins")
  set(TOVREL_PACKAGE_ARCH "Linux-x86-64")
endif()
set(TOVREL_OFX_INSTALL_DIR "${TOVREL_DEFAULT_OFX_DIR}" CACHE PATH
    "Folder into which the Tovrel.ofx.bundle is installed")

install(DIRECTORY "${TOVREL_BUNDLE_DIR}"
        DESTINATION "${TOVREL_OFX_INSTALL_DIR}"
        USE_SOURCE_PERMISSIONS COMPONENT bundle)

# The archive holds the bundle at its top level, ready to be dropped into
# any OpenFX folder. It has a component of its own, left out of a plain
# install, because an archive generator must never see the absolute rule
# above: it would write into the real system folder while packaging.
install(DIRECTORY "${TOVREL_BUNDLE_DIR}"
        DESTINATION .
        USE_SOURCE_PERMISSIONS COMPONENT archive EXCLUDE_FROM_ALL)

# An installed tovrel-preview finds the installed bundle without help.
if(TARGET tovrel-preview)
  target_compile_definitions(tovrel-preview PRIVATE
                             TOVREL_OFX_DIR="${TOVREL_OFX_INSTALL_DIR}")
endif()

set(CPACK_PACKAGE_NAME "Tovrel")
set(CPACK_PACKAGE_VENDOR "Orbwell")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_GENERATOR "TGZ")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_COMPONENTS_ALL archive)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_ARCHIVE_FILE_NAME
    "Tovrel-${PROJECT_VERSION}-${TOVREL_PACKAGE_ARCH}")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
include(CPack)
