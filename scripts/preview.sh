#!/usr/bin/env bash
# The main job: installs what is needed, builds the plug-in and
# tovrel-preview, and renders the built-in test chart with the default
# settings through our own OpenFX host into out/preview/.
# Extra arguments go to tovrel-preview (see its --help). The frames of an
# earlier run are overwritten (-y); the tool's summary says where the
# results are.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target tovrel-preview
build/tools/preview/tovrel-preview -y --output "$PWD/out/preview/frame.####.png" \
  "$@"
