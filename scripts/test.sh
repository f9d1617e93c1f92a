#!/usr/bin/env bash
# The test command: packages, build, services, every test.
#   scripts/test.sh [ctest arguments...]          plain RelWithDebInfo build in build/ (the tree scripts/run.sh builds
#                                                 core in), every test in three phases (parallel, private, restart:
#                                                 see run_phases below); `--plain` says the same
#   scripts/test.sh --unit [ctest arguments...]   plain build, only the tests that need no server (label "unit");
#                                                 starts none
#   scripts/test.sh --ci [ctest arguments...]     what .ci/run calls: the lanes this machine can run within CI's
#                                                 budget, chosen by its processor count (nproc, so taskset counts):
#     6 or more processors, one lane after the other:
#       1. asan:  build-asan, AddressSanitizer + UndefinedBehaviorSanitizer, -Werror on the project's own sources;
#                 the whole suite runs in it (in place of the plain lane), in the same three phases
#       2. tsan:  build-tsan, ThreadSanitizer, only the programs of CORE_TSAN_TARGETS (the threaded subsystems),
#                 and their tests
#       3. lint:  scripts/lint.sh on what changed against the merge base (compile commands of build-asan)
#     fewer, or less than 20 GB free on the tree's disk (CORE_CI_MIN_DISK_GB): the plain lane alone (as without
#     --ci), and a line saying the other lanes were left out and why.
#     A build that fails ends the run; otherwise every lane runs even when one before it failed, and the run fails
#     when any lane did.
# Settings: CORE_BUILD_DIR (default build; build-asan for the asan lane), CORE_TSAN_BUILD_DIR (default build-tsan),
# CORE_TSAN_TARGETS (the test programs built and run under ThreadSanitizer), CORE_ASAN_OPT (optimisation and debug
# flags of the project's code in the sanitizer builds, default "-O1 -g1"), CORE_TEST_OPT (those of the test programs
# there, default "-O0 -g1"), CORE_JOBS (default: all cores), CORE_KEEP_SERVICES=1 leaves the services running
# afterwards, CORE_SERVICES_DIR (see scripts/services.sh), CORE_LINT_BASE (see scripts/lint.sh).
# Every test runs once: a test that fails fails its lane (a flaky test is mended, not run again).
set -euo pipefail

cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
ROOT=$PWD
JOBS=${CORE_JOBS:-$(nproc)}
SERVICES="$ROOT/scripts/services.sh"
MODE=plain
case "${1:-}" in
  --plain) MODE=plain; shift ;;
  --unit) MODE=unit; shift ;;
  --ci) MODE=ci; shift ;;
esac
# --ci: the lanes follow the machine. Six processors build the ASan+UBSan tree, the TSan programs and run the suite
# within CI's 60 minutes from an empty compiler cache; fewer do not (README: Testing and CI), so they run the plain
# lane that a landing must pass at the least.
CI_MIN_PROCS=6
PROCS=$(nproc)
# The ASan+UBSan and TSan trees take about 7 GB together (their libraries are shared, see CORE_SHARED_LIBS): with
# less free space on the tree's file system the lanes would fill the disk, so the plain lane runs instead
# (CORE_CI_MIN_DISK_GB).
CI_MIN_DISK_GB=${CORE_CI_MIN_DISK_GB:-20}
FREE_GB=$(df -P -BG "$ROOT" 2>/dev/null | awk 'NR == 2 { sub(/G$/, "", $4); print $4 + 0 }' || true)
FREE_GB=${FREE_GB:-0}
SANITIZER_LANES=0
if [ "$MODE" = ci ] && [ "$PROCS" -ge "$CI_MIN_PROCS" ] && [ "$FREE_GB" -ge "$CI_MIN_DISK_GB" ]; then
  SANITIZER_LANES=1
fi
if [ "$SANITIZER_LANES" -eq 1 ]; then
  BUILD_DIR=${CORE_BUILD_DIR:-build-asan}
else
  BUILD_DIR=${CORE_BUILD_DIR:-build}
fi
TSAN_DIR=${CORE_TSAN_BUILD_DIR:-build-tsan}
# The programs whose code runs on many threads of its own: the HTTP transport, the brokers, the scheduler and the
# task pool, etcd (watches, leases) and the SQL store (pools, deadlines). The broker-restart and SQL server-fault
# programs are left out to keep CI within its time budget (README: Testing and CI); name them here to add them.
TSAN_TARGETS=${CORE_TSAN_TARGETS:-frame_http_test frame_mq_test frame_cron_test frame_task_test frame_etcd_test \
sql_test}

# CI starts from clean service data so a run there matches a fresh machine.
if [ "${CI:-}" = true ] && [ -z "${CORE_SERVICES_DIR:-}" ]; then
  export CORE_SERVICES_DIR=/tmp/core-services-ci
  bash "$SERVICES" reset >/dev/null 2>&1 || true
