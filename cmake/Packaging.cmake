# Installing the bundle into the platform's OpenFX folder, and an archive of
# it for distribution.
if(APPLE)
  set(TOVREL_DEFAULT_OFX_DIR "/Library/OFX/Plugins")
elseif(WIN32)
  set(TOVREL_DEFAULT_OFX_DIR "C:/Program Files/Common Files/OFX/Plugins")
else()
  set(TOVREL_DEFAULT_OFX_DIR "/usr/OFX/Plugins")
endif()
set(TOVREL_OFX_INSTALL_DIR "${TOVREL_DEFAULT_OFX_DIR}" CACHE PATH
    "Folder into which the Tovrel.ofx.bundle is installed")

install(DIRECTORY "${TOVREL_BUNDLE_DIR}"
        DESTINATION "${TOVREL_OFX_INSTALL_DIR}"
        USE_SOURCE_PERMISSIONS COMPONENT bundle)

set(CPACK_PACKAGE_NAME "Tovrel")
set(CPACK_PACKAGE_VENDOR "Orbwell")
set(CPACK_GENERATOR "TGZ")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_COMPONENTS_ALL bundle)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
include(CPack)
