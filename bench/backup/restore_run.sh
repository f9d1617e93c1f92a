#!/usr/bin/env bash
# The restore, in one of two modes (BENCH_TARGET):
# - "existing" (the default): core restores the records of a table of 100,000 records from a backup of them under
#   rule 0 (every record exists, so every one is replaced as a user's edit: the record, its change-log entry and its
#   announcement; GET /core/backup/import with "table" 3 and "table_data" 0), and, in the same run with one client,
#   pgbench runs the same per-record statements (the record row, its configuration row and its log row, in one
#   transaction) on rows shaped as core wrote them.
# - "empty": the disaster-recovery case. The backup is restored into a second project, registered just before and
#   holding nothing ("table" 0 and "table_data" 0: the definition is created, then every record as a user's new
#   record: the record, its configuration row, its change-log entry and its announcements), and pgbench inserts the
#   same rows a new record gets (the record row, its configuration row and its log row, in one transaction, shaped as
#   core wrote them into the second project) into empty tables of the same columns and keys.
# Either is timed from the request until the restore's row leaves "running". Prints both rates, their ratio (goal:
# core at least half of pgbench's) and the growth of core's resident memory during the restore (the largest sample
# minus the one before; goal: under 128 MiB).
#
#   bench/backup/restore_run.sh                       # existing records
#   BENCH_TARGET=empty bench/backup/restore_run.sh    # an empty project
#
# Settings (environment): BENCH_TARGET (existing), BENCH_ROWS (100000), BENCH_RULE (0; 3 reads the records and
# writes none; existing records only), BUILD_DIR (default build-bench, a release build; BENCH_NO_BUILD=1 uses it as
# it is), BENCH_JOBS (3); PostgreSQL from CORE_TEST_PG_*, Redis, MQTT and etcd from CORE_TEST_*
# (source <(scripts/services.sh env)). The run uses a database of its own on that server, dropped at the end.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
ROWS="${BENCH_ROWS:-100000}"
RULE="${BENCH_RULE:-0}"
TARGET="${BENCH_TARGET:-existing}"
case "$TARGET" in existing | empty) ;; *) echo "bench: BENCH_TARGET is existing or empty" >&2; exit 1 ;; esac
PGBENCH="$(command -v pgbench || echo /usr/lib/postgresql/15/bin/pgbench)"
command -v "$PGBENCH" >/dev/null || [ -x "$PGBENCH" ] || { echo "bench: pgbench is required" >&2; exit 1; }
BENCH_NAME=restore BENCH_PROJECT=bkrestore BENCH_HTTP_TIMEOUT=600
BENCH_EXTRA_YAML='MaxFreeDiskSpaceForBackup: 1'
source "$ROOT/bench/core_on_pg.sh"

call() { # method path [body]: the reply body on stdout
  curl -s --max-time 60 -X "$1" -H "x-request-project: $BENCH_PROJECT" -H "Authorization: $TOKEN" \
    -H 'Content-Type: application/json' ${3:+-d "$3"} "http://127.0.0.1:$PORT$2"
}
field() { python3 -c 'import json,sys; print(json.load(sys.stdin).get(sys.argv[1], sys.argv[2]))' "$1" "$2"; }
# wait_row <id>: waits until the backup row leaves "running"; its status on stdout.
wait_row() {
  local status=running
  for _ in $(seq 1 72000); do
    status="$(call GET "/core/backup/$1" | field status running 2>/dev/null || echo running)"
    [ "$status" != running ] && break
    sleep 0.1
  done
  echo "$status"
}
enc() { python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$1"; }

# The table through the route (it makes the record table), one record through the route, the others straight in.
call POST /core/t/schema '{"id":"t1","title":"表一","schema":{"properties":{"name":{"type":"string","title":"名称"},"remark":{"type":"string","title":"备注"}}}}' >/dev/null
call POST /core/t/t1/d '{"id":"r0","name":"n0","remark":"first"}' >/dev/null
sql "INSERT INTO $BENCH_PROJECT.t1 (id, name, remark)
     SELECT 'r' || g, '记录' || g, 'remark of record ' || g || ' with some text' FROM generate_series(1, $((ROWS - 1))) g" \
  >/dev/null

# The backup: the export of the records.
ID="$(call GET "/core/backup/export?query=$(enc '{"name":"bench","item":{"mongodb":true}}')" | field id "")"
[ -n "$ID" ] || { echo "bench: the export was refused" >&2; exit 1; }
[ "$(wait_row "$ID")" = succeed ] || { echo "bench: the export failed" >&2; tail -20 "$WORK/core.log" >&2; exit 1; }
# The export's task record gets its last report a moment after the row: the gate is free once it is "finish".
for _ in $(seq 1 600); do
  [ "$(call GET "/core/taskmanager/$ID" | field status "" 2>/dev/null)" = finish ] && break
  sleep 0.1
done

# The restore's project: the same one, or a second one registered now with nothing in it but its administrator.
if [ "$TARGET" = empty ]; then
  INTO="${BENCH_PROJECT}e"
  curl -s -o "$WORK/reply2.json" -H "x-request-project: $INTO" -H 'Content-Type: application/json' \
    -d '{"password":"Bench-Secret-1"}' "http://127.0.0.1:$PORT/core/register/admin"
  INTO_TOKEN="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$WORK/reply2.json")"
  mkdir -p "$WORK/backup/$INTO"
  cp -r "$WORK/backup/$BENCH_PROJECT/$ID" "$WORK/backup/$INTO/$ID"
  RULES='{"table":0,"table_data":0}'
