#!/usr/bin/env bash
# The main job: installs what is needed, builds the plug-in and
# tovrel-preview, and renders the built-in test chart with the default
# settings through our own OpenFX host into out/preview/.
# Extra arguments go to tovrel-preview (see its --help); an input, an
# output or -n given there replaces the chart, out/preview/ or -y. The
# frames of an earlier run are overwritten (-y); the tool's summary says
# where the results are.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target tovrel-preview
# The tool refuses an option given twice, so ours give way to the caller's.
sample=1 overwrite=1 output=1
for arg in "$@"; do
  case "$arg" in
    -i | --input | --input=* | --sample) sample=0 ;;
    -y | -n | --overwrite | --no-overwrite) overwrite=0 ;;
    -o | --output | --output=*) output=0 ;;
  esac
done
defaults=()
if ((sample)); then defaults+=(--sample); fi
if ((overwrite)); then defaults+=(-y); fi
if ((output)); then defaults+=(--output "$PWD/out/preview/frame.####.png"); fi
build/tools/preview/tovrel-preview "${defaults[@]}" "$@"
