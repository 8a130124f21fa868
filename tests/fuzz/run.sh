#!/usr/bin/env bash
# Fuzzes for a bounded time from the committed corpus (new inputs go to a scratch directory, not
# the source tree). Any finding fails the test; the input that caused it is printed and kept.
# The whole log is kept (fuzz.log beside the findings directory), and the last coverage line is printed
# at the end, also when a long run is interrupted with Ctrl+C.
#   run.sh FUZZER CORPUS SECONDS [more libFuzzer options]
set -uo pipefail
fuzzer=$1 corpus=$2 seconds=$3
shift 3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
trap ':' INT  # the fuzzer stops on Ctrl+C and prints its last figures; the script goes on
findings=${QL502_FUZZ_FINDINGS:-$(dirname "$fuzzer")/fuzz-findings}  # the build tree
mkdir -p "$findings"
log=$(dirname "$findings")/fuzz.log
"$fuzzer" "$scratch" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$findings/" -print_final_stats=1 "$@" >"$log" 2>&1
status=$?
tail -n 40 "$log"
echo "last coverage: $(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1)"
echo "full log: $log"
if [ -n "$(ls -A "$findings")" ]; then
  echo "The fuzzer found a fault; the input is in $findings/. Keep it in tests/fuzz/regressions/."
  exit 1
fi
exit "$status"
