#!/usr/bin/env bash
# Fuzzes for a bounded time from the committed corpus (new inputs go to a scratch directory, not
# the source tree). Any finding fails the test; the input that caused it is printed and kept.
#   run.sh FUZZER CORPUS SECONDS [more libFuzzer options]
set -uo pipefail
fuzzer=$1 corpus=$2 seconds=$3
shift 3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
findings=${QL502_FUZZ_FINDINGS:-$PWD/fuzz-findings}
mkdir -p "$findings"
"$fuzzer" "$scratch" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$findings/" -print_final_stats=1 "$@" 2>&1 | tail -n 40
status=${PIPESTATUS[0]}
if [ -n "$(ls -A "$findings")" ]; then
  echo "The fuzzer found a fault; the input is in $findings/. Keep it in tests/fuzz/regressions/."
  exit 1
fi
exit "$status"
