#!/usr/bin/env bash
# Frames per second of tovrel-preview for 100 frames of 1920x1080, with the
# time spent reading, rendering and writing shown apart.
#
# Makes a 100-frame PNG sequence of the zooming test chart first (so that
# every frame is a different file to read), then renders that sequence
# again to PNG (8-bit), to OpenEXR (32-bit float) and to TIFF (16-bit), and
# prints what each set of frames takes on the disk.
# Usage: bench/preview_throughput.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
preview="$build/tools/preview/tovrel-preview"
[[ -x "$preview" ]] || { echo "build $preview first" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT

echo "== chart -> 100 PNG frames (the input sequence)"
"$preview" --size 1920x1080 --frames 100 --no-sheet --stats \
  --output "$work/in/chart.####.png"
echo "== PNG sequence -> PNG 8-bit"
"$preview" --input "$work/in/chart.####.png" --set endZoom=1.5 --no-sheet \
  --stats --output "$work/png/frame.####.png"
echo "== PNG sequence -> OpenEXR float"
"$preview" --input "$work/in/chart.####.png" --set endZoom=1.5 --no-sheet \
  --depth 32 --stats --output "$work/exr/frame.####.exr"
echo "== PNG sequence -> TIFF 16-bit"
"$preview" --input "$work/in/chart.####.png" --set endZoom=1.5 --no-sheet \
  --depth 16 --stats --output "$work/tif/frame.####.tif"
echo "== bytes on the disk, 100 frames"
du -sb "$work/png" "$work/exr" "$work/tif" | sed "s|$work/||"
