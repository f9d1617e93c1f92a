#!/usr/bin/env bash
# The operation-log export: core exports 100,000 entries as a workbook through GET /core/log/export/excel (the
# projection the log page asks for, newest first), beside psql's \copy of the same rows and columns to CSV, in the
# same run. Prints both times, their ratio (goal: core at most 10 times psql's) and the growth of core's resident
# memory during the export (the largest sample minus the one before; goal: under 64 MiB).
#
#   bench/oplog/export.sh
#
# Settings (environment): BENCH_ROWS (100000), BUILD_DIR (default build-bench, a release build; BENCH_NO_BUILD=1
# uses it as it is), BENCH_JOBS (3); PostgreSQL from CORE_TEST_PG_*, Redis, MQTT and etcd from CORE_TEST_*
# (source <(scripts/services.sh env)). The run uses a database of its own on that server, dropped at the end.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
ROWS="${BENCH_ROWS:-100000}"
BENCH_NAME=export BENCH_PROJECT=exp BENCH_HTTP_TIMEOUT=600
source "$ROOT/bench/core_on_pg.sh"

# ROWS entries of type 表记录修改, a second apart, with a record name, a description in markup and an address.
sql "INSERT INTO exp.log (id, type, message, \"time\", \"remoteAddr\", data, ext, diff)
     SELECT 'b' || lpad(g::text, 7, '0'), '表记录修改', '表记录修改', now() - g * interval '1 second', '10.0.0.' || (g % 250),
            json_build_object('name', '记录' || g)::jsonb, json_build_object('name', '资产' || g)::jsonb,
            '<p>修改了记录<b>记录' || g || '</b>的属性&nbsp;温度: 20 → ' || (g % 40) || '</p>'
     FROM generate_series(1, $ROWS) g" >/dev/null
# The planner's statistics as a table in use has them: autovacuum analyzes a table after such a load within a minute
# or two; without them the reads of a page are planned as for an almost empty table.
sql "ANALYZE exp.log" >/dev/null

QUERY='{"filter":{"type":"表记录修改"},"sort":{"time":-1},"project":{"time":1,"type":1,"remoteAddr":1,"diff":1,"data":1,"oldData":1,"ext":1,"user.name":1,"table.title":1,"dashboard.name":1}}'
ENC="$(python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$QUERY")"

# core: the download timed from the request to its last byte, core's memory sampled meanwhile.
rss_watch
BASE="$RSS_BASE"
T0="$(now)"
code="$(curl -s -o "$WORK/export.xlsx" -w '%{http_code}' --max-time 900 -H "x-request-project: exp" \
  -H "Authorization: $TOKEN" "http://127.0.0.1:$PORT/core/log/export/excel?query=$ENC")"
T1="$(now)"
PEAK="$(rss_peak)"
[ "$code" = 200 ] || { echo "bench: export answered $code: $(head -c 300 "$WORK/export.xlsx")" >&2; exit 1; }
EXPORTED="$("$([ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3)" -c '
import sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1], read_only=True).worksheets[0]
print(sum(1 for _ in ws.iter_rows()) - 1)' "$WORK/export.xlsx" 2>/dev/null || echo "?")"

# psql: the same rows and columns to CSV.
P0="$(now)"
"$PSQL" "${PGARGS[@]}" -d "$BENCHDB" -c "\\copy (SELECT \"time\", \"user\", type, \"remoteAddr\", data, ext, diff
  FROM exp.log WHERE type = '表记录修改' ORDER BY \"time\" DESC) TO '$WORK/psql.csv' CSV HEADER" >/dev/null
P1="$(now)"

python3 - "$ROWS" "$EXPORTED" "$T0" "$T1" "$P0" "$P1" "$BASE" "$PEAK" "$WORK/export.xlsx" "$WORK/psql.csv" <<'PY'
import os, sys
rows, exported = int(sys.argv[1]), sys.argv[2]
core_s = float(sys.argv[4]) - float(sys.argv[3])
psql_s = float(sys.argv[6]) - float(sys.argv[5])
base, peak = int(sys.argv[7]), int(sys.argv[8])
print(f"entries: {rows}, rows in core's workbook (openpyxl): {exported}")
print(f"core GET /core/log/export/excel: {core_s:.2f} s, {os.path.getsize(sys.argv[9]) / 1048576:.1f} MiB")
print(f"psql \\copy to CSV: {psql_s:.2f} s, {os.path.getsize(sys.argv[10]) / 1048576:.1f} MiB")
ratio = core_s / psql_s
print(f"ratio core/psql (time): {ratio:.2f} (goal: at most 10) {'ok' if ratio <= 10 else 'OVER'}")
growth = (peak - base) / 1024
print(f"core resident memory: {base / 1024:.0f} MiB before, {peak / 1024:.0f} MiB at most, growth {growth:.0f} MiB "
      f"(goal: under 64) {'ok' if growth < 64 else 'OVER'}")
PY
