# Cross-building the Win64 bundle on Debian with mingw-w64 (the posix thread
# model, for std::thread in the host library and the tests):
#
#   cmake --preset win64     or
#   cmake -S . -B build-win64 \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Everything is linked statically (-static): a host loads the module with a
# plain LoadLibraryW, which finds no runtime DLL shipped beside it, so the
# module may import system DLLs only. Release builds are stripped. When wine
# is installed, CTest and test discovery run the Windows programs through
# it; tests/wine-run.sh keeps wine's prefix inside the build tree.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOVREL_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${TOVREL_MINGW_TRIPLET}-g++-posix
             REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${TOVREL_MINGW_TRIPLET}-gcc-posix)
find_program(CMAKE_RC_COMPILER NAMES ${TOVREL_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TOVREL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-static")
  set(CMAKE_${kind}_LINKER_FLAGS_RELEASE_INIT "-s")
  set(CMAKE_${kind}_LINKER_FLAGS_MINSIZEREL_INIT "-s")
endforeach()

# GoogleTest is built from Debian's sources with this compiler.
set(TOVREL_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest sources built for the target (none: find an installed one)")

# What cannot cross-build is left out by default: the preview tool needs
# OpenImageIO, which Debian builds for Linux only, and the fuzzers Clang's
# libFuzzer. The tests need wine to run.
set(TOVREL_BUILD_PREVIEW OFF CACHE BOOL "Build the tovrel-preview command")
find_program(TOVREL_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(TOVREL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${CMAKE_CURRENT_LIST_DIR}/../tests/wine-run.sh;${CMAKE_BINARY_DIR}/wine"
      CACHE STRING "Runs a cross-built Windows program")
else()
  set(TOVREL_BUILD_TESTS OFF CACHE BOOL "Build the test host and the tests")
endif()
