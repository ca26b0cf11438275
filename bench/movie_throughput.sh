#!/usr/bin/env bash
# Frames per second of movie inputs: 48 frames of 1920x1080 at 24000/1001
# in H.264 (8-bit 4:2:0) and ProRes 422 HQ (10-bit), made with ffmpeg's
# test source. For each, the decode alone as tovrel-preview runs it (an
# ffmpeg child writing raw RGB to a pipe, 8-bit for H.264, 16-bit for
# ProRes), then the whole tool rendering the movie to PNG.
# Usage: bench/movie_throughput.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
preview="$build/tools/preview/tovrel-preview"
[[ -x "$preview" ]] || { echo "build $preview first" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf -- "$work"' EXIT
make() {
  ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi \
    -i testsrc2=size=1920x1080:rate=24000/1001 -frames:v 48 "$@"
}
make -c:v libx264 -pix_fmt yuv420p "$work/h264.mp4"
make -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le "$work/prores.mov"
for input in h264.mp4:rgb24 prores.mov:rgb48le; do
  file="$work/${input%%:*}"
  pixels="${input##*:}"
  for run in 1 2 3; do
    start=$(date +%s.%N)
    ffmpeg -hide_banner -loglevel error -nostdin -i "$file" -map 0:0 \
      -fps_mode passthrough -vf "scale=in_color_matrix=bt709:in_range=tv:\
flags=accurate_rnd+full_chroma_int,format=$pixels" -f rawvideo pipe:1 \
      >/dev/null
    end=$(date +%s.%N)
    echo "${input%%:*} decode to $pixels: $(awk "BEGIN {printf \"%.1f\", \
48 / ($end - $start)}") fps"
  done
  echo "== ${input%%:*} -> PNG"
  "$preview" --input "$file" --set endZoom=1.5 --no-sheet --stats \
    --output "$work/out/${input%%:*}/frame.####.png"
done
