# OpenImageIO for tovrel-preview and its tests, found through pkg-config.
#
# Debian's CMake package for OpenImageIO checks files of packages that
# libopenimageio-dev does not depend on (its command-line tools, OpenCV's
# headers) and fails to configure without them; its pkg-config file names
# just the library, which is all the preview links.
find_package(PkgConfig REQUIRED)
pkg_check_modules(OpenImageIO REQUIRED IMPORTED_TARGET GLOBAL OpenImageIO)
add_library(Tovrel::OpenImageIO ALIAS PkgConfig::OpenImageIO)
