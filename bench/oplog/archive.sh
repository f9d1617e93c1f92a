#!/usr/bin/env bash
# The archive move of the operation log: an archive plan of core moves 200,000 entries of one type from "log" into
# "log_archive" (pages of 50,000, batches of 1,000, each page one transaction), beside psql moving the same rows of
# a copy with INSERT ... SELECT and DELETE in one transaction, in the same run. Prints both rates (rows per
# second), their ratio, and the growth of core's resident memory during the move (the largest sample minus the
# one before).
#
#   bench/oplog/archive.sh
#
# Settings (environment): BENCH_ROWS (200000), BUILD_DIR (default build-bench, a release build; BENCH_NO_BUILD=1
# uses it as it is), BENCH_JOBS (3); PostgreSQL from CORE_TEST_PG_*, Redis, MQTT and etcd from CORE_TEST_*
# (source <(scripts/services.sh env)). The run uses a database of its own on that server, dropped at the end.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
ROWS="${BENCH_ROWS:-200000}"
BENCH_NAME=archive BENCH_PROJECT=arc BENCH_HTTP_TIMEOUT=30
source "$ROOT/bench/core_on_pg.sh"

seed() {  # seed <schema>: ROWS entries of type 表记录导入, a second apart, newest first
  sql "INSERT INTO \"$1\".\"log\" (id, type, message, \"time\", \"remoteAddr\")
       SELECT 'b' || lpad(g::text, 7, '0'), '表记录导入', '表记录导入', now() - g * interval '1 second', '127.0.0.1'
       FROM generate_series(1, $ROWS) g" >/dev/null
}
seed arc
# psql's copy: the same tables in a schema of its own.
sql "CREATE SCHEMA psqlarc; CREATE TABLE psqlarc.log (LIKE arc.log INCLUDING ALL);
     CREATE TABLE psqlarc.log_archive (LIKE arc.log_archive INCLUDING ALL)" >/dev/null
seed psqlarc

# core: an archive plan due two seconds ahead; the move is timed from that moment until "log" holds none of them.
BASE="$(rss_kib)"
DUE_EPOCH="$(($(date +%s) + 3))"
HMS="$(date -d "@$DUE_EPOCH" +%H:%M:%S)"
curl -s -o "$WORK/plan.json" -H "x-request-project: arc" -H "Authorization: $TOKEN" -H 'Content-Type: application/json' \
  -d "{\"name\":\"bench\",\"cycle\":1,\"cycle_type\":\"day\",\"type\":\"表记录导入\",\"time_config\":{\"hms\":\"$HMS\"}}" \
  "http://127.0.0.1:$PORT/core/archivecycle"
grep -q InsertedID "$WORK/plan.json" || { echo "bench: plan refused: $(cat "$WORK/plan.json")" >&2; exit 1; }
PEAK="$BASE"
while [ "$(date +%s)" -lt "$DUE_EPOCH" ]; do sleep 0.05; done
T0="$(now)"
while :; do
  r="$(rss_kib)"; [ "$r" -gt "$PEAK" ] && PEAK="$r"
  left="$(sql "SELECT count(*) FROM arc.log WHERE type = '表记录导入'")"
  [ "$left" = 0 ] && break
  sleep 0.1
  python3 -c "import sys,time; sys.exit(time.time() - float(sys.argv[1]) > 600)" "$T0" || { echo "bench: core's move took over 10 minutes" >&2; exit 1; }
done
T1="$(now)"
moved="$(sql "SELECT count(*) FROM arc.log_archive WHERE type = '表记录导入'")"

P0="$(now)"
sql "BEGIN; INSERT INTO psqlarc.log_archive SELECT * FROM psqlarc.log WHERE type = '表记录导入';
     DELETE FROM psqlarc.log WHERE type = '表记录导入'; COMMIT;" >/dev/null
P1="$(now)"

python3 - "$ROWS" "$moved" "$T0" "$T1" "$P0" "$P1" "$BASE" "$PEAK" <<'PY'
import sys
rows, moved = int(sys.argv[1]), int(sys.argv[2])
core_s = float(sys.argv[4]) - float(sys.argv[3])
psql_s = float(sys.argv[6]) - float(sys.argv[5])
base, peak = int(sys.argv[7]), int(sys.argv[8])
core_rate, psql_rate = rows / core_s, rows / psql_s
print(f"entries: {rows}, moved by core: {moved}")
print(f"core archive plan: {core_s:.2f} s, {core_rate:,.0f} rows/s (includes up to 0.1 s of polling)")
print(f"psql INSERT ... SELECT + DELETE, one transaction: {psql_s:.2f} s, {psql_rate:,.0f} rows/s")
print(f"ratio core/psql (rows per second): {core_rate / psql_rate:.2f}")
print(f"core resident memory: {base / 1024:.0f} MiB before, {peak / 1024:.0f} MiB at most, growth {(peak - base) / 1024:.0f} MiB")
PY
