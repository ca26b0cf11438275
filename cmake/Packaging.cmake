# Installing the bundle and tovrel-preview, and packages for distribution.
#
#   cmake --install build [--prefix P]     bundle -> P/OFX/Plugins,
#                                          tovrel-preview -> P/bin
#   cmake --install build --component bundle     the bundle only
#   cd build && cpack                      Tovrel-<version>-<arch>.tar.gz
#                                          and tovrel_<version>_<arch>.deb
#
# Everything goes under the install prefix, so that an install writes
# nothing outside the folder it is given. The standard OpenFX folders are
# the prefix's OFX/Plugins for the prefixes /usr (Linux), /Library (macOS)
# and C:/Program Files/Common Files (Windows); an absolute
# TOVREL_OFX_INSTALL_DIR puts the bundle elsewhere on purpose.
set(ofx_dir_help
    "Folder the bundle is installed into, relative to the install prefix")
# A build tree configured before installs went under the prefix holds the
# old default, the absolute system folder, which no user chose: move it.
get_property(ofx_dir_old_help CACHE TOVREL_OFX_INSTALL_DIR PROPERTY HELPSTRING)
if(ofx_dir_old_help STREQUAL "Folder into which the Tovrel.ofx.bundle is installed"
   AND TOVREL_OFX_INSTALL_DIR MATCHES "^(/usr|/Library|C:/Program Files/Common Files)/OFX/Plugins$")
  set(TOVREL_OFX_INSTALL_DIR "OFX/Plugins" CACHE PATH "${ofx_dir_help}" FORCE)
endif()
set(TOVREL_OFX_INSTALL_DIR "OFX/Plugins" CACHE PATH "${ofx_dir_help}")
set(TOVREL_DOC_INSTALL_DIR "share/doc/tovrel")
if(APPLE)
  set(TOVREL_PACKAGE_ARCH "MacOS")
elseif(WIN32)
  set(TOVREL_PACKAGE_ARCH "Win64")
else()
  set(TOVREL_PACKAGE_ARCH "Linux-x86-64")
endif()

install(DIRECTORY "${TOVREL_BUNDLE_DIR}"
        DESTINATION "${TOVREL_OFX_INSTALL_DIR}"
        USE_SOURCE_PERMISSIONS COMPONENT bundle)
install(FILES LICENSE DESTINATION "${TOVREL_DOC_INSTALL_DIR}"
        RENAME copyright COMPONENT bundle)

# The archive holds the bundle at its top level, ready to be dropped into
# any OpenFX folder; a component of its own, left out of a plain install.
install(DIRECTORY "${TOVREL_BUNDLE_DIR}"
        DESTINATION .
        USE_SOURCE_PERMISSIONS COMPONENT archive EXCLUDE_FROM_ALL)

# An installed tovrel-preview finds the installed bundle from its own
# place: the bundle folder relative to the folder it is installed in.
if(TARGET tovrel-preview)
  if(IS_ABSOLUTE "${TOVREL_OFX_INSTALL_DIR}")
    set(ofx_from_bin "${TOVREL_OFX_INSTALL_DIR}")
  else()
    file(RELATIVE_PATH ofx_from_bin "/prefix/bin"
         "/prefix/${TOVREL_OFX_INSTALL_DIR}")
  endif()
  target_compile_definitions(tovrel-preview PRIVATE
    TOVREL_OFX_DIR_FROM_BIN="${ofx_from_bin}"
    TOVREL_BUILT_PREVIEW="$<TARGET_FILE:tovrel-preview>")
endif()

set(CPACK_PACKAGE_NAME "Tovrel")
set(CPACK_PACKAGE_VENDOR "Orbwell")
set(CPACK_PACKAGE_CONTACT "Orbwell <tovrel@orbwell.com>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://orbwell.com/tovrel/")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
set(CPACK_STRIP_FILES ON)
if(UNIX AND NOT APPLE)
  set(CPACK_GENERATOR "TGZ;DEB")
elseif(WIN32)
  set(CPACK_GENERATOR "ZIP")  # Tovrel-<version>-Win64.zip
else()
  set(CPACK_GENERATOR "TGZ")
endif()

# The archive: the bundle alone.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_ARCHIVE_FILE_NAME
    "Tovrel-${PROJECT_VERSION}-${TOVREL_PACKAGE_ARCH}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)

# The Debian package: a plain install under /usr, so the bundle lands in
# /usr/OFX/Plugins and tovrel-preview in /usr/bin.
set(CPACK_DEBIAN_PACKAGE_NAME "tovrel")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # tovrel_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION "graphics")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)   # runtime libraries, as dpkg finds them
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ffmpeg")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Zooms its source picture smoothly from a start scale to an end scale
across the frame range of its clip, with no keyframes. Includes
tovrel-preview, which renders the effect from images on the command line.")

# Which components each generator packs is chosen when cpack runs.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/CPackGenerators.cmake")
file(WRITE "${CPACK_PROJECT_CONFIG_FILE}" [=[
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(CPACK_COMPONENTS_ALL bundle preview)
  set(CPACK_DEB_COMPONENT_INSTALL OFF)
else()
  set(CPACK_COMPONENTS_ALL archive)
endif()
]=])
include(CPack)
