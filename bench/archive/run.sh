#!/usr/bin/env bash
# The archive run and the clean-up run over 100,000 records of a ten-property table (each with its table_record
# row), each beside psql doing the same work in one transaction in the same run: the archive beside INSERT ...
# SELECT into the twin and table_record_archive and DELETE of the rows with their table_record rows, the clean-up
# beside DELETE of the rows with their table_record rows. Prints the times, their ratios and the archive's
# resident memory growth.
#
#   bench/archive/run.sh
#
# Settings (environment): BENCH_RECORDS (default 100000), BUILD_DIR (default build-bench, a release build;
# BENCH_NO_BUILD=1 uses it as it is), BENCH_JOBS (3); PostgreSQL from CORE_TEST_PG_* (source <(scripts/services.sh env)).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
RECORDS="${BENCH_RECORDS:-100000}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
PSQL="$(command -v psql || echo /usr/lib/postgresql/15/bin/psql)"
for tool in "$PSQL" cmake ninja; do
  command -v "$tool" >/dev/null || [ -x "$tool" ] || { echo "bench: $tool is required" >&2; exit 1; }
done
export PGPASSWORD="${CORE_TEST_PG_PASSWORD:-core}"
PGARGS=(-h "${CORE_TEST_PG_HOST:-127.0.0.1}" -p "${CORE_TEST_PG_PORT:-55432}" -U "${CORE_TEST_PG_USER:-core}")
PGDB="${CORE_TEST_PG_DB:-core}"

source "$ROOT/bench/lib.sh"
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  echo "bench: building archive_bench (release) in $BUILD_DIR" >&2
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD_DIR" -j"${BENCH_JOBS:-3}" archive_bench >/dev/null
fi
BIN="$BUILD_DIR/bench/archive/archive_bench"
WORK="$(mktemp -d /tmp/core-bench-archive.XXXXXX)"
PIDS=()
PROJECTS=()
cleanup() {
  for p in "${PROJECTS[@]}"; do "$BIN" drop "$p" >/dev/null 2>&1 || true; done
  bench_cleanup
}
trap cleanup EXIT
cd "$WORK"

seed() {
  PROJECTS+=("$1")
  "$BIN" seed "$1" "$RECORDS" >"$WORK/$1.seed.log" 2>&1 || { cat "$WORK/$1.seed.log" >&2; exit 1; }
}
# psql's time for a script, in seconds.
psql_time() {
  local start end
  start="$(date +%s.%N)"
  "$PSQL" "${PGARGS[@]}" -q -v ON_ERROR_STOP=1 -d "$PGDB" -f "$1" >/dev/null
  end="$(date +%s.%N)"
  python3 -c "import sys; print('%.3f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$start" "$end"
}
field() { awk -v k="$1" '$1 == k {print $2}' "$2"; }

echo "bench: seeding $RECORDS records, four times" >&2
P="bench_arc_$$"
seed "${P}_ra"
seed "${P}_ca"
seed "${P}_rc"
seed "${P}_cc"

ref_archive="$(psql_time "${P}_ra.archive.sql")"
"$BIN" archive "${P}_ca" >"$WORK/archive.out" 2>"$WORK/archive.err" || { cat "$WORK/archive.err" >&2; exit 1; }
ref_clean="$(psql_time "${P}_rc.clean.sql")"
"$BIN" clean "${P}_cc" >"$WORK/clean.out" 2>"$WORK/clean.err" || { cat "$WORK/clean.err" >&2; exit 1; }

core_archive="$(field seconds "$WORK/archive.out")"
moved="$(field moved "$WORK/archive.out")"
growth="$(field rss_growth_kib "$WORK/archive.out")"
core_clean="$(field seconds "$WORK/clean.out")"
cleaned="$(field moved "$WORK/clean.out")"

echo "archive of $RECORDS records: core ${core_archive} s (moved ${moved}), psql INSERT ... SELECT + DELETE ${ref_archive} s"
python3 -c "import sys; print('ratio archive core/psql: %.2f (goal: within 10)' % (float(sys.argv[1]) / float(sys.argv[2])))" \
  "$core_archive" "$ref_archive"
python3 -c "import sys; print('archive resident memory growth: %.1f MiB (goal: under 100)' % (float(sys.argv[1]) / 1024))" \
  "$growth"
echo "clean-up of $RECORDS records: core ${core_clean} s (deleted ${cleaned}), psql DELETE ${ref_clean} s"
python3 -c "import sys; print('ratio clean-up core/psql: %.2f (goal: within 5)' % (float(sys.argv[1]) / float(sys.argv[2])))" \
  "$core_clean" "$ref_clean"
