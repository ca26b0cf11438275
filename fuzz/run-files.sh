#!/usr/bin/env bash
# Builds the file fuzzer (Clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, as fuzz/run.sh builds the hostile-host one)
# and runs it for the given number of seconds (60 by default) from the
# committed seeds in fuzz/files_corpus, on the given number of workers (1
# by default). Any finding fails the run and leaves its input in
# build-fuzz/findings/.
#
#   bash fuzz/run-files.sh            about a minute, as CI runs it
#   bash fuzz/run-files.sh 3600 6     an hour on six workers
#
# New inputs go to build-fuzz/files-corpus, not into the committed seeds;
# with several workers, each writes its log to build-fuzz/files-N.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
seconds="${1:-60}"
workers="${2:-1}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" --target file_fuzzer

mkdir -p build-fuzz/files-corpus build-fuzz/findings
# No allocation above 128 MiB: the fuzzer lets a header declare a run of
# 24 MiB (see file_fuzzer.cpp), and OpenImageIO stages a read in a buffer
# of about 64 MiB whatever the picture's size, rounded up to 64 of the
# file's rows: up to twice that for rows of 65,536 pixels of four floats.
# Past that, AddressSanitizer stops at the request itself (no null
# returned to be turned into an error), and so does libFuzzer's
# -malloc_limit_mb.
# Leaks are not looked for: libpng leaves a damaged file's error by a long
# jump past OpenImageIO's C++ frames, whose strings (a few dozen bytes a
# file) are never freed.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=0:max_allocation_size_mb=128:malloc_context_size=4"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
  -malloc_limit_mb=128 -max_len=16384 -detect_leaks=0 -print_final_stats=1
  -artifact_prefix="$root/build-fuzz/findings/")
corpus=("$root/build-fuzz/files-corpus" "$root/fuzz/files_corpus")
if [ "$workers" -le 1 ]; then
  build-fuzz/fuzz/file_fuzzer "${options[@]}" "${corpus[@]}"
  exit
fi
# Several workers: libFuzzer's jobs write fuzz-N.log into the folder they
# start in; the run fails when any worker found something.
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
(cd "$logs" && "$root/build-fuzz/fuzz/file_fuzzer" "${options[@]}" \
  -jobs="$workers" -workers="$workers" "${corpus[@]}") || true
status=0
for log in "$logs"/fuzz-*.log; do
  n="${log##*/fuzz-}"
  cp "$log" "build-fuzz/files-${n%.log}.log"
  if grep -q -E '^SUMMARY: |ERROR: libFuzzer|^==[0-9]+==ERROR' "$log"; then
    status=1
  fi
done
runs=$(awk '/^stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }' \
  "$logs"/fuzz-*.log)
echo "file fuzzer: $runs inputs on $workers workers in $seconds s" \
  "(logs in build-fuzz/files-N.log)"
exit "$status"
