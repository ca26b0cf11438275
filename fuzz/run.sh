#!/usr/bin/env bash
# Builds the hostile-host fuzzer (Clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for the given number of seconds
# (60 by default) from the committed corpus. Any finding fails the run and
# leaves its input in build-fuzz/findings/.
#
#   bash fuzz/run.sh          about a minute, as CI runs it
#   bash fuzz/run.sh 3600     an hour
#
# New inputs go to build-fuzz/corpus, not into the committed seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
jobs="$(nproc)"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs" --target hostile_host_fuzzer

# The website button looks xdg-open up on PATH; the fuzzing build then
# checks the launch it would make instead of forking. A stand-in that does
# nothing comes first on PATH, so that there is always one to find (and no
# browser could open).
stand_in="$(mktemp -d)"
trap 'rm -rf "$stand_in"' EXIT
printf '#!/bin/sh\nexit 0\n' >"$stand_in/xdg-open"
chmod +x "$stand_in/xdg-open"
export PATH="$stand_in:$PATH"

mkdir -p build-fuzz/corpus build-fuzz/findings
# Short allocation stacks: a finding still names where the memory came
# from, and every allocation costs far less to record.
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:malloc_context_size=4"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Leaks: the fuzzer checks for them itself, every 8,192 inputs and at exit,
# with no host kept (see the fuzzer's "Leaks"); libFuzzer's check after
# every input that allocates more than it frees is off.
build-fuzz/fuzz/hostile_host_fuzzer \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -print_final_stats=1 -detect_leaks=0 \
  -artifact_prefix=build-fuzz/findings/ \
  build-fuzz/corpus fuzz/corpus