else
  INTO="$BENCH_PROJECT"
  INTO_TOKEN="$TOKEN"
  RULES="{\"table\":3,\"table_data\":$RULE}"
fi
into() { # method path: the reply body of a call to the restore's project
  curl -s --max-time 60 -X "$1" -H "x-request-project: $INTO" -H "Authorization: $INTO_TOKEN" "http://127.0.0.1:$PORT$2"
}
wait_into() {
  local status=running
  for _ in $(seq 1 72000); do
    status="$(into GET "/core/backup/$1" | field status running 2>/dev/null || echo running)"
    [ "$status" != running ] && break
    sleep 0.1
  done
  echo "$status"
}

# core: the restore from the request until its row leaves "running", core's memory sampled meanwhile.
LOGS0="$(sql "SELECT count(*) FROM $INTO.log" 2>/dev/null || echo 0)"
QUERY="{\"id\":\"$ID\",\"name\":\"bench\",\"moduleRules\":$RULES,\"item\":{\"mongodb\":true}}"
rss_watch
BASE="$RSS_BASE"
T0="$(now)"
RUN="$(into GET "/core/backup/import?query=$(enc "$QUERY")" | field id "")"
[ -n "$RUN" ] || { echo "bench: the restore was refused" >&2; exit 1; }
STATUS="$(wait_into "$RUN")"
T1="$(now)"
PEAK="$(rss_peak)"
[ "$STATUS" = succeed ] || { echo "bench: the restore ended \"$STATUS\"" >&2; tail -20 "$WORK/core.log" >&2; exit 1; }
# The change-log entries are written behind the records: counted once the lane has written them all.
LOGS="$(( $(sql "SELECT count(*) FROM $INTO.log") - LOGS0 ))"
if [ "$TARGET" = empty ]; then
  FAILED="$(grep -c '存储表记录\[t1\]数据失败' "$WORK/core.log" || true)"
  STORED="$(sql "SELECT count(*) FROM $INTO.t1")"
  CONFIGS="$(sql "SELECT count(*) FROM $INTO.table_record WHERE \"tableInfo\" = 't1'")"
  [ "$STORED" = "$ROWS" ] || { echo "bench: $STORED of $ROWS records stored" >&2; exit 1; }
else
  FAILED="$(grep -c '更新表记录\[t1\]数据失败' "$WORK/core.log" || true)"
fi

# The pgbench transaction: the record, its configuration row and its log row, shaped as core wrote them.
sample() { sql "SELECT row_to_json(t) FROM $INTO.\"$1\" t $2 LIMIT 1"; }
RECORD="$(sample t1 "WHERE id = 'r1'")"
LOGROW="$(sample log "WHERE type LIKE '表记录%' ORDER BY \"time\" DESC")"
if [ "$TARGET" = empty ]; then
  CONFIGROW="$(sample table_record "WHERE \"tableData\" = 'r1'")"
  # Empty tables of the same columns, keys and indexes as core's.
  sql "CREATE SCHEMA pgb; CREATE TABLE pgb.t1 (LIKE $INTO.t1 INCLUDING ALL);
       CREATE TABLE pgb.table_record (LIKE $INTO.table_record INCLUDING ALL);
       CREATE TABLE pgb.log (LIKE $INTO.log INCLUDING ALL)" >/dev/null
