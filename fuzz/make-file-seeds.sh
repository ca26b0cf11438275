#!/usr/bin/env bash
# Writes the file fuzzer's seeds into fuzz/files_corpus: one small picture
# (16x12, noise over a gradient, so that every compression has work) for
# every format and layout the preview reads. Needs oiiotool (Debian's
# openimageio-tools).
#
#   bash fuzz/make-file-seeds.sh
#
# The files carry no date or software name, so a second run writes the same
# bytes. Inputs a run of the fuzzer found (found-*) are kept as they are.
set -euo pipefail
cd "$(dirname "$0")"
out=files_corpus
mkdir -p "$out"
find "$out" -maxdepth 1 -type f ! -name 'found-*' -delete

# A picture of `channels` channels (16x12, or the size given as a third
# argument), then the rest of the command line.
seed() {
  local channels="$1" size="16x12"
  shift
  if [[ "${1:-}" =~ ^[0-9]+x[0-9]+$ ]]; then
    size="$1"
    shift
  fi
  oiiotool --nosoftwareattrib \
    --pattern fill:top=0.1,0.2,0.3,1:bottom=0.9,0.6,0.2,0.4 "$size" \
    "$channels" --noise:type=uniform:min=0:max=0.2:seed=1 \
    --attrib DateTime "2000:01:01 00:00:00" "$@"
}

# PNG: 8 and 16 bits, grey, grey with alpha, RGB, RGBA.
for depth in uint8 uint16; do
  seed 1 -d "$depth" -o "$out/png-$depth-y.png"
  seed 2 --chnames Y,A -d "$depth" -o "$out/png-$depth-ya.png"
  seed 3 -d "$depth" -o "$out/png-$depth-rgb.png"
  seed 4 -d "$depth" -o "$out/png-$depth-rgba.png"
done

# A text chunk, whose length libpng trusts before its checksum.
seed 3 -d uint8 --attrib ImageDescription "a seed with a text chunk" \
  -o "$out/png-uint8-rgb-text.png"

# JPEG: colour and grey.
seed 3 -d uint8 -o "$out/jpeg-rgb.jpg"
seed 1 -d uint8 -o "$out/jpeg-y.jpg"

# TIFF: 8, 16 and 32-bit float, in strips of three rows or in tiles of
# 16x16 (TIFF's least; two whole tiles of 32x16, as a partial tile's
# padding is not written the same twice), zip, lzw or none; RGBA strips,
# RGB tiles, and grey for 16 bits.
for depth in uint8 uint16 float; do
  for compression in zip lzw none; do
    seed 4 -d "$depth" --compression "$compression" \
      --attrib tiff:RowsPerStrip 3 \
      -o "$out/tiff-$depth-strips-$compression.tif"
    seed 3 32x16 -d "$depth" --compression "$compression" --tile 16 16 \
      -o "$out/tiff-$depth-tiles-$compression.tif"
  done
done
seed 1 -d uint16 --compression zip --attrib tiff:RowsPerStrip 3 \
  -o "$out/tiff-uint16-y-strips-zip.tif"
seed 3 -d uint8 --compression lzw --planarconfig separate \
  --attrib tiff:RowsPerStrip 3 -o "$out/tiff-uint8-planes-lzw.tif"

# OpenEXR: half and float, scanlines and tiles, several compressions, a
# data window inside and beyond the display window, and two parts.
for depth in half float; do
  for compression in zip piz rle none; do
    seed 4 -d "$depth" --compression "$compression" \
      -o "$out/exr-$depth-scanline-$compression.exr"
  done
  seed 4 -d "$depth" --compression zip --tile 8 8 \
    -o "$out/exr-$depth-tiled-zip.exr"
done
seed 3 -d half --compression zips --origin +4+3 --fullsize 20x14+0+0 \
  -o "$out/exr-half-window-inside.exr"
seed 4 -d half --compression zip --origin -3-2 --fullsize 12x10+0+0 \
  -o "$out/exr-half-window-beyond.exr"
seed 4 -d half --compression b44 --tile 8 8 --fullsize 16x16+0+0 \
  -o "$out/exr-half-tiled-b44-window.exr"
seed 4 -d half --compression zip \
  --pattern fill:top=0.5,0.5,0.5:bottom=0,0,1 16x12 3 \
  --attrib DateTime "2000:01:01 00:00:00" -d half --siappend -o "$out/exr-half-multipart.exr"
seed 1 -d float --chnames Y --compression zip \
  -o "$out/exr-float-y-scanline-zip.exr"
# Channels beyond colour and alpha: a float depth, an unsigned id and a
# render pass, in scanlines and in tiles with a data window.
seed 9 -d half --chnames R,G,B,A,Z,id,diffuse.R,diffuse.G,diffuse.B \
  -d Z=float -d id=uint --compression zip \
  -o "$out/exr-half-more-channels-scanline-zip.exr"
seed 6 -d half --chnames R,G,B,A,Z,id -d Z=float -d id=uint \
  --compression zip --tile 8 8 --origin +2+1 --fullsize 20x14+0+0 \
  -o "$out/exr-half-more-channels-tiled-window.exr"
# A TIFF with two samples beyond its colours and alpha.
seed 6 -d uint16 --compression zip -o "$out/tiff-uint16-more-samples-zip.tif"

ls -l "$out"
