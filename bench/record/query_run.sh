#!/usr/bin/env bash
# A restricted user's page of configuration records: wrk against
# GET /core/t/record?query={"limit":100,"project":{"tableInfo":1,"tableData.name":1}} (a user whose record filter
# grants 500 of 1000 assets: definitions, administrator check, record filter, department-type tables, the store read
# with its definition and asset reads, the online states and the shaping) and, in the same run and with the same
# number of clients, pgbench running the three SELECTs that answer the same page (records, definitions, assets) as
# one script. Prints both rates and their ratio (goal: at least 0.4).
#
#   bench/record/query_run.sh
#
# Settings (environment): BENCH_DURATION (default 20s), BENCH_WARMUP (3s, unmeasured, before it), BENCH_CONNECTIONS
# (16), BENCH_THREADS (4), BUILD_DIR (default build-bench, a release build; BENCH_NO_BUILD=1 uses it as it is),
# BENCH_JOBS (3), CORE_CONFIG (configs/config.yaml); PostgreSQL from CORE_TEST_PG_*, Redis from CORE_TEST_REDIS_ADDR
# (source <(scripts/services.sh env)).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
DURATION="${BENCH_DURATION:-20s}"
SECONDS_N="${DURATION%s}"
WARMUP="${BENCH_WARMUP:-3s}"
CONNECTIONS="${BENCH_CONNECTIONS:-16}"
THREADS="${BENCH_THREADS:-4}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
CONFIG="${CORE_CONFIG:-$ROOT/configs/config.yaml}"
PGBENCH="$(command -v pgbench || echo /usr/lib/postgresql/15/bin/pgbench)"
for tool in wrk "$PGBENCH" cmake ninja curl; do
  command -v "$tool" >/dev/null || [ -x "$tool" ] || { echo "bench: $tool is required" >&2; exit 1; }
done

source "$ROOT/bench/lib.sh"
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  echo "bench: building record_query_bench (release) in $BUILD_DIR" >&2
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD_DIR" -j"${BENCH_JOBS:-3}" record_query_bench >/dev/null
fi
WORK="$(mktemp -d /tmp/core-bench-record.XXXXXX)"
PIDS=()
trap bench_cleanup EXIT

PORT="$(free_port)"
"$BUILD_DIR/bench/record/record_query_bench" serve "$CONFIG" "$PORT" "$WORK/info" >"$WORK/server.log" 2>&1 &
PIDS+=($!)
wait_port "$PORT"
for _ in $(seq 1 100); do [ "$(wc -l <"$WORK/info" 2>/dev/null || echo 0)" -ge 5 ] && break; sleep 0.1; done
PROJECT="$(sed -n 1p "$WORK/info")"
TOKEN="$(sed -n 2p "$WORK/info")"
sed -n '3,5p' "$WORK/info" >"$WORK/page.sql"

QUERY='%7B%22limit%22%3A100%2C%22project%22%3A%7B%22tableInfo%22%3A1%2C%22tableData.name%22%3A1%7D%7D'
URL="http://127.0.0.1:$PORT/core/t/record?query=$QUERY"
code="$(curl -s -o "$WORK/page.json" -w '%{http_code}' -H "Authorization: Bearer $TOKEN" -H "x-request-project: $PROJECT" "$URL")"
[ "$code" = 200 ] || { echo "bench: $URL answers $code: $(head -c 300 "$WORK/page.json")" >&2; exit 1; }
rows="$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert all("name" in r["tableData"] for r in d); print(len(d))' "$WORK/page.json")"
echo "page: $rows records"

wrk -t"$THREADS" -c"$CONNECTIONS" -d"$WARMUP" -H "Authorization: Bearer $TOKEN" -H "x-request-project: $PROJECT" \
  "$URL" >/dev/null
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -H "Authorization: Bearer $TOKEN" \
  -H "x-request-project: $PROJECT" "$URL" >"$WORK/wrk.txt"
core_rps="$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.txt")"
core_p99="$(awk '$1 == "99%" {print $2}' "$WORK/wrk.txt")"
non2xx="$(awk '/Non-2xx/ {print $5}' "$WORK/wrk.txt")"

PGPASSWORD="${CORE_TEST_PG_PASSWORD:-core}" "$PGBENCH" -n -c"$CONNECTIONS" -j"$THREADS" -T"$SECONDS_N" -M prepared \
  -h "${CORE_TEST_PG_HOST:-127.0.0.1}" -p "${CORE_TEST_PG_PORT:-55432}" -U "${CORE_TEST_PG_USER:-core}" \
  -f "$WORK/page.sql" "${CORE_TEST_PG_DB:-core}" >"$WORK/pgbench.txt" 2>&1
pg_tps="$(awk '/^tps/ {print $3; exit}' "$WORK/pgbench.txt")"

echo "core GET /core/t/record (restricted user, 100 records): ${core_rps} req/s, p99 ${core_p99}, non-2xx ${non2xx:-0}"
echo "pgbench, the three SELECTs of the page as one script:   ${pg_tps} tps"
python3 -c "import sys; print('ratio core/pgbench: %.3f (goal >= 0.4)' % (float(sys.argv[1]) / float(sys.argv[2])))" "$core_rps" "$pg_tps"
