#!/usr/bin/env bash
# The spreadsheet import of records: core imports a workbook of BENCH_ROWS (20,000) rows of a six-property table
# (a unique code among them) through POST /core/t/t1/d/import/excel/false/false and, in the same run with one
# client, pgbench runs the statements of a row checked and written alone (the id check, the unique check, the record
# and its table_record row in one transaction, the change-log row; the import checks blocks of rows at once). Prints
# both rates, their ratio (goal: at least 0.5) and the growth of core's resident memory during the import (goal:
# under 128 MiB).
#
#   bench/archive/import_run.sh
#
# Settings (environment): BENCH_ROWS (20000), BUILD_DIR (default build-bench, a release build; BENCH_NO_BUILD=1 uses
# it as it is), BENCH_JOBS (3); PostgreSQL from CORE_TEST_PG_*, Redis, MQTT and etcd from CORE_TEST_* (source
# <(scripts/services.sh env)). The run uses a database of its own on that server, dropped at the end.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
ROWS="${BENCH_ROWS:-20000}"
BENCH_NAME=recordimport BENCH_PROJECT=imp BENCH_HTTP_TIMEOUT=1800
source "$ROOT/bench/core_on_pg.sh"
PGBENCH="$(command -v pgbench || echo /usr/lib/postgresql/15/bin/pgbench)"
command -v "$PGBENCH" >/dev/null || [ -x "$PGBENCH" ] || { echo "bench: pgbench is required" >&2; exit 1; }
PY="$([ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3)"
BASEURL="http://127.0.0.1:$PORT"

# The table through a configuration import.
cat >"$WORK/table.json" <<'JSON'
{"collections":{"table":[{"id":"t1","title":"导入表","schema":"{\"properties\":{\"code\":{\"type\":\"string\",\"title\":\"编码\",\"unique\":true},\"name\":{\"type\":\"string\",\"title\":\"名称\",\"need\":true},\"n\":{\"type\":\"number\",\"title\":\"数量\",\"dbType\":\"Double\"},\"ok\":{\"type\":\"boolean\",\"title\":\"启用\"},\"day\":{\"type\":\"string\",\"title\":\"日期\",\"format\":\"date\"},\"note\":{\"type\":\"string\",\"title\":\"备注\"}}}"}]},"format":"core-configdb","version":1}
JSON
code="$(curl -s -o "$WORK/reply.json" -w '%{http_code}' -H "x-request-project: imp" -H "Authorization: $TOKEN" \
  -F 'collections=["table"]' -F "file=@$WORK/table.json" "$BASEURL/core/configDb/upload")"
[ "$code" = 200 ] || { echo "bench: table upload answered $code: $(cat "$WORK/reply.json")" >&2; exit 1; }

# The workbook, written by openpyxl: a first row the import skips, the titles, the rows.
"$PY" - "$WORK/book.xlsx" "$ROWS" <<'PY'
import sys, openpyxl
path, rows = sys.argv[1], int(sys.argv[2])
wb = openpyxl.Workbook(write_only=True)
ws = wb.create_sheet("records")
ws.append(["导入"])
ws.append(["ID", "编码", "名称", "数量", "启用", "日期", "备注"])
for i in range(rows):
    ws.append([f"r{i}", f"c{i}", f"名称{i}", str(i * 0.5), "是", "2023-01-05", "备注" * 4])
wb.save(path)
PY

rss_watch
T0="$(now)"
code="$(curl -s -o "$WORK/import.json" -w '%{http_code}' --max-time 1800 -H "x-request-project: imp" \
  -H "Authorization: $TOKEN" -F "file=@$WORK/book.xlsx" "$BASEURL/core/t/t1/d/import/excel/false/false")"
T1="$(now)"
PEAK="$(rss_peak)"
[ "$code" = 200 ] || { echo "bench: import answered $code: $(head -c 300 "$WORK/import.json")" >&2; exit 1; }
STORED="$(sql "SELECT count(*) FROM imp.t1")"

