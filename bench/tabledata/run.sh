#!/usr/bin/env bash
# A restricted user's record page: wrk against GET /core/t/T1/d?query={"limit":100} (a user whose record filter
# grants 500 of 1000 records: the permission step, the definition reads, the store read and the shaping) and, in the
# same run and with the same number of clients, pgbench running the one SELECT that answers the same 100 rows.
# Prints both rates and their ratio; then the raw page through gRPC QueryByDB with the same number of clients, called
# with the service token (the raw methods serve the root user, the service token and applications only), first with
# a connection per client, then with all clients on one shared connection. For the HTTP page and both gRPC runs it
# prints the rate, the p99 and the server's processor time per call (utime + stime of the server process from
# /proc/<pid>/stat over the measured window, divided by the calls), and the gRPC figures against the HTTP page's.
# The gRPC clients have one call in flight each, driven asynchronously by as many threads as wrk has
# (BENCH_GRPC_CLIENT_THREADS, default BENCH_THREADS), and the load prints its own processor time per call beside.
#
#   bench/tabledata/run.sh
#
# Settings (environment): BENCH_DURATION (default 20s), BENCH_WARMUP (3s, unmeasured, before it), BENCH_CONNECTIONS (16), BENCH_THREADS (4), BUILD_DIR (default
# build-bench, a release build; BENCH_NO_BUILD=1 uses it as it is), BENCH_JOBS (3), CORE_CONFIG (configs/config.yaml); PostgreSQL from CORE_TEST_PG_*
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
PSQL="$(command -v psql || echo /usr/lib/postgresql/15/bin/psql)"
for tool in wrk "$PGBENCH" "$PSQL" cmake ninja; do
  command -v "$tool" >/dev/null || [ -x "$tool" ] || { echo "bench: $tool is required" >&2; exit 1; }
done

source "$ROOT/bench/lib.sh"
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  echo "bench: building tabledata_reads_bench (release) in $BUILD_DIR" >&2
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD_DIR" -j"${BENCH_JOBS:-3}" tabledata_reads_bench >/dev/null
fi
WORK="$(mktemp -d /tmp/core-bench-tabledata.XXXXXX)"
PIDS=()
trap bench_cleanup EXIT

PORT="$(free_port)"
"$BUILD_DIR/bench/tabledata/tabledata_reads_bench" serve "$CONFIG" "$PORT" "$WORK/info" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
PIDS+=($SERVER_PID)
wait_port "$PORT"
for _ in $(seq 1 100); do [ "$(cat "$WORK/info" 2>/dev/null | wc -l)" -ge 5 ] && break; sleep 0.1; done
PROJECT="$(sed -n 1p "$WORK/info")"
TOKEN="$(sed -n 2p "$WORK/info")"
GRPC_PORT="$(sed -n 3p "$WORK/info")"
sed -n 4p "$WORK/info" >"$WORK/page.sql"
SERVICE_TOKEN="$(sed -n 5p "$WORK/info")"
# The seeded table is new: autovacuum gathers its statistics some tens of seconds later, and the plan of the page's
# statement changes then (a quarter to a half faster), which would fall in the middle of one of the two runs and favour
# the later. Analysed now, core and pgbench run the same plan from the first request.
PGPASSWORD="${CORE_TEST_PG_PASSWORD:-core}" "$PSQL" -qX -v ON_ERROR_STOP=1 -h "${CORE_TEST_PG_HOST:-127.0.0.1}" \
  -p "${CORE_TEST_PG_PORT:-55432}" -U "${CORE_TEST_PG_USER:-core}" -d "${CORE_TEST_PG_DB:-core}" \
  -c "ANALYZE \"$PROJECT\".\"T1\"" >/dev/null

URL="http://127.0.0.1:$PORT/core/t/T1/d?query=%7B%22limit%22%3A100%7D"
code="$(curl -s -o "$WORK/page.json" -w '%{http_code}' -H "Authorization: Bearer $TOKEN" -H "x-request-project: $PROJECT" "$URL")"
[ "$code" = 200 ] || { echo "bench: $URL answers $code: $(head -c 300 "$WORK/page.json")" >&2; exit 1; }
rows="$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))))' "$WORK/page.json")"
echo "page: $rows records"

# A short unmeasured run first: the pool opens its other connections and their server processes warm up (the first
# second after a start is several times slower and would otherwise sit in the measured window).
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$WARMUP" -H "Authorization: Bearer $TOKEN" -H "x-request-project: $PROJECT" \
  "$URL" >/dev/null
ticks0="$(process_ticks "$SERVER_PID")"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -H "Authorization: Bearer $TOKEN" \
  -H "x-request-project: $PROJECT" "$URL" >"$WORK/wrk.txt"
ticks1="$(process_ticks "$SERVER_PID")"
core_rps="$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.txt")"
core_calls="$(awk '/requests in/ {print $1}' "$WORK/wrk.txt")"
core_cpu_us="$(per_call_us "$ticks0" "$ticks1" "$core_calls")"
core_p99="$(awk '$1 == "99%" {print $2}' "$WORK/wrk.txt")"
non2xx="$(awk '/Non-2xx/ {print $5}' "$WORK/wrk.txt")"

PGPASSWORD="${CORE_TEST_PG_PASSWORD:-core}" "$PGBENCH" -n -c"$CONNECTIONS" -j"$THREADS" -T"$SECONDS_N" -M prepared \
  -h "${CORE_TEST_PG_HOST:-127.0.0.1}" -p "${CORE_TEST_PG_PORT:-55432}" -U "${CORE_TEST_PG_USER:-core}" \
  -f "$WORK/page.sql" "${CORE_TEST_PG_DB:-core}" >"$WORK/pgbench.txt" 2>&1
pg_tps="$(awk '/^tps/ {print $3; exit}' "$WORK/pgbench.txt")"

echo "core GET /core/t/T1/d (restricted user, 100 rows): ${core_rps} req/s, p99 ${core_p99}, ${core_cpu_us} us server processor time per call, non-2xx ${non2xx:-0}"
echo "pgbench, the same SELECT of 100 rows:                ${pg_tps} tps"
python3 -c "import sys; print('ratio core/pgbench: %.3f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$core_rps" "$pg_tps"

status=0
for connection in separate shared; do
  BENCH_GRPC_CLIENT_THREADS="${BENCH_GRPC_CLIENT_THREADS:-$THREADS}" \
    "$BUILD_DIR/bench/tabledata/tabledata_reads_bench" grpc "$GRPC_PORT" "$PROJECT" "$SERVICE_TOKEN" "$SECONDS_N" \
    "$CONNECTIONS" "$connection" "$SERVER_PID" "${WARMUP%s}" >"$WORK/grpc-$connection.txt" || status=1
  cat "$WORK/grpc-$connection.txt"
  grpc_against "$WORK/grpc-$connection.txt" "the HTTP page" "$core_rps" "$core_cpu_us"
done
exit $status
