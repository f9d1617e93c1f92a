#!/usr/bin/env bash
# The test command: packages, build, services, every test.
#   scripts/test.sh [ctest arguments...]      e.g. scripts/test.sh -R sql_
#   scripts/test.sh --unit [ctest arguments...]   only the tests that need no server (label "unit"); starts none
# Settings: CORE_BUILD_DIR (default build), CORE_JOBS (default: all cores), CORE_KEEP_SERVICES=1 leaves the services
# running afterwards, CORE_SERVICES_DIR (see scripts/services.sh).
set -euo pipefail

cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
ROOT=$PWD
BUILD_DIR=${CORE_BUILD_DIR:-build}
JOBS=${CORE_JOBS:-$(nproc)}
SERVICES="$ROOT/scripts/services.sh"
UNIT=0
if [ "${1:-}" = --unit ]; then
  UNIT=1
  shift
fi

# CI starts from clean service data so a run there matches a fresh machine.
if [ "${CI:-}" = true ] && [ -z "${CORE_SERVICES_DIR:-}" ]; then
  export CORE_SERVICES_DIR=/tmp/core-services-ci
  bash "$SERVICES" reset >/dev/null 2>&1 || true
fi
export CORE_SERVICES_DIR=${CORE_SERVICES_DIR:-/tmp/core-services}

echo "== packages"
bash scripts/deps.sh

services_started=0
services_log="$(mktemp -t core-services-start.XXXXXX)"
ctest_log="$(mktemp -t core-ctest.XXXXXX)"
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
  rm -f "$services_log" "$ctest_log"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The services boot while the build runs (RabbitMQ alone takes several seconds).
if [ "$UNIT" -eq 0 ]; then
  services_started=1
  bash "$SERVICES" start cluster >"$services_log" 2>&1 &
  services_pid=$!
fi

echo "== configure ($BUILD_DIR)"
cmake_args=(-S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  export CCACHE_BASEDIR="$ROOT" # cache hits across clones in other folders (CI builds a fresh clone)
  export CCACHE_NOHASHDIR=true # the build folder path stays out of the hash too
  cmake_args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
build_start=$SECONDS
cmake "${cmake_args[@]}"
echo "== build (ninja -j $JOBS)"
ninja -C "$BUILD_DIR" -j "$JOBS"
build_secs=$((SECONDS - build_start))
echo "== build took ${build_secs}s"

# The ten slowest units of this build (a cold build shows where the time goes).
if [ -f "$BUILD_DIR/.ninja_log" ]; then
  echo "== slowest units"
  # The log keeps every build; the last entry of each object is its latest compile.
  awk 'NR > 1 && $4 ~ /\.o$/ { t[$4] = $2 - $1 } END { for (o in t) printf "%8.1fs  %s\n", t[o] / 1000, o }' \
    "$BUILD_DIR/.ninja_log" | sort -rn | head -10
fi

test_start=$SECONDS
test_rc=0
if [ "$UNIT" -eq 1 ]; then
  # No server runs, but the endpoints are named (nothing in this lane connects) and SQLite files need a folder.
  source <(bash "$SERVICES" env)
  mkdir -p "$CORE_TEST_SQLITE_DIR"
  echo "== unit tests (ctest -j $JOBS -L unit; no service started)"
  ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j "$JOBS" -L unit "$@" 2>&1 | tee "$ctest_log" || test_rc=$?
else
  echo "== services ($CORE_SERVICES_DIR)"
  services_rc=0
  wait "$services_pid" || services_rc=$?
  services_pid=""
  cat "$services_log"
  if [ "$services_rc" -ne 0 ]; then
    echo "test.sh: the services did not come up (see above); tests need every one of them" >&2
    exit 1
  fi
  source <(bash "$SERVICES" env)
fi
if [ "$UNIT" -eq 1 ]; then
  :
elif [ $# -gt 0 ]; then
  echo "== tests (ctest -j $JOBS $*)"
  ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j "$JOBS" "$@" 2>&1 | tee "$ctest_log" || test_rc=$?
else
  # Tests that stop or restart shared servers (label "restart") run last, one at a time, so they never pull a server
  # away from a test running beside them.
  echo "== tests (ctest -j $JOBS, then the restart tests serially)"
  ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j "$JOBS" -LE restart 2>&1 | tee "$ctest_log" || test_rc=$?
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j 1 -L restart 2>&1 | tee -a "$ctest_log" || test_rc=$?
fi
test_secs=$((SECONDS - test_start))

stop_services
echo "== build: ${build_secs}s, tests: ${test_secs}s"
passed=0
failed=0
while read -r line; do
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
done < <(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$ctest_log" || true)
echo "tests: $passed passed, $failed failed"
if [ "$test_rc" -ne 0 ]; then
  echo "test.sh: tests FAILED (ctest exit $test_rc)" >&2
  exit "$test_rc"
fi
