#!/usr/bin/env bash
# The spreadsheet import of configuration properties: core imports a workbook of 200 sheets of 250 data points
# each (one sheet per asset of a device table) through POST /core/t/record/update/excel/prop/t1, beside `unzip -p`
# of the same workbook, in the same run. Prints both times, their ratio and the growth of core's resident memory
# during the import (the largest sample minus the one before; goal: under 64 MiB).
#
#   bench/record/prop_import.sh
#
# Settings (environment): BENCH_SHEETS (200), BENCH_POINTS (250), BUILD_DIR (default build-bench, a release build;
# BENCH_NO_BUILD=1 uses it as it is), BENCH_JOBS (3); PostgreSQL from CORE_TEST_PG_*, Redis, MQTT and etcd from
# CORE_TEST_* (source <(scripts/services.sh env)). The run uses a database of its own on that server, dropped at
# the end.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
SHEETS="${BENCH_SHEETS:-200}"
POINTS="${BENCH_POINTS:-250}"
BENCH_NAME=propimport BENCH_PROJECT=prop BENCH_HTTP_TIMEOUT=900
source "$ROOT/bench/core_on_pg.sh"
command -v unzip >/dev/null || { echo "bench: unzip is required" >&2; exit 1; }
PY="$([ -x /usr/bin/python3 ] && echo /usr/bin/python3 || echo python3)"
BASEURL="http://127.0.0.1:$PORT"

# The device table through a configuration import, then its assets.
cat >"$WORK/table.json" <<'JSON'
{"collections":{"table":[{"id":"t1","title":"设备","function":"[\"device\"]","schema":"{\"properties\":{\"name\":{\"type\":\"string\"}}}"}]},"format":"core-configdb","version":1}
JSON
code="$(curl -s -o "$WORK/reply.json" -w '%{http_code}' -H "x-request-project: prop" -H "Authorization: $TOKEN" \
  -F 'collections=["table"]' -F "file=@$WORK/table.json" "$BASEURL/core/configDb/upload")"
[ "$code" = 200 ] || { echo "bench: table upload answered $code: $(cat "$WORK/reply.json")" >&2; exit 1; }
for i in $(seq 1 "$SHEETS"); do
  code="$(curl -s -o "$WORK/reply.json" -w '%{http_code}' -H "x-request-project: prop" -H "Authorization: $TOKEN" \
    -H 'Content-Type: application/json' -d "{\"id\":\"d$i\",\"name\":\"设备$i\"}" "$BASEURL/core/t/t1/d")"
  [ "$code" = 200 ] || { echo "bench: asset d$i answered $code: $(cat "$WORK/reply.json")" >&2; exit 1; }
done

# The workbook, written by openpyxl.
"$PY" - "$WORK/book.xlsx" "$SHEETS" "$POINTS" <<'PY'
import sys, openpyxl
path, sheets, points = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
wb = openpyxl.Workbook(write_only=True)
for s in range(1, sheets + 1):
    ws = wb.create_sheet(f"d{s}")
    ws.append(["标识", "名称", "单位", "系数", "启用", "读写"])
    for p in range(points):
        ws.append([f"p{p}", f"数据点{p}", "℃", p * 0.5, "是", "rw"])
wb.save(path)
PY
COLUMNS='[{"title":"标识","name":"id","type":"string"},{"title":"名称","name":"name","type":"string"},{"title":"单位","name":"unit","type":"string"},{"title":"系数","name":"ratio","type":"number"},{"title":"启用","name":"enable","type":"boolean"},{"title":"读写","name":"rw","type":"string"}]'

BASE="$(rss_kib)"
(
  peak="$BASE"
  while [ ! -e "$WORK/done" ]; do
    r="$(rss_kib 2>/dev/null || echo 0)"; [ "$r" -gt "$peak" ] && peak="$r"
    sleep 0.05
  done
  echo "$peak" >"$WORK/peak"
) &
PIDS+=("$!")
T0="$(now)"
code="$(curl -s -o "$WORK/import.json" -w '%{http_code}' --max-time 900 -H "x-request-project: prop" \
  -H "Authorization: $TOKEN" -F prop=device.tags -F index=id -F override=true -F "columns=$COLUMNS" \
  -F "file=@$WORK/book.xlsx" "$BASEURL/core/t/record/update/excel/prop/t1")"
T1="$(now)"
touch "$WORK/done"
for _ in $(seq 1 100); do [ -e "$WORK/peak" ] && break; sleep 0.05; done
PEAK="$(cat "$WORK/peak")"
[ "$code" = 200 ] || { echo "bench: import answered $code: $(head -c 300 "$WORK/import.json")" >&2; exit 1; }
STORED="$(sql "SELECT count(*) FROM prop.table_record WHERE device LIKE '%\"p$((POINTS - 1))\"%'")"

U0="$(now)"
unzip -p "$WORK/book.xlsx" >/dev/null
U1="$(now)"

"$PY" - "$SHEETS" "$POINTS" "$T0" "$T1" "$U0" "$U1" "$BASE" "$PEAK" "$WORK/book.xlsx" "$WORK/import.json" "$STORED" <<'PY'
import json, os, sys
sheets, points = int(sys.argv[1]), int(sys.argv[2])
core_s = float(sys.argv[4]) - float(sys.argv[3])
unzip_s = float(sys.argv[6]) - float(sys.argv[5])
base, peak = int(sys.argv[7]), int(sys.argv[8])
reply = json.load(open(sys.argv[10]))
print(f"workbook: {sheets} sheets x {points} data points, {os.path.getsize(sys.argv[9]) / 1048576:.1f} MiB")
print(f"core import: {core_s:.2f} s, successCount {reply.get('successCount')}, failCount {reply.get('failCount')}, "
      f"records holding every point: {sys.argv[11]}")
print(f"unzip -p of the workbook: {unzip_s:.3f} s")
print(f"ratio core/unzip (time): {core_s / unzip_s:.1f}")
growth = (peak - base) / 1024
print(f"core resident memory: {base / 1024:.0f} MiB before, {peak / 1024:.0f} MiB at most, growth {growth:.0f} MiB "
      f"(goal: under 64) {'ok' if growth < 64 else 'OVER'}")
PY