else
  CONFIGROW='null'
  sql "CREATE SCHEMA pgb; CREATE TABLE pgb.t1 AS SELECT * FROM $INTO.t1; ALTER TABLE pgb.t1 ADD PRIMARY KEY (id);
       CREATE TABLE pgb.log AS SELECT * FROM $INTO.log WHERE false; ALTER TABLE pgb.log ADD PRIMARY KEY (id);
       CREATE TABLE pgb.table_record (id text PRIMARY KEY, \"tableInfo\" text, \"tableData\" text, device jsonb)" >/dev/null
fi
python3 - "$RECORD" "$LOGROW" "$ROWS" "$TARGET" "$CONFIGROW" >"$WORK/restore.sql" <<'PY'
import json, sys
record, log, rows, target = json.loads(sys.argv[1]), json.loads(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
config = json.loads(sys.argv[5])
def lit(v):
    if v is None: return "NULL"
    if isinstance(v, bool): return "true" if v else "false"
    if isinstance(v, (int, float)): return repr(v)
    if not isinstance(v, str): v = json.dumps(v, ensure_ascii=False)
    return "'" + v.replace("'", "''") + "'"
def insert(table, row, ids):
    cols = ", ".join('"%s"' % k for k in row)
    vals = ", ".join(ids.get(k, lit(v)) for k, v in row.items())
    return "INSERT INTO pgb.%s (%s) VALUES (%s);\n" % (table, cols, vals)
lid = "'l' || CAST(:i AS text) || '-' || CAST(:l AS text)"
if target == "empty":
    # A new record each time: ids no other transaction of the run takes.
    rid = "'n' || CAST(:i AS text)"
    out = ["\\set i random(1, 1000000000000000)\n", "\\set l random(1, 1000000000000)\n", "BEGIN;\n"]
    out.append(insert("t1", record, {"id": rid}))
    out.append(insert("table_record", config, {"id": "'c' || CAST(:i AS text)", "tableData": rid}))
    out.append(insert("log", log, {"id": lid}))
else:
    rid = "'r' || CAST(:i AS text)"
    out = ["\\set i random(0, %d)\n" % (rows - 1), "\\set l random(1, 1000000000000)\n", "BEGIN;\n"]
    sets = ", ".join('"%s" = %s' % (k, lit(v)) for k, v in record.items() if k != "id")
    out.append("UPDATE pgb.t1 SET %s WHERE id = %s;\n" % (sets, rid))
    out.append("INSERT INTO pgb.table_record (id, \"tableInfo\", \"tableData\", device) VALUES (%s, 't1', %s, '{}') "
               "ON CONFLICT (id) DO UPDATE SET device = excluded.device;\n" % (rid, rid))
    out.append(insert("log", log, {"id": lid}))
out.append("END;\n")
sys.stdout.write("".join(out))
PY
SECONDS_N="$(python3 -c "import sys; print(max(5, int(float(sys.argv[2]) - float(sys.argv[1]) + 0.999)))" "$T0" "$T1")"
"$PGBENCH" -n -c1 -j1 -T"$SECONDS_N" -M prepared -h "$PGHOST_" -p "$PGPORT_" -U "$PGUSER_" -f "$WORK/restore.sql" "$BENCHDB" \
  >"$WORK/pgbench.txt" 2>&1 || { cat "$WORK/pgbench.txt" >&2; exit 1; }
PG_TPS="$(awk '/^tps/ {print $3; exit}' "$WORK/pgbench.txt")"

python3 - "$ROWS" "$T0" "$T1" "$PG_TPS" "$BASE" "$PEAK" "$FAILED" "$LOGS" "$RULE" "$TARGET" "${CONFIGS:-}" <<'PY'
import sys
rows = int(sys.argv[1])
core_s = float(sys.argv[3]) - float(sys.argv[2])
pg_tps = float(sys.argv[4])
base, peak = int(sys.argv[5]), int(sys.argv[6])
target = sys.argv[10]
rate = rows / core_s
if target == "empty":
    print(f"core GET /core/backup/import of {rows} records of t1 into an empty project (table 0, table_data 0): "
          f"{core_s:.2f} s, {rate:.0f} records/s ({sys.argv[7]} creations failed, {sys.argv[11]} configuration rows "
          f"and {sys.argv[8]} log rows written)")
    print(f"pgbench, one client, a new record, its configuration row and its log row in one transaction: {pg_tps:.0f} tps")
else:
    print(f"core GET /core/backup/import of {rows} records of t1 under rule {sys.argv[9]}: {core_s:.2f} s, "
          f"{rate:.0f} records/s ({sys.argv[7]} replacements failed, {sys.argv[8]} log rows written)")
    print(f"pgbench, one client, the record, its configuration row and its log row in one transaction: {pg_tps:.0f} tps")
ratio = rate / pg_tps
print(f"ratio core/pgbench: {ratio:.2f} (goal: at least 0.5) {'ok' if ratio >= 0.5 else 'UNDER'}")
growth = (peak - base) / 1024
print(f"core resident memory: {base / 1024:.0f} MiB before, {peak / 1024:.0f} MiB at most, growth {growth:.0f} MiB "
      f"(goal: under 128) {'ok' if growth < 128 else 'OVER'}")
PY
