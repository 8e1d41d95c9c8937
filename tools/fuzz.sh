#!/usr/bin/env bash
# libFuzzer runs of the host's page-input entry points (host/fuzz), built
# with Debian's clang under AddressSanitizer and UBSan in build/host-fuzz.
#   tools/fuzz.sh build              build the targets
#   tools/fuzz.sh smoke [RUNS]       each target from its seeds for RUNS
#                                    executions (default 20000); the test
#                                    command runs this
#   tools/fuzz.sh run [RUNS] [TARGET...]
#                                    long run, one process per target in
#                                    parallel, until RUNS executions each
#                                    (default 10000000); the corpus grows in
#                                    build/host-fuzz/corpus/<target>
# Findings (crash-, leak-, timeout-, oom- files) land in
# build/host-fuzz/findings/<target>; a report per target ends the run, and
# the exit status is non-zero when anything was found.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/host-fuzz
TARGETS=(fuzz_command_args fuzz_bridge_input fuzz_path_canonical fuzz_external_url fuzz_img_thumbs fuzz_clipboard_image fuzz_file_address fuzz_quit_report)
MODE=${1:-smoke}

build() {
  cmake -S host -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DORVELLE_FUZZ=ON -DORVELLE_TESTS=OFF -DORVELLE_SHELL=OFF >/dev/null
  cmake --build "$BUILD" -j4 >/dev/null
}

# run_one <target> <runs> <corpus dir> <log file>
run_one() {
  local t=$1 runs=$2 corpus=$3 log=$4
  local findings=$BUILD/findings/$t
  mkdir -p "$corpus" "$findings"
  # The path target's fixture tree lives in memory where possible.
  local tmp=${TMPDIR:-/tmp}
  [ -d /dev/shm ] && [ -w /dev/shm ] && tmp=/dev/shm
  local dict=()
  [ -f "host/fuzz/$t.dict" ] && dict=(-dict="host/fuzz/$t.dict")
  # A hang is an input still running after five minutes. Inputs the decode
  # limit allows can take seconds: a 1.3 KB GIF whose one frame sits at
  # (11308, 11308) decodes to a 488 MiB canvas, some 20 s under the
  # sanitizers here and more on a busy two-core machine, where a bound of
  # 10 s reported it as a finding by chance.
  TMPDIR=$tmp ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$BUILD/fuzz/$t" "$corpus" "host/fuzz/seeds/$t" "${dict[@]}" -runs="$runs" -max_len=8192 -timeout=300 \
    -rss_limit_mb=4096 -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1 || true
}

# report <target> <log file>: one line; answers 1 when something was found.
report() {
  local t=$1 log=$2 runs secs found
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -1)
  secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | awk '{print $5}' | tail -1)
  found=$(find "$BUILD/findings/$t" -type f 2>/dev/null | wc -l)
  if grep -qE '^==[0-9]+==ERROR|^SUMMARY: (Address|UndefinedBehavior|libFuzzer)|runtime error:' "$log"; then found=$((found > 0 ? found : 1)); fi
  printf '%-22s %12s executions %8s s   findings: %s\n' "$t" "${runs:-?}" "${secs:-?}" "$found"
  if [ "$found" -gt 0 ] || [ -z "$runs" ]; then
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -5 | sed 's/^/    /'
    return 1
  fi
  return 0
}

case "$MODE" in
  build) build ;;
  smoke)
    RUNS=${2:-20000}
    build
    status=0
    tmpdir=$(mktemp -d)
    for t in "${TARGETS[@]}"; do
      # A throw-away corpus: the smoke run leaves nothing behind.
      run_one "$t" "$RUNS" "$tmpdir/$t" "$BUILD/smoke-$t.log"
      report "$t" "$BUILD/smoke-$t.log" || status=1
    done
    rm -rf "$tmpdir"
    exit $status
    ;;
  run)
    RUNS=${2:-10000000}
    shift $(( $# >= 2 ? 2 : $# ))
    [ $# -gt 0 ] && TARGETS=("$@")
    build
    uptime
    pids=()
    for t in "${TARGETS[@]}"; do
      run_one "$t" "$RUNS" "$BUILD/corpus/$t" "$BUILD/run-$t.log" &
      pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p"; done
    uptime
    status=0
    for t in "${TARGETS[@]}"; do report "$t" "$BUILD/run-$t.log" || status=1; done
    exit $status
    ;;
  *) echo "usage: tools/fuzz.sh build|smoke [RUNS]|run [RUNS] [TARGET...]" >&2; exit 2 ;;
esac
