#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the preview need,
# ffmpeg among them (tovrel-preview --video runs it, and the video tests
# with it). Run as root (or with sudo). Pass --bench to add what the
# benchmark needs, --package to add what `cpack -G DEB` needs to find runtime dependencies,
# --hardening to add what the sanitizer presets, the fuzzer and the memory
# check need (Clang with its runtimes, valgrind), and clang-format for the
# formatting check, --windows to add what the Win64 cross build and its
# tests need (mingw-w64 with the posix thread model, GoogleTest's sources,
# wine).
set -euo pipefail
packages=(build-essential cmake pkg-config git
          libgtest-dev libgmock-dev
          libopenimageio-dev zlib1g-dev libtiff-tools openexr ffmpeg)
for option in "$@"; do
  case "$option" in
    --bench) packages+=(libbenchmark-dev libopencv-dev) ;;
    --video) ;; # ffmpeg is in the base list; kept for older scripts
    --package) packages+=(file dpkg-dev) ;;
    --hardening) packages+=(clang clang-format libclang-rt-14-dev valgrind) ;;
    --windows) packages+=(g++-mingw-w64-x86-64-posix googletest wine wine64) ;;
    *) echo "install-deps.sh: unknown option $option" >&2; exit 1 ;;
  esac
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
