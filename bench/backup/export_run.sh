#!/usr/bin/env bash
# The backup export: core backs up a project holding a table of 200,000 records and 2 GiB of files in its file-server
# folder (GET /core/backup/export with "mongodb" and "fileServer" on, timed from the request until the backup row
# leaves "running"), beside psql's \copy of the same rows as JSON plus `cp -a` of the same folder, in the same run.
# Prints both times, when core's module files and its folder copies (which go side by side) were done (from the
# files' times), their ratio (goal: core within 3 times the reference) and the growth of core's resident memory during
# the run (the largest sample minus the one before; goal: under 128 MiB).
#
#   bench/backup/export_run.sh
#
# Settings (environment): BENCH_ROWS (200000), BENCH_FILES_MIB (2048, in files of 32 MiB), BUILD_DIR (default
# build-bench, a release build; BENCH_NO_BUILD=1 uses it as it is), BENCH_JOBS (3); PostgreSQL from CORE_TEST_PG_*,
# Redis, MQTT and etcd from CORE_TEST_* (source <(scripts/services.sh env)). The run uses a database of its own on
# that server, dropped at the end; the files (about three times BENCH_FILES_MIB) lie in a folder under /tmp.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
ROWS="${BENCH_ROWS:-200000}"
FILES_MIB="${BENCH_FILES_MIB:-2048}"
BENCH_NAME=backup BENCH_PROJECT=bkbench BENCH_HTTP_TIMEOUT=600
BENCH_EXTRA_YAML='MaxFreeDiskSpaceForBackup: 1'
source "$ROOT/bench/core_on_pg.sh"

call() { # method path [body]: the reply body on stdout
  curl -s --max-time 60 -X "$1" -H "x-request-project: $BENCH_PROJECT" -H "Authorization: $TOKEN" \
    -H 'Content-Type: application/json' ${3:+-d "$3"} "http://127.0.0.1:$PORT$2"
}

# The table through the route (it makes the record table), one record through the route, the others straight in.
call POST /core/t/schema '{"id":"t1","title":"表一","schema":{"properties":{"name":{"type":"string","title":"名称"},"remark":{"type":"string","title":"备注"}}}}' >/dev/null
call POST /core/t/t1/d '{"id":"r0","name":"n0","remark":"first"}' >/dev/null
sql "INSERT INTO $BENCH_PROJECT.t1 (id, name, remark)
     SELECT 'r' || g, '记录' || g, 'remark of record ' || g || ' with some text' FROM generate_series(1, $((ROWS - 1))) g" \
  >/dev/null
# The planner's statistics of the table, as autovacuum gathers them within a minute of such a load: without them
# PostgreSQL reads each continuing page of the record file by a bitmap scan and a sort of the rest of the table
# (30-45 ms a page instead of under 1 ms), and the run would measure whether autovacuum came first.
sql "ANALYZE $BENCH_PROJECT.t1" >/dev/null
COUNT="$(sql "SELECT count(*) FROM $BENCH_PROJECT.t1")"

# The project's file-server folder: BENCH_FILES_MIB of random bytes in files of 32 MiB, in two subfolders.
SRC="$WORK/files/$BENCH_PROJECT"
mkdir -p "$SRC/a" "$SRC/b"
for i in $(seq 1 $((FILES_MIB / 32))); do
  head -c $((32 << 20)) /dev/urandom >"$SRC/$([ $((i % 2)) = 0 ] && echo a || echo b)/f$i.bin"
done
sync

# core: the export from the request until its row leaves "running", core's memory sampled meanwhile.
QUERY='{"name":"bench","item":{"mongodb":true,"fileServer":true}}'
ENC="$(python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$QUERY")"
rss_watch
BASE="$RSS_BASE"
T0="$(now)"
ID="$(call GET "/core/backup/export?query=$ENC" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("id",""))')"
[ -n "$ID" ] || { echo "bench: the export was refused" >&2; exit 1; }
STATUS=running
for _ in $(seq 1 36000); do
  STATUS="$(call GET "/core/backup/$ID" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("status","running"))' \
    2>/dev/null || echo running)"
  [ "$STATUS" != running ] && break
  sleep 0.1
done
T1="$(now)"
PEAK="$(rss_peak)"
[ "$STATUS" = succeed ] || { echo "bench: the export ended \"$STATUS\"" >&2; tail -20 "$WORK/core.log" >&2; exit 1; }
# The modules the run could not read (the platform's services are not deployed here) say so in core's log.
grep -o '"msg":"[^"]*失败[^"]*"' "$WORK/core.log" | cut -c1-200 | sort | uniq -c >&2 || true
DIR="$WORK/backup/$BENCH_PROJECT/$ID"
# Where core's time went: the last module file written ends the module files, the last file copied the folder copies.
MONGO_DONE="$(find "$DIR/mongo" -type f -printf '%T@\n' | sort -n | tail -1)"
COPIES_DONE="$(find "$DIR/fileServer" -type f -printf '%T@\n' | sort -n | tail -1)"
EXPORTED="$(python3 -c 'import json,sys; r = json.load(open(sys.argv[1])); n = len({x.get("id") for x in r}); print(len(r), "(" + str(n) + " distinct ids)")' "$DIR/mongo/t1.json")"
CORE_MIB="$(du -sm "$DIR" | cut -f1)"
rm -rf "$DIR"

# The reference: the same rows as JSON, then the same folder copied.
P0="$(now)"
"$PSQL" "${PGARGS[@]}" -d "$BENCHDB" -c "\\copy (SELECT row_to_json(t) FROM $BENCH_PROJECT.t1 t) TO '$WORK/psql.json'" \
  >/dev/null
cp -a "$SRC" "$WORK/copy"
P1="$(now)"
REF_MIB="$(du -sm "$WORK/psql.json" "$WORK/copy" | awk '{s += $1} END {print s}')"
rm -rf "$WORK/copy" "$WORK/psql.json"

python3 - "$COUNT" "$EXPORTED" "$T0" "$T1" "$P0" "$P1" "$BASE" "$PEAK" "$CORE_MIB" "$REF_MIB" "$MONGO_DONE" "${COPIES_DONE:-$T0}" <<'PY'
import sys
rows, exported = sys.argv[1], sys.argv[2]
core_s = float(sys.argv[4]) - float(sys.argv[3])
ref_s = float(sys.argv[6]) - float(sys.argv[5])
base, peak = int(sys.argv[7]), int(sys.argv[8])
print(f"records: {rows}, in core's t1.json: {exported}")
print(f"core GET /core/backup/export (mongodb, fileServer): {core_s:.2f} s, {sys.argv[9]} MiB written")
modules_s = float(sys.argv[11]) - float(sys.argv[3])
copies_s = float(sys.argv[12]) - float(sys.argv[3])
print(f"  the module files (the record file among them) done after {modules_s:.2f} s, the folder copies (beside "
      f"them) after {copies_s:.2f} s, the ending {core_s - max(modules_s, copies_s):.2f} s")
print(f"psql \\copy as JSON + cp -a: {ref_s:.2f} s, {sys.argv[10]} MiB written")
ratio = core_s / ref_s
print(f"ratio core/reference (time): {ratio:.2f} (goal: at most 3) {'ok' if ratio <= 3 else 'OVER'}")
growth = (peak - base) / 1024
print(f"core resident memory: {base / 1024:.0f} MiB before, {peak / 1024:.0f} MiB at most, growth {growth:.0f} MiB "
      f"(goal: under 128) {'ok' if growth < 128 else 'OVER'}")
PY
