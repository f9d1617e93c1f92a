#!/usr/bin/env bash
# System variable spreadsheets: the import of a workbook of BENCH_ROWS (10,000) variables by an ordinary user (for
# every row the number check, the id, name and number checks of the creation, the row, the settings read, the log
# row and its read-back; at the end the import's own log row) and, in the same run with one client, pgbench running
# the same per-row statements. Prints both rates and their ratio. Then the memory the export of every variable
# (value included) added to the process (VmRSS of /proc/self/status before and after).
#
#   bench/settings/sysvar_xlsx_run.sh
#
# Settings (environment): BENCH_ROWS (10000), BUILD_DIR (default build; BENCH_NO_BUILD=1 uses it as it is),
# BENCH_JOBS (3); PostgreSQL from CORE_TEST_PG_* (source <(scripts/services.sh env)).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
ROWS="${BENCH_ROWS:-10000}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
PGBENCH="$(command -v pgbench || echo /usr/lib/postgresql/15/bin/pgbench)"
PSQL="$(command -v psql || echo /usr/lib/postgresql/15/bin/psql)"
for tool in "$PGBENCH" "$PSQL" ninja python3; do
  command -v "$tool" >/dev/null || [ -x "$tool" ] || { echo "bench: $tool is required" >&2; exit 1; }
done
export PGPASSWORD="${CORE_TEST_PG_PASSWORD:-core}"
PGARGS=(-h "${CORE_TEST_PG_HOST:-127.0.0.1}" -p "${CORE_TEST_PG_PORT:-55432}" -U "${CORE_TEST_PG_USER:-core}")
PGDB="${CORE_TEST_PG_DB:-core}"

source "$ROOT/bench/lib.sh"
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  echo "bench: building sysvar_xlsx_bench in $BUILD_DIR" >&2
  ninja -C "$BUILD_DIR" -j"${BENCH_JOBS:-3}" sysvar_xlsx_bench >/dev/null
fi
WORK="$(mktemp -d /tmp/core-bench-sysvar.XXXXXX)"
PIDS=()
PROJECT=""
sql() { "$PSQL" "${PGARGS[@]}" -At -d "$PGDB" -c "$1"; }
cleanup() {
  [ -n "$PROJECT" ] && sql "DROP SCHEMA IF EXISTS \"$PROJECT\" CASCADE" >/dev/null 2>&1 || true
  bench_cleanup
}
trap cleanup EXIT

"$BUILD_DIR/bench/settings/sysvar_xlsx_bench" "$ROWS" "$WORK/info" >"$WORK/bench.log" 2>&1 ||
  { cat "$WORK/bench.log" >&2; exit 1; }
PROJECT="$(sed -n 1p "$WORK/info")"
imported="$(sed -n 2p "$WORK/info")"
seconds="$(sed -n 3p "$WORK/info")"
rss_before="$(sed -n 4p "$WORK/info")"
rss_after="$(sed -n 5p "$WORK/info")"
core_rate="$(python3 -c "import sys; print('%.1f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$imported" "$seconds")"

# The pgbench transaction: the statements of one imported row, on rows shaped as the server wrote them.
sample() { sql "SELECT row_to_json(t) FROM \"$PROJECT\".\"$1\" t $2 LIMIT 1"; }
variable_row="$(sample system_variable "")"
log_row="$(sample log "WHERE type = '系统变量增加'")"
has_setting="$(sql "SELECT to_regclass('\"$PROJECT\".setting') IS NOT NULL")"
python3 - "$PROJECT" "$variable_row" "$log_row" "$has_setting" >"$WORK/import.sql" <<'PY'
import json, sys
project, variable, log, has_setting = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3]), sys.argv[4]
def lit(v):
    if v is None: return "NULL"
    if isinstance(v, bool): return "true" if v else "false"
    if isinstance(v, (int, float)): return repr(v)
    if not isinstance(v, str): v = json.dumps(v, ensure_ascii=False)
    return "'" + v.replace("'", "''") + "'"
def insert(table, row, ids):
    cols, vals = [], []
    for k, v in row.items():
        cols.append('"' + k.replace('"', '""') + '"')
        vals.append(ids.get(k, lit(v)))
    return 'INSERT INTO "%s"."%s" (%s) VALUES (%s);\n' % (project, table, ", ".join(cols), ", ".join(vals))
t = '"%s"."system_variable"' % project
uid = "'pb' || CAST(:r AS text)"
name = "'pn' || CAST(:r AS text)"
out = ["\\set r random(1, 1000000000000000)\n"]
out.append("SELECT count(*) FROM %s WHERE uid = %s;\n" % (t, uid))
out.append("SELECT count(*) FROM %s WHERE id = %s;\n" % (t, uid))
out.append("SELECT count(*) FROM %s WHERE name = %s AND id <> %s;\n" % (t, name, uid))
out.append("SELECT count(*) FROM %s WHERE uid = %s AND id <> %s;\n" % (t, uid, uid))
out.append(insert("system_variable", variable, {"id": uid, "uid": uid, "name": name}))
if has_setting == "t":
    out.append('SELECT * FROM "%s"."setting" LIMIT 1;\n' % project)
lid = "'pl' || CAST(:r AS text)"
out.append(insert("log", log, {"id": lid}))
out.append('SELECT * FROM "%s"."log" WHERE id = %s;\n' % (project, lid))
sys.stdout.write("".join(out))
PY

SECONDS_N="$(python3 -c "import sys; print(max(5, int(float(sys.argv[1]) + 0.999)))" "$seconds")"
"$PGBENCH" -n -c1 -j1 -T"$SECONDS_N" -M prepared "${PGARGS[@]}" -f "$WORK/import.sql" "$PGDB" \
  >"$WORK/pgbench.txt" 2>&1 || { cat "$WORK/pgbench.txt" >&2; exit 1; }
pg_tps="$(awk '/^tps/ {print $3; exit}' "$WORK/pgbench.txt")"

echo "core import of $imported variables (one request, ordinary user): ${seconds} s, ${core_rate} rows/s"
echo "pgbench, one client, the per-row statements (4 checks, the row, settings, the log row and its read-back): ${pg_tps} tps"
python3 -c "import sys; print('ratio core/pgbench: %.3f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$core_rate" "$pg_tps"
echo "export of $imported variables: VmRSS ${rss_before} KiB before, ${rss_after} KiB after, grown $(((rss_after - rss_before) / 1024)) MiB"
