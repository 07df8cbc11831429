#!/usr/bin/env bash
# Runs every fuzz target of a build for a while: fuzz/run.sh <build dir> <seconds per target>.
#
# Each target starts from its seeds (fuzz/corpus/<name>/), copied into a scratch corpus under
# the build dir so that what the fuzzer adds stays out of the repository. Prints per target the
# executions run and the coverage reached (libFuzzer's final "#N DONE cov: ..." line); fails
# when any target found a crash, a leak or a time-out (the input is kept under
# <build dir>/fuzz-artifacts/<name>/, the log under <build dir>/fuzz-logs/).
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?build dir}
seconds=${2:-60}

failed=()
for bin in "$build"/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  target=$(basename "$bin")
  name=${target%_fuzz}
  corpus="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts/$name"
  log="$build/fuzz-logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null
  "$bin" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 >"$log" 2>&1
  rc=$?
  last=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -1)
  runs=$(grep -E '^stat::number_of_executed_units:' "$log" | awk '{print $2}')
  cov=$(sed -nE 's/.* cov: ([0-9]+) .*/\1/p' <<<"$last")
  if [ $rc -eq 0 ]; then
    printf '%-22s %10s executions  cov: %s\n' "$name" "${runs:-?}" "${cov:-?}"
  else
    printf '%-22s FAILED (exit %d) after %s executions, see %s\n' "$name" $rc "${runs:-?}" "$log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error|artifact_prefix|Test unit written)' "$log" | head -5
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
