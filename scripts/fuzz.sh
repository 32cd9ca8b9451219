#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz, clang with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one from its seed corpus.
#   fuzz.sh                  a fixed number of runs per target, as the test suite does
#   fuzz.sh --long SECONDS   each target for SECONDS, by hand
#   fuzz.sh ... TARGET...    only the named targets (fuzz_str_to_int, fuzz_template, ...)
# The inputs a run finds are kept in build/fuzz/found/TARGET, not in the seed corpus; an input that
# breaks a property is written to build/fuzz/crashes and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=20000
seconds=
if [ "${1:-}" = "--long" ]; then
  seconds=${2:?usage: $0 [--long SECONDS] [TARGET...]}
  shift 2
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_str_to_int fuzz_interval fuzz_file_head fuzz_monitor fuzz_template fuzz_rig_file
           fuzz_capture fuzz_answer fuzz_modbus)
fi
dir=${BRANNOC_FUZZ_DIR:-build/fuzz}

cmake -S tests/fuzz -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRANNOC_WERROR=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

mkdir -p "$dir/crashes"
for t in "${targets[@]}"; do
  # The fixed runs start from the seeds alone, so that they are the same every time.
  [ -n "$seconds" ] || rm -rf "$dir/found/$t"
  mkdir -p "$dir/found/$t"
  if [ -n "$seconds" ]; then
    limit=(-max_total_time="$seconds")
  else
    # A fixed seed makes the suite's runs the same every time.
    limit=(-runs="$runs" -seed=1)
  fi
  echo "== $t ${limit[*]}"
  set +e
  UBSAN_OPTIONS=print_stacktrace=1 "$dir/$t" "${limit[@]}" -print_final_stats=1 \
    -artifact_prefix="$dir/crashes/$t-" "$dir/found/$t" "tests/fuzz/corpus/$t" >"$dir/$t.log" 2>&1
  status=$?
  set -e
  # The totals, or the report of what broke; the whole output is in the log.
  grep -E '^(Done|stat::number_of_executed_units)|property broken|ERROR|SUMMARY|runtime error' \
    "$dir/$t.log" || true
  if [ "$status" -ne 0 ]; then
    echo "$t failed: see $dir/$t.log; the input is in $dir/crashes" >&2
    exit 1
  fi
done
