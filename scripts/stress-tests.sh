#!/usr/bin/env bash
# Runs the test suite under load, to find tests that race the scheduler before CI does.
#
#   scripts/stress-tests.sh [N]    N rounds (default 1), then one round pinned to two cores
#
# Each of the N rounds runs `ctest -LE bench` twice at twice the core count: once while one busy
# process per core competes for the processor, then heavier, with two busy processes per core
# (a machine at twice its core count in load). The last round runs it with `taskset -c 0,1`
# (CTest at four jobs, two busy processes on the same cores), as a small CI machine would. The build
# folder is TRAVINE_BUILD_DIR, else ./build; it must have been built. Extra CTest arguments
# go in STRESS_CTEST_ARGS (for example "-L exposure").
#
# Prints each round's time and, for every failed test, its name and output; exits non-zero
# when any test failed in any round. The busy processes end with the script, however it ends.
set -uo pipefail

rounds=${1:-1}
case "$rounds" in
  ''|*[!0-9]*)
    echo "usage: scripts/stress-tests.sh [N]   (N: rounds under load, a whole number)" >&2
    exit 2
    ;;
esac
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TRAVINE_BUILD_DIR:-$PWD/build}
if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "stress-tests: no CTest build folder at $build (set TRAVINE_BUILD_DIR)." >&2
  exit 2
fi
build=$(cd "$build" && pwd)
cores=$(nproc)
# shellcheck disable=SC2206
extra=(${STRESS_CTEST_ARGS:-})

export LANG=C.UTF-8
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/tmp/travine-runtime-$(id -u)}
mkdir -p "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"

busy_pids=()
stop_busy() {
  local pid
  for pid in "${busy_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${busy_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  busy_pids=()
}
trap stop_busy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# count busy loops, each pinned with the given taskset prefix (empty: not pinned).
start_busy() {
  local count=$1
  shift
  local i
  for ((i = 0; i < count; ++i)); do
    "$@" bash -c 'while :; do :; done' &
    busy_pids+=($!)
  done
}

logs=$(mktemp -d "${TMPDIR:-/tmp}/travine-stress.XXXXXX")
failed_rounds=0
summary=()

# run_round <name> <ctest jobs> <busy count> [taskset prefix...]
run_round() {
  local name=$1 jobs=$2 busy=$3
  shift 3
  local log=$logs/$name.log
  echo "stress-tests: round $name: ctest -j $jobs, $busy busy processes${*:+, under $*}"
  start_busy "$busy" "$@"
  local start end rc
  start=$(date +%s)
  (cd "$build" && "$@" ctest -LE bench -j "$jobs" --output-on-failure "${extra[@]}") >"$log" 2>&1
  rc=$?
  end=$(date +%s)
  stop_busy
  local line
  line=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1)
  summary+=("round $name: $((end - start)) s, ${line:-no CTest summary (exit $rc)}")
  echo "stress-tests: ${summary[-1]}"
  if [ "$rc" -ne 0 ]; then
    failed_rounds=$((failed_rounds + 1))
    echo "---- failures of round $name (full log: $log) ----"
    # The failed tests' names, then the output CTest printed for each of them.
    sed -n '/The following tests FAILED:/,$p' "$log"
    local t
    while read -r t; do
      [ -n "$t" ] || continue
      echo "---- output of $t ----"
      # CTest prints a failed test's output right after its result line.
      awk -v name="$t" '
        /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { keep = index($0, ": " name " ") > 0; if (keep) print; next }
        /^ *Start +[0-9]+: / || /^[0-9]+% tests passed/ { keep = 0; next }
        keep { print }' "$log"
    done < <(sed -n '/The following tests FAILED:/,$p' "$log" | sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p')
  fi
}

for ((r = 1; r <= rounds; ++r)); do
  run_round "$r-of-$rounds" $((2 * cores)) "$cores"
  run_round "$r-of-$rounds-heavy" $((2 * cores)) $((2 * cores))
done
if [ "$cores" -ge 2 ]; then
  run_round two-cores 4 2 taskset -c 0,1
else
  echo "stress-tests: one core only; the two-core round is skipped."
fi

echo "==== stress-tests summary ===="
printf '%s\n' "${summary[@]}"
if [ "$failed_rounds" -ne 0 ]; then
  echo "stress-tests: $failed_rounds round(s) had failures; logs in $logs"
  exit 1
fi
echo "stress-tests: every round passed; logs in $logs"