fi
export CORE_SERVICES_DIR=${CORE_SERVICES_DIR:-/tmp/core-services}

run_start=$SECONDS
if [ "$MODE" = ci ]; then
  if [ "$SANITIZER_LANES" -eq 1 ]; then
    echo "== lanes: asan+ubsan (every test in its phase, in place of the plain lane), tsan ($TSAN_TARGETS)," \
      "lint (changes against the merge base): this machine has $PROCS processors and $FREE_GB GB free, and" \
      "$CI_MIN_PROCS or more processors with $CI_MIN_DISK_GB GB run the sanitizer lanes within CI's budget"
  elif [ "$PROCS" -lt "$CI_MIN_PROCS" ]; then
    echo "== lanes: plain (every test in its phase): this machine has $PROCS processors"
    echo "== the sanitizer lanes (asan+ubsan, tsan) and lint were left out for the machine's size: fewer than" \
      "$CI_MIN_PROCS processors cannot build them within CI's budget (scripts/test.sh --ci on a larger machine" \
      "runs them)"
  else
    echo "== lanes: plain (every test in its phase): this machine has $FREE_GB GB free"
    echo "== the sanitizer lanes (asan+ubsan, tsan) and lint were left out for the free disk: their tree needs about" \
      "7 GB and the lanes ask for $CI_MIN_DISK_GB GB free (CORE_CI_MIN_DISK_GB)"
  fi
fi
echo "== packages"
bash scripts/deps.sh

