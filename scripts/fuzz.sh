#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 (build-fuzz/, the libraries with
# the fuzzer's coverage, AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs them, all at once, each for the given time:
#   scripts/fuzz.sh                 60 s each, every target
#   scripts/fuzz.sh 1800 json       30 min, the JSON target only
#   scripts/fuzz.sh 3600 request token_file
# Targets: json clean_path options template identity_file token_file request.
# Each starts from its committed corpus (fuzz/corpus/<target>/, read only);
# new inputs, findings and the log go to a scratch folder outside the
# repository (FUZZ_OUT, else /tmp/zuv41-fuzz-<time>), which the script prints.
# A finding is minimised with
#   build-fuzz/fuzz/fuzz_<target> -minimize_crash=1 -runs=10000 <finding>
# and goes into fuzz/corpus/<target>/ with its fix.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
all=(json clean_path options template identity_file token_file request)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [[ " ${all[*]} " == *" $t "* ]] || { echo "unknown target: $t (one of: ${all[*]})" >&2; exit 2; }
done

# Debian 12's clang 19 and its fuzzer and sanitizer run-time libraries.
scripts/deps.sh --fuzz

if [[ ! -f build-fuzz/CMakeCache.txt ]]; then
  CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZUV41_FUZZ=ON -DZUV41_TESTS=OFF -DZUV41_BENCH=OFF
fi
cmake --build build-fuzz -j"${FUZZ_BUILD_JOBS:-2}" --target "${targets[@]/#/fuzz_}"

out=${FUZZ_OUT:-/tmp/zuv41-fuzz-$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
out=$(realpath "$out")
root=$PWD
echo "Fuzzing ${targets[*]} for ${seconds} s each; new inputs, findings and logs in $out"

declare -A max_len=([json]=4096 [clean_path]=512 [options]=1024 [template]=4096
                    [identity_file]=4096 [token_file]=8192 [request]=8192)
declare -A dict=([json]=json [identity_file]=json [token_file]=json [request]=http [clean_path]=http)
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/$t/new" "$out/$t/findings"
  args=(-max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=25 -rss_limit_mb=2048
        -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$out/$t/findings/")
  [[ -n "${dict[$t]:-}" ]] && args+=(-dict="$root/fuzz/${dict[$t]}.dict")
  # New inputs go to the first folder; the committed corpus is only read.
  # Absolute paths: the request target works in a temporary folder of its own.
  nice -n "${FUZZ_NICE:-19}" "$root/build-fuzz/fuzz/fuzz_$t" "${args[@]}" "$out/$t/new" "$root/fuzz/corpus/$t" \
    >"$out/$t/log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

printf '%-14s %8s %12s %8s %7s %7s  %s\n' target seconds executions exec/s cov ft findings
for t in "${targets[@]}"; do
  log="$out/$t/log"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*' || true)
  found=$(find "$out/$t/findings" -type f | wc -l)
  printf '%-14s %8s %12s %8s %7s %7s  %s\n' "$t" "$seconds" "${runs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "$found"
done
if ((status)); then
  echo "A target stopped on a finding: see $out/<target>/log and $out/<target>/findings/" >&2
fi
exit "$status"
