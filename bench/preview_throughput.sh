#!/usr/bin/env bash
# Frames per second of tovrel-preview for 100 frames of 1920x1080, with the
# time spent reading, rendering and writing shown apart.
#
# Makes a 100-frame PNG sequence of the zooming test chart first (so that
# every frame is a different file to read), then renders that sequence
# again to PNG (8-bit), to OpenEXR (32-bit float) and to TIFF (16-bit), and
# prints what each set of frames takes on the disk.
#
# Then whole jobs side by side, in interleaved rounds (medians): the same
# sequence zoomed 1 -> 2 to PNG frames against ffmpeg's zoompan and a
# per-frame scale + crop, and to an H.264 MP4 against ffmpeg alone encoding
# our frames as the tool asks it to; with each job's wall and CPU time and
# minor page faults per frame. BEFORE=OTHER_BUILD_DIR runs another build's
# tool in the same rounds, for a before/after figure from one run.
# Usage: bench/preview_throughput.sh [BUILD_DIR [ROUNDS]]   (build, 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
rounds="${2:-5}"
before="${BEFORE:-}"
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

# ---- whole jobs -------------------------------------------------------------
echo
echo "== whole jobs: 100 frames 1920x1080, zoom 1 -> 2, $rounds interleaved rounds"
have_ffmpeg=0
command -v ffmpeg > /dev/null && have_ffmpeg=1
[[ $have_ffmpeg == 1 ]] || echo "(no ffmpeg on the PATH: ffmpeg's jobs and the video are left out)"
timer=()
if [[ -x /usr/bin/time ]]; then
  timer=(/usr/bin/time -f "%e %U %S %R" -o "$work/time")
else
  echo "(no /usr/bin/time: page faults are not counted)"
fi
zoom=(--set startZoom=1 --set endZoom=2)
# The frames ffmpeg alone encodes: the tool's own, written once.
"$preview" -q -y --no-sheet -i "$work/in/chart.####.png" "${zoom[@]}" \
  -o "$work/ours/f.####.png"
# What the tool has ffmpeg do with raw RGB frames, here from the PNG files.
encode=(-vf "scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p"
  -c:v libx264 -crf 16 -pix_fmt yuv420p -movflags +faststart
  -colorspace bt709 -color_primaries bt709 -color_trc bt709 -color_range tv)
ff=(ffmpeg -hide_banner -loglevel error -nostdin -y -framerate 25
  -i "$work/in/chart.%04d.png")
declare -A jobs
order=()
job() { order+=("$1"); jobs[$1]="$2"; }
tools=("now:$preview")
[[ -n $before ]] && tools=("before:$before/tools/preview/tovrel-preview" "${tools[@]}")
for t in "${tools[@]}"; do
  name=${t%%:*} tool=${t#*:}
  job "$name-png" "$tool -q -y --no-sheet -i $work/in/chart.####.png ${zoom[*]} -o $work/$name-png/f.####.png"
  [[ $have_ffmpeg == 1 ]] &&
    job "$name-mp4" "$tool -q -y --no-sheet -i $work/in/chart.####.png ${zoom[*]} --video $work/$name.mp4"
done
if [[ $have_ffmpeg == 1 ]]; then
  job zoompan-png "${ff[*]} -vf zoompan=z=1+on/99:x=iw/2-iw/zoom/2:y=ih/2-ih/zoom/2:d=1:s=1920x1080:fps=25 $work/zp/f.%04d.png"
  job scalecrop-png "${ff[*]} -vf scale=w=trunc(1920*(1+n/99)/2)*2:h=-2:eval=frame:flags=bicubic,crop=1920:1080 $work/sc/f.%04d.png"
  job ffmpeg-alone-mp4 "ffmpeg -hide_banner -loglevel error -nostdin -y -framerate 25 -i $work/ours/f.%04d.png ${encode[*]} $work/alone.mp4"
  job zoompan-mp4 "${ff[*]} -vf zoompan=z=1+on/99:x=iw/2-iw/zoom/2:y=ih/2-ih/zoom/2:d=1:s=1920x1080:fps=25,${encode[1]} ${encode[*]:2} $work/zp.mp4"
fi
mkdir -p "$work/zp" "$work/sc"
for ((r = 1; r <= rounds; ++r)); do
  for j in "${order[@]}"; do
    # No word of a job holds a space, so it splits as it is written.
    read -r -a words <<< "${jobs[$j]}"
    if ((${#timer[@]})); then
      "${timer[@]}" "${words[@]}"
      read -r wall user sys faults < "$work/time"
    else
      start=$(date +%s.%N)
      "${words[@]}"
      wall=$(echo "$(date +%s.%N) - $start" | bc) user=0 sys=0 faults=0
    fi
    echo "$j $wall $(echo "$user + $sys" | bc) $faults" >> "$work/rounds"
  done
  echo "  round $r of $rounds done"
done
median() { sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
of() { awk -v j="$1" -v c="$2" '$1 == j {print $c}' "$work/rounds" | median; }
printf "  %-18s %8s %8s %14s\n" job "wall s" "CPU s" "faults/frame"
for j in "${order[@]}"; do
  printf "  %-18s %8.2f %8.2f %14.0f\n" "$j" "$(of "$j" 2)" "$(of "$j" 3)" \
    "$(echo "$(of "$j" 4) / 100" | bc -l)"
done
ratio() { echo "$(of "$1" 2) / $(of "$2" 2)" | bc -l; }
if [[ $have_ffmpeg == 1 ]]; then
  printf "  to PNG:  %.2fx zoompan's wall time (target <= 1.0), %.2fx scale+crop's\n" \
    "$(ratio now-png zoompan-png)" "$(ratio now-png scalecrop-png)"
  printf "  to MP4:  %.2fx ffmpeg alone encoding the same frames (target <= 1.15), %.2fx zoompan's\n" \
    "$(ratio now-mp4 ffmpeg-alone-mp4)" "$(ratio now-mp4 zoompan-mp4)"
fi
if [[ -n $before ]]; then
  for k in png mp4; do
    [[ -n ${jobs[now-$k]:-} ]] || continue
    printf "  %s: wall %.2fx before's, page faults %.3fx before's (target <= 0.1)\n" \
      "$k" "$(ratio now-$k before-$k)" \
      "$(echo "$(of now-$k 4) / $(of before-$k 4)" | bc -l)"
  done
fi