services_started=0
services_log="$(mktemp -t core-services-start.XXXXXX)"
ctest_log="$(mktemp -t core-ctest.XXXXXX)"
lane_log="$(mktemp -t core-ctest-lane.XXXXXX)"
services_pid=""
stop_services() {
  if [ -n "$services_pid" ]; then wait "$services_pid" 2>/dev/null || true; services_pid=""; fi
  if [ "$services_started" -eq 1 ] && [ "${CORE_KEEP_SERVICES:-0}" != 1 ]; then
    echo "== stopping services (CORE_KEEP_SERVICES=1 keeps them)"
    bash "$SERVICES" stop >/dev/null || echo "test.sh: could not stop every service" >&2
  fi
  services_started=0
}
cleanup() {
  local rc=$?
  stop_services
  rm -f "$services_log" "$ctest_log" "$lane_log"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The services boot while the build runs (RabbitMQ alone takes several seconds).
if [ "$MODE" != unit ]; then
  services_started=1
  bash "$SERVICES" start cluster >"$services_log" 2>&1 &
  services_pid=$!
fi

if command -v ccache >/dev/null 2>&1; then
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  export CCACHE_BASEDIR="$ROOT" # cache hits across clones in other folders (CI builds a fresh clone)
  export CCACHE_NOHASHDIR=true # the build folder path stays out of the hash too
fi

# configure_and_build DIR [cmake arguments...] -- [ninja targets...]
configure_and_build() {
  local dir=$1
  shift
  local args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  targets=("$@")
  local cmake_args=(-S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}")
  if command -v ccache >/dev/null 2>&1; then
    cmake_args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  echo "== configure ($dir)"
  cmake "${cmake_args[@]}"
  echo "== build ($dir, ninja -j $JOBS${targets[*]:+ ${targets[*]}})"
  local start=$SECONDS
  ninja -C "$dir" -j "$JOBS" "${targets[@]}"
  echo "== build of $dir took $((SECONDS - start))s"
  # The ten slowest units of this build (a cold build shows where the time goes).
  if [ -f "$dir/.ninja_log" ]; then
    echo "== slowest units ($dir)"
    # The log keeps every build; the last entry of each object is its latest compile.
    awk 'NR > 1 && $4 ~ /\.o$/ { t[$4] = $2 - $1 } END { for (o in t) printf "%8.1fs  %s\n", t[o] / 1000, o }' \
      "$dir/.ninja_log" | sort -rn | head -10 || true # head leaving early is no failure of the build (SIGPIPE)
  fi
}

services_ready() {
  [ "$MODE" = unit ] && return 0
  [ -z "$services_pid" ] && return 0
  echo "== services ($CORE_SERVICES_DIR)"
  local services_rc=0
  wait "$services_pid" || services_rc=$?
  services_pid=""
  cat "$services_log"
  if [ "$services_rc" -ne 0 ]; then
    echo "test.sh: the services did not come up (see above); tests need every one of them" >&2
    exit 1
  fi
}

# The phases of a lane, each with its wall time in the summary:
#   parallel  every test but the two labels below, at -j CORE_JOBS;
#   private   tests that stop, stall or restart servers of their own only (label "private": free ports reserved
#             among test processes, temporary data folders), side by side at -j CORE_PRIVATE_JOBS (default
#             CORE_JOBS), after the parallel phase so that their servers' starts and the faults they time do not
#             compete with the whole suite;
#   restart   tests that stop or restart a shared service (label "restart"), last and one at a time, so they never
#             pull a server away from a test running beside them.
PRIVATE_JOBS=${CORE_PRIVATE_JOBS:-$JOBS}
phases=()

# run_phase LANE PHASE DIR JOBS [ctest arguments...]: one phase. One of the three phases that selects no test says so
# in a line of its own (a tree that builds a few programs, like the TSan one, may have none: ctest's "No tests were
# found!!!" would otherwise close a lane that ran hundreds); a selection that finds none fails (--no-tests=error).
run_phase() {
  local lane=$1 phase=$2 dir=$3 jobs=$4
  shift 4
  local listed rc=0 start=$SECONDS
  listed=$(ctest --test-dir "$dir" -N "$@" 2>/dev/null | sed -n 's/^Total Tests: //p' || true)
  if [ "${listed:-0}" -eq 0 ] && [[ $phase =~ ^(parallel|private|restart)$ ]]; then
    echo "== no $phase tests in $dir"
    return 0
  fi
  echo "== $phase tests in $dir (ctest -j $jobs $*)"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" 2>&1 | tee -a "$ctest_log" "$lane_log" || rc=$?
  phases+=("$lane $phase: $((SECONDS - start))s ($listed tests, exit $rc)")
  return "$rc"
}

# run_tests LANE DIR [ctest arguments...]: with arguments, that selection at -j CORE_JOBS; without, every test in its
# phase (see above).
run_tests() {
  local lane=$1 dir=$2
  shift 2
  if [ $# -gt 0 ]; then
    run_phase "$lane" selection "$dir" "$JOBS" --no-tests=error "$@"
    return
  fi
  run_phases "$lane" "$dir"
}

# run_phases LANE DIR [ctest arguments...]: the parallel, private and restart phases, each narrowed by the arguments.
run_phases() {
  local lane=$1 dir=$2
  shift 2
  local rc=0
  run_phase "$lane" parallel "$dir" "$JOBS" -LE '^(private|restart)$' "$@" || rc=$?
  run_phase "$lane" private "$dir" "$PRIVATE_JOBS" -L '^private$' "$@" || rc=$?
  run_phase "$lane" restart "$dir" 1 -L '^restart$' "$@" || rc=$?
  return "$rc"
}

# count_tests LOG: "N passed, M failed" over the ctest summaries in LOG.
count_tests() {
  local passed=0 failed=0 line
  while read -r line; do
    if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
      failed=$((failed + BASH_REMATCH[1]))
      passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
    fi
  done < <(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" || true)
  echo "$passed passed, $failed failed"
}

# lane_done NAME START RC: records the lane's time, test count and status for the summary; starts the next lane's log.
lane_done() {
  lanes+=("$1: $(($SECONDS - $2))s, tests $(count_tests "$lane_log"), exit $3")
  : >"$lane_log"
}

test_rc=0
lanes=()
if [ "$SANITIZER_LANES" -eq 1 ]; then
  # A finding ends the program with a failing status, so the test that met it fails; leaks count as findings.
  export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1"
  export LSAN_OPTIONS="print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="second_deadlock_stack=1"
  # Suppressions only for findings inside system libraries (each entry says why).
  [ -f "$ROOT/scripts/sanitizer/lsan.supp" ] && LSAN_OPTIONS+=":suppressions=$ROOT/scripts/sanitizer/lsan.supp"
  [ -f "$ROOT/scripts/sanitizer/tsan.supp" ] && TSAN_OPTIONS+=":suppressions=$ROOT/scripts/sanitizer/tsan.supp"

  # Unoptimised test code keeps every frame: the tests that copy JSON documents thousands of levels deep (to show
  # they are refused) need more than the usual 8 MiB of stack under the sanitizers. Threads take the same limit.
  ulimit -s 65536 2>/dev/null || ulimit -s unlimited 2>/dev/null || true

  lane_start=$SECONDS
  # Under the sanitizers -O1 compiles in about 60% of the time of -O2, and the test programs at -O0 in 60% of that
  # again (the code under test keeps -O1), which keeps CI within its budget; the flags are always passed, so a folder
  # configured once with others comes back to these.
  asan_opt=${CORE_ASAN_OPT:-"-O1 -g1"}
  test_opt=${CORE_TEST_OPT:-"-O0 -g1"}
  sanitizer_flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$asan_opt -DNDEBUG" "-DCORE_TEST_OPT=$test_opt")
  configure_and_build "$BUILD_DIR" -DCORE_SANITIZE=address,undefined -DCORE_WERROR=ON "${sanitizer_flags[@]}"
  services_ready
  source <(bash "$SERVICES" env)
  lane_rc=0
  run_tests asan+ubsan "$BUILD_DIR" "$@" || lane_rc=$?
  [ "$lane_rc" -ne 0 ] && test_rc=$lane_rc
  lane_done asan+ubsan "$lane_start" "$lane_rc"

  lane_start=$SECONDS
  read -r -a tsan_targets <<<"$TSAN_TARGETS"
  configure_and_build "$TSAN_DIR" -DCORE_SANITIZE=thread "${sanitizer_flags[@]}" -- "${tsan_targets[@]}"
  # Only the programs above are built; the others' placeholders ("<program>_NOT_BUILT") and the configure check stay
  # out of this lane (the asan lane ran them).
  lane_rc=0
  run_phases tsan "$TSAN_DIR" -E '(_NOT_BUILT$|^cmake_layers_check$)' || lane_rc=$?
  [ "$lane_rc" -ne 0 ] && test_rc=$lane_rc
  lane_done tsan "$lane_start" "$lane_rc"

  lane_start=$SECONDS
  echo "== lint (changes against the merge base)"
  lane_rc=0
  CORE_BUILD_DIR="$BUILD_DIR" bash scripts/lint.sh --ci || lane_rc=$?
  [ "$lane_rc" -ne 0 ] && test_rc=$lane_rc
  lanes+=("lint: $((SECONDS - lane_start))s, exit $lane_rc")
else
  lane_start=$SECONDS
  configure_and_build "$BUILD_DIR"
  lanes+=("build: $((SECONDS - lane_start))s")
  lane_start=$SECONDS
  lane_rc=0
  if [ "$MODE" = unit ]; then
    # No server runs, but the endpoints are named (nothing in this lane connects) and SQLite files need a folder.
    source <(bash "$SERVICES" env)
    mkdir -p "$CORE_TEST_SQLITE_DIR"
    echo "== unit tests (no service started)"
    run_phase unit unit "$BUILD_DIR" "$JOBS" --no-tests=error -L '^unit$' "$@" || lane_rc=$?
  else
    services_ready
    source <(bash "$SERVICES" env)
    run_tests plain "$BUILD_DIR" "$@" || lane_rc=$?
  fi
  test_rc=$lane_rc
  lane_done "$([ "$MODE" = unit ] && echo unit || echo plain)" "$lane_start" "$lane_rc"
fi

# failed_tests LOG: the tests ctest listed as failed in LOG, one a line, with the first lines of what each reported.
# ctest's list after a run names skipped tests too ("(Skipped)"); only these kinds are failures.
failed_pattern='^[[:space:]]+[0-9]+ - .+ \((Failed|Timeout|SEGFAULT|Subprocess aborted|Child aborted|Exception|Not Run|OTHER_FAULT|ILLEGAL|BUS_ERROR|INTERRUPT|NUMERICAL)'
failed_tests() {
  local name
  { grep -E "$failed_pattern" "$1" || true; } |
    sed -E 's/^[[:space:]]+[0-9]+ - //' | sort -u | while read -r name _; do
    echo "-- $name"
    # gtest's failure lines and the sanitizers' report heads first, then the last log lines of level ERROR or WARN
    # written before the first failure, so a short tail still names the cause
    awk -v t="$name" '
      function flush(  i) {
        for (i = 0; i < nf; i++) print "   " substr(fl[i], 1, 400)
        if (nr > 0) print "   (the last log errors and warnings before it)"
        for (i = (nr > 8 ? nr - 8 : 0); i < nr; i++) print "   " substr(ring[i % 8], 1, 400)
        nf = 0; nr = 0
      }
      on && (/^ *Start +[0-9]+: / || /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /) { on = 0; flush() }
      /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / && index($0, t) && !/ Passed / { on = 1; nf = 0; nr = 0; seen = 0; next }
      on && (/Failure|runtime error|Expected|Which is|Value of|Actual|AddressSanitizer|ThreadSanitizer/) {
        seen = 1; if (nf < 14) fl[nf++] = $0; next
      }
      on && !seen && / (ERROR|WARN|error:)/ { ring[nr % 8] = $0; nr++ }
      END { if (on) flush() }
    ' "$1"
  done
}

stop_services
for phase in "${phases[@]}"; do echo "== $phase"; done
for lane in "${lanes[@]}"; do echo "== $lane"; done
if grep -qE "$failed_pattern" "$ctest_log"; then
  echo "== failed tests"
  failed_tests "$ctest_log" | head -120 || true # head leaving early is no failure of the run (SIGPIPE)
fi
echo "== total: $((SECONDS - run_start))s"
echo "tests: $(count_tests "$ctest_log")"
if [ "$test_rc" -ne 0 ]; then
  echo "test.sh: FAILED (exit $test_rc; see the lanes above)" >&2
  exit "$test_rc"
fi
