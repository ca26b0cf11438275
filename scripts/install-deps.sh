#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the preview need.
# Run as root (or with sudo). Pass --bench to add what the benchmark needs.
set -euo pipefail
packages=(build-essential cmake pkg-config git
          libgtest-dev libgmock-dev
          libopenimageio-dev)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(libbenchmark-dev libopencv-dev)
fi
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
