#!/usr/bin/env bash
# Record creation: wrk posting to POST /core/t/T1/d as an ordinary user (the table check, the definition, the id
# check, the serial-number reads, the administrator check, the row with its links in one transaction, the change
# log and the per-asset configuration row) and, in the same run and with the same number of clients, pgbench
# inserting the same row, its "table_record" row and its "log" row in one transaction. Prints both rates and their
# ratio. Then the memory of the server (VmRSS of /proc/<pid>/status): idle, after the warm-up and after 100,000
# creations more.
#
#   bench/tabledata/create_run.sh
#
# Settings (environment): BENCH_DURATION (default 20s), BENCH_WARMUP (5s), BENCH_CREATIONS (100000),
# BENCH_CONNECTIONS (16), BENCH_THREADS (4), BUILD_DIR (default build-bench, a release build; BENCH_NO_BUILD=1 uses
# it as it is), BENCH_JOBS (3), CORE_CONFIG (configs/config.yaml); PostgreSQL from CORE_TEST_PG_*
# (source <(scripts/services.sh env)).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
DURATION="${BENCH_DURATION:-20s}"
SECONDS_N="${DURATION%s}"
WARMUP="${BENCH_WARMUP:-5s}"
CREATIONS="${BENCH_CREATIONS:-100000}"
CONNECTIONS="${BENCH_CONNECTIONS:-16}"
THREADS="${BENCH_THREADS:-4}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
CONFIG="${CORE_CONFIG:-$ROOT/configs/config.yaml}"
PGBENCH="$(command -v pgbench || echo /usr/lib/postgresql/15/bin/pgbench)"
PSQL="$(command -v psql || echo /usr/lib/postgresql/15/bin/psql)"
for tool in wrk "$PGBENCH" "$PSQL" cmake ninja; do
  command -v "$tool" >/dev/null || [ -x "$tool" ] || { echo "bench: $tool is required" >&2; exit 1; }
done
export PGPASSWORD="${CORE_TEST_PG_PASSWORD:-core}"
PGARGS=(-h "${CORE_TEST_PG_HOST:-127.0.0.1}" -p "${CORE_TEST_PG_PORT:-55432}" -U "${CORE_TEST_PG_USER:-core}")
PGDB="${CORE_TEST_PG_DB:-core}"

source "$ROOT/bench/lib.sh"
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  echo "bench: building tabledata_create_bench (release) in $BUILD_DIR" >&2
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD_DIR" -j"${BENCH_JOBS:-3}" tabledata_create_bench >/dev/null
fi
WORK="$(mktemp -d /tmp/core-bench-tabledata-create.XXXXXX)"
PIDS=()
trap bench_cleanup EXIT

PORT="$(free_port)"
"$BUILD_DIR/bench/tabledata/tabledata_create_bench" serve "$CONFIG" "$PORT" "$WORK/info" >"$WORK/server.log" 2>&1 &
PIDS+=($!)
wait_port "$PORT"
for _ in $(seq 1 100); do [ -s "$WORK/info" ] && break; sleep 0.1; done
PROJECT="$(sed -n 1p "$WORK/info")"
TOKEN="$(sed -n 2p "$WORK/info")"
SERVER_PID="$(sed -n 3p "$WORK/info")"
rss() { awk '/^VmRSS/ {print $2 " " $3}' "/proc/$SERVER_PID/status"; }
sql() { "$PSQL" "${PGARGS[@]}" -At -d "$PGDB" -c "$1"; }

URL="http://127.0.0.1:$PORT/core/t/T1/d"
AUTH=(-H "Authorization: Bearer $TOKEN" -H "x-request-project: $PROJECT")
cat >"$WORK/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"name":"bench record","n":7}'
wrk.headers["Content-Type"] = "application/json"
-- A counted run stops each thread after its share of the creations and says so in the done file (wrk itself runs
-- to the end of its duration; the script stops it once every thread is done).
local limit = tonumber(os.getenv("BENCH_PER_THREAD") or "0")
local done_file = os.getenv("BENCH_DONE_FILE")
local done = 0
function response(status, headers, body)
  done = done + 1
  if limit > 0 and done == limit then
    local f = io.open(done_file, "a")
    f:write("done\n")
    f:close()
    wrk.thread:stop()
  end
end
LUA

code="$(curl -s -o "$WORK/created.json" -w '%{http_code}' "${AUTH[@]}" -H 'Content-Type: application/json' \
  -d '{"name":"bench record","n":7}' "$URL")"
[ "$code" = 200 ] || { echo "bench: POST $URL answers $code: $(head -c 300 "$WORK/created.json")" >&2; exit 1; }
rss_idle="$(rss)"

wrk -t"$THREADS" -c"$CONNECTIONS" -d"$WARMUP" -s "$WORK/post.lua" "${AUTH[@]}" "$URL" >/dev/null
rss_warm="$(rss)"

wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s "$WORK/post.lua" "${AUTH[@]}" "$URL" >"$WORK/wrk.txt"
core_rps="$(awk '/Requests\/sec/ {print $2}' "$WORK/wrk.txt")"
core_p99="$(awk '$1 == "99%" {print $2}' "$WORK/wrk.txt")"
non2xx="$(awk '/Non-2xx/ {print $5}' "$WORK/wrk.txt")"

# The pgbench transaction: one row of each table as the server wrote it, with fresh ids.
sample() { sql "SELECT row_to_json(t) FROM \"$PROJECT\".\"$1\" t $2 LIMIT 1"; }
record="$(sample T1 "")"
record_id="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["id"])' "$record")"
config_row="$(sample table_record "WHERE \"tableData\" = '$record_id'")"
log_row="$(sample log "")"
python3 - "$PROJECT" "$record" "$config_row" "$log_row" >"$WORK/create.sql" <<'PY'
import json, sys
project = sys.argv[1]
def lit(v):
    if v is None: return "NULL"
    if isinstance(v, bool): return "true" if v else "false"
    if isinstance(v, (int, float)): return repr(v)
    if not isinstance(v, str): v = json.dumps(v, ensure_ascii=False)
    return "'" + v.replace("'", "''") + "'"
def insert(table, text, ids):
    if not text: return ""
    row = json.loads(text)
    cols, vals = [], []
    for k, v in row.items():
        cols.append('"' + k.replace('"', '""') + '"')
        vals.append(ids.get(k, lit(v)))
    return 'INSERT INTO "%s"."%s" (%s) VALUES (%s);\n' % (project, table, ", ".join(cols), ", ".join(vals))
rid = "'pb' || CAST(:r AS text)"
sys.stdout.write("\\set r random(1, 1000000000000000)\nBEGIN;\n")
sys.stdout.write(insert("T1", sys.argv[2], {"id": rid}))
sys.stdout.write(insert("table_record", sys.argv[3], {"id": "'pc' || CAST(:r AS text)", "tableData": rid}))
sys.stdout.write(insert("log", sys.argv[4], {"id": "'pl' || CAST(:r AS text)"}))
sys.stdout.write("COMMIT;\n")
PY
[ -n "$config_row" ] || echo "bench: no table_record row was written; pgbench inserts without it" >&2
[ -n "$log_row" ] || echo "bench: no log row was written; pgbench inserts without it" >&2

"$PGBENCH" -n -c"$CONNECTIONS" -j"$THREADS" -T"$SECONDS_N" -M prepared "${PGARGS[@]}" -f "$WORK/create.sql" "$PGDB" \
  >"$WORK/pgbench.txt" 2>&1 || { cat "$WORK/pgbench.txt" >&2; exit 1; }
pg_tps="$(awk '/^tps/ {print $3; exit}' "$WORK/pgbench.txt")"
# pgbench's rows go again: the serial-number count of every creation reads the whole table.
for t in T1 table_record log; do sql "DELETE FROM \"$PROJECT\".\"$t\" WHERE id ~ '^p[bcl][0-9]+$'" >/dev/null; done

echo "core POST /core/t/T1/d (ordinary user, one record): ${core_rps} req/s, p99 ${core_p99}, non-2xx ${non2xx:-0}"
echo "pgbench, the record, its table_record and log rows:  ${pg_tps} tps"
python3 -c "import sys; print('ratio core/pgbench: %.3f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$core_rps" "$pg_tps"

before="$(sql "SELECT count(*) FROM \"$PROJECT\".\"T1\"")"
: >"$WORK/done"
BENCH_PER_THREAD=$(((CREATIONS + THREADS - 1) / THREADS)) BENCH_DONE_FILE="$WORK/done" \
  wrk -t"$THREADS" -c"$CONNECTIONS" -d3600s -s "$WORK/post.lua" "${AUTH[@]}" "$URL" >"$WORK/wrk_counted.txt" &
counted_pid=$!
PIDS+=("$counted_pid")
while [ "$(wc -l <"$WORK/done")" -lt "$THREADS" ]; do
  kill -0 "$counted_pid" 2>/dev/null || { echo "bench: the counted run ended early" >&2; exit 1; }
  sleep 1
done
kill "$counted_pid" 2>/dev/null || true
wait "$counted_pid" 2>/dev/null || true
rss_after="$(rss)"
after="$(sql "SELECT count(*) FROM \"$PROJECT\".\"T1\"")"
echo "memory (VmRSS): idle ${rss_idle}, after warm-up ${rss_warm}, after $((after - before)) creations more ${rss_after}"
python3 -c "import sys; print('rss after creations / idle: %.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" \
  "${rss_after%% *}" "${rss_idle%% *}"