# The pgbench transaction: the statements of one imported row, on rows shaped as the server wrote them. The import
# runs every check before its first creation, so its checks read the table as it was (empty): pgbench's read an empty
# copy of it too.
sql "CREATE TABLE imp.t1_checked (LIKE imp.t1 INCLUDING ALL)" >/dev/null
sample() { sql "SELECT row_to_json(t) FROM \"imp\".\"$1\" t $2 LIMIT 1"; }
"$PY" - "$(sample t1 "")" "$(sample table_record "")" "$(sample log "WHERE type = '表记录增加'")" \
  >"$WORK/import.sql" <<'PY'
import json, sys
record, config, log = (json.loads(a) for a in sys.argv[1:4])
def lit(v):
    if v is None: return "NULL"
    if isinstance(v, bool): return "true" if v else "false"
    if isinstance(v, (int, float)): return repr(v)
    if not isinstance(v, str): v = json.dumps(v, ensure_ascii=False)
    return "'" + v.replace("'", "''") + "'"
def insert(table, row, ids):
    cols = ", ".join('"' + k.replace('"', '""') + '"' for k in row)
    vals = ", ".join(ids.get(k, lit(v)) for k, v in row.items())
    return 'INSERT INTO "imp"."%s" (%s) VALUES (%s);\n' % (table, cols, vals)
rid = "'pb' || CAST(:r AS text)"
out = ["\\set r random(1, 1000000000000000)\n",
       'SELECT count(*) FROM "imp"."t1_checked" WHERE id = %s;\n' % rid,
       'SELECT count(*) FROM "imp"."t1_checked" WHERE id <> %s AND code = %s;\n' % (rid, rid),
       "BEGIN;\n",
       insert("t1", record, {"id": rid, "code": rid}),
       insert("table_record", config, {"id": "'pc' || CAST(:r AS text)", "tableData": rid}),
       "COMMIT;\n",
       insert("log", log, {"id": "'pl' || CAST(:r AS text)", "tableDataId": rid})]
sys.stdout.write("".join(out))
PY
SECONDS_N="$("$PY" -c "import sys; print(max(5, int(float(sys.argv[2]) - float(sys.argv[1]) + 0.999)))" "$T0" "$T1")"
"$PGBENCH" -n -c1 -j1 -T"$SECONDS_N" -M prepared -h "$PGHOST_" -p "$PGPORT_" -U "$PGUSER_" -f "$WORK/import.sql" "$BENCHDB" \
  >"$WORK/pgbench.txt" 2>&1 || { cat "$WORK/pgbench.txt" >&2; exit 1; }
PG_TPS="$(awk '/^tps/ {print $3; exit}' "$WORK/pgbench.txt")"

"$PY" - "$ROWS" "$T0" "$T1" "$RSS_BASE" "$PEAK" "$WORK/import.json" "$STORED" "$PG_TPS" <<'PY'
import json, sys
rows, t0, t1, base, peak = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
reply = json.load(open(sys.argv[6]))
seconds = t1 - t0
rate = rows / seconds
pg = float(sys.argv[8])
print(f"core import of {rows} rows: {seconds:.2f} s, {rate:.0f} rows/s, successCount {reply.get('successCount')}, "
      f"failCount {reply.get('failCount')}, records stored {sys.argv[7]}")
print(f"pgbench, one client, the per-row statements (2 checks, record and table_record in one transaction, log row): {pg:.0f} tps")
ratio = rate / pg
print(f"ratio core/pgbench: {ratio:.3f} (goal: at least 0.5) {'ok' if ratio >= 0.5 else 'UNDER'}")
growth = (peak - base) / 1024
print(f"core resident memory: {base / 1024:.0f} MiB before, {peak / 1024:.0f} MiB at most, growth {growth:.0f} MiB "
      f"(goal: under 128) {'ok' if growth < 128 else 'OVER'}")
PY
