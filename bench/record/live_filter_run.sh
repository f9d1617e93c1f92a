#!/usr/bin/env bash
# The live-value filter over a whole table: wrk against
# GET /core/t/record?query={"filter":{"param-t1":{"$gte":50}},"limit":20} as root over 10,000 configuration records
# (the store read of every record, one pipelined HGETALL per asset, the condition, then the page) and, in the same
# run, its two references: pgbench running the unpaged SELECT of the 10,000 configuration rows with the same number
# of clients, and redis-benchmark sending 10,000 HGETALL of the assets' hashes pipelined 1,000 deep. Prints core's
# mean request time against the sum of the references' times for the same work (goal: at most 2x) and core's
# resident memory before and after the load (goal: growth under 64 MiB).
#
#   bench/record/live_filter_run.sh
#
# Settings (environment): BENCH_DURATION (default 20s), BENCH_WARMUP (3s), BENCH_CONNECTIONS (8), BENCH_THREADS (4),
# BENCH_ROWS (10000), BUILD_DIR (default build-bench, a release build; BENCH_NO_BUILD=1 uses it as it is),
# BENCH_JOBS (3), CORE_CONFIG (configs/config.yaml); PostgreSQL from CORE_TEST_PG_*, Redis from CORE_TEST_REDIS_ADDR
# (source <(scripts/services.sh env)).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
DURATION="${BENCH_DURATION:-20s}"
SECONDS_N="${DURATION%s}"
WARMUP="${BENCH_WARMUP:-3s}"
CONNECTIONS="${BENCH_CONNECTIONS:-8}"
THREADS="${BENCH_THREADS:-4}"
ROWS="${BENCH_ROWS:-10000}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
CONFIG="${CORE_CONFIG:-$ROOT/configs/config.yaml}"
PGBENCH="$(command -v pgbench || echo /usr/lib/postgresql/15/bin/pgbench)"
REDIS_ADDR="${CORE_TEST_REDIS_ADDR:-127.0.0.1:56379}"
for tool in wrk "$PGBENCH" redis-benchmark cmake ninja curl; do
  command -v "$tool" >/dev/null || [ -x "$tool" ] || { echo "bench: $tool is required" >&2; exit 1; }
done

source "$ROOT/bench/lib.sh"
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  echo "bench: building record_query_bench (release) in $BUILD_DIR" >&2
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD_DIR" -j"${BENCH_JOBS:-3}" record_query_bench >/dev/null
fi
WORK="$(mktemp -d /tmp/core-bench-live.XXXXXX)"
PIDS=()
trap bench_cleanup EXIT

PORT="$(free_port)"
BENCH_LIVE=1 BENCH_ROWS="$ROWS" "$BUILD_DIR/bench/record/record_query_bench" serve "$CONFIG" "$PORT" "$WORK/info" \
  >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
PIDS+=($SERVER_PID)
wait_port "$PORT"
for _ in $(seq 1 300); do [ "$(wc -l <"$WORK/info" 2>/dev/null || echo 0)" -ge 4 ] && break; sleep 0.1; done
PROJECT="$(sed -n 1p "$WORK/info")"
TOKEN="$(sed -n 2p "$WORK/info")"
sed -n 3p "$WORK/info" >"$WORK/all.sql"
HASH_KEY="$(sed -n 4p "$WORK/info")"
# The planner's statistics as a table in use has them: autovacuum analyzes a table after such a load within a minute
# or two; without them the page reads are planned as for an almost empty table.
PGPASSWORD="${CORE_TEST_PG_PASSWORD:-core}" "$(dirname "$PGBENCH")/psql" -X -q -h "${CORE_TEST_PG_HOST:-127.0.0.1}" \
  -p "${CORE_TEST_PG_PORT:-55432}" -U "${CORE_TEST_PG_USER:-core}" -d "${CORE_TEST_PG_DB:-core}" \
  -c "ANALYZE \"$PROJECT\".\"table_record\"" >/dev/null

# {"filter":{"param-t1":{"$gte":50}},"limit":20}
QUERY='%7B%22filter%22%3A%7B%22param-t1%22%3A%7B%22%24gte%22%3A50%7D%7D%2C%22limit%22%3A20%7D'
URL="http://127.0.0.1:$PORT/core/t/record?query=$QUERY"
code="$(curl -s -o "$WORK/page.json" -D "$WORK/page.headers" -w '%{http_code}' -H "Authorization: Bearer $TOKEN" \
  -H "x-request-project: $PROJECT" "$URL")"
[ "$code" = 200 ] || { echo "bench: $URL answers $code: $(head -c 300 "$WORK/page.json")" >&2; exit 1; }
rows="$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$WORK/page.json")"
count="$(awk -F': ' 'tolower($1) == "count" {gsub("\r", "", $2); print $2}' "$WORK/page.headers")"
echo "page: $rows records of ${count:-?} matching"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$SERVER_PID/status"; }
rss_before="$(rss_kib)"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$WARMUP" -H "Authorization: Bearer $TOKEN" -H "x-request-project: $PROJECT" \
  "$URL" >/dev/null
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -H "Authorization: Bearer $TOKEN" \
  -H "x-request-project: $PROJECT" "$URL" >"$WORK/wrk.txt"
rss_after="$(rss_kib)"
core_rps="$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.txt")"
core_p99="$(awk '$1 == "99%" {print $2}' "$WORK/wrk.txt")"
non2xx="$(awk '/Non-2xx/ {print $5}' "$WORK/wrk.txt")"

PGPASSWORD="${CORE_TEST_PG_PASSWORD:-core}" "$PGBENCH" -n -c"$CONNECTIONS" -j"$THREADS" -T"$SECONDS_N" -M prepared \
  -h "${CORE_TEST_PG_HOST:-127.0.0.1}" -p "${CORE_TEST_PG_PORT:-55432}" -U "${CORE_TEST_PG_USER:-core}" \
  -f "$WORK/all.sql" "${CORE_TEST_PG_DB:-core}" >"$WORK/pgbench.txt" 2>&1
pg_tps="$(awk '/^tps/ {print $3; exit}' "$WORK/pgbench.txt")"

# One request's Redis work: $ROWS HGETALL, 1,000 to a pipeline, from as many clients as wrk has connections.
redis-benchmark -h "${REDIS_ADDR%:*}" -p "${REDIS_ADDR##*:}" -c "$CONNECTIONS" -n $((ROWS * 20)) -P 1000 \
  -r "$ROWS" --csv HGETALL "$HASH_KEY" >"$WORK/redis.csv"
redis_rps="$(awk -F'","' 'NR == 2 {print $2}' "$WORK/redis.csv")"

echo "core GET /core/t/record, param-t1 >= 50 over $ROWS records, page of 20: ${core_rps} req/s, p99 ${core_p99}," \
  "non-2xx ${non2xx:-0}"
echo "pgbench, the unpaged SELECT of the $ROWS configuration rows:        ${pg_tps} tps"
echo "redis-benchmark, HGETALL of the assets' hashes, -P 1000:          ${redis_rps} commands/s"
python3 - "$core_rps" "$pg_tps" "$redis_rps" "$ROWS" "$CONNECTIONS" "$rss_before" "$rss_after" <<'PY'
import sys
core_rps, pg_tps, redis_rps = (float(v) for v in sys.argv[1:4])
rows, conns, rss0, rss1 = (int(v) for v in sys.argv[4:8])
# Time per request as each client sees it: with `conns` clients at a rate r, one request takes conns / r.
core_ms = conns / core_rps * 1000
pg_ms = conns / pg_tps * 1000
redis_ms = rows * conns / redis_rps * 1000
print("per request: core %.1f ms, pgbench %.1f ms + redis %.1f ms = %.1f ms" % (core_ms, pg_ms, redis_ms, pg_ms + redis_ms))
print("ratio core/(pgbench+redis): %.2f (goal <= 2)" % (core_ms / (pg_ms + redis_ms)))
print("resident memory: %.1f MiB before, %.1f MiB after, growth %.1f MiB (goal < 64)" % (rss0 / 1024, rss1 / 1024, (rss1 - rss0) / 1024))
PY
