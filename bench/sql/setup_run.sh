#!/usr/bin/env bash
# Project set-up: POST /core/register/admin on a fresh project (the fifty tables with their comments and indexes,
# then the seed rows), five times, beside psql running the same schema text in the same run. The schema text is
# taken from the server's statement log of a first registration and run by psql into a fresh schema of its own,
# as one transaction over one connection. Run once with the shipped pool (16 open, 4 idle) and once with
# MaxIdleConns 0 (no idle connection kept). For each: both times, their ratio, the transactions one registration
# commits (pg_stat_database.xact_commit before and after), and the time of PUT /core/setting into a project whose
# setting table was dropped (the table is made again on that first write).
#
#   bench/sql/setup_run.sh
#
# Settings (environment): BENCH_RUNS (5), BUILD_DIR (default build-bench, a release build; BENCH_NO_BUILD=1 uses it
# as it is), BENCH_JOBS (3); PostgreSQL from CORE_TEST_PG_*, Redis, MQTT and etcd from CORE_TEST_*
# (source <(scripts/services.sh env)). The runs use a database of their own on that server, dropped at the end.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
RUNS="${BENCH_RUNS:-5}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
PSQL="$(command -v psql || echo /usr/lib/postgresql/15/bin/psql)"
for tool in "$PSQL" curl python3 cmake ninja; do
  command -v "$tool" >/dev/null || [ -x "$tool" ] || { echo "bench: $tool is required" >&2; exit 1; }
done
export PGPASSWORD="${CORE_TEST_PG_PASSWORD:-core}"
PGHOST_="${CORE_TEST_PG_HOST:-127.0.0.1}"
PGPORT_="${CORE_TEST_PG_PORT:-55432}"
PGUSER_="${CORE_TEST_PG_USER:-core}"
PGARGS=(-X -q -h "$PGHOST_" -p "$PGPORT_" -U "$PGUSER_")
MAINDB="${CORE_TEST_PG_DB:-core}"

source "$ROOT/bench/lib.sh"
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  echo "bench: building core (release) in $BUILD_DIR" >&2
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$BUILD_DIR" -j"${BENCH_JOBS:-3}" core >/dev/null
fi
WORK="$(mktemp -d /tmp/core-bench-setup.XXXXXX)"
PIDS=()
BENCHDB="core_setup_bench_$$"
cleanup() {
  bench_cleanup_core || true
  "$PSQL" "${PGARGS[@]}" -d "$MAINDB" -c "DROP DATABASE IF EXISTS \"$BENCHDB\"" >/dev/null 2>&1 || true
  bench_cleanup
}
trap cleanup EXIT
"$PSQL" "${PGARGS[@]}" -d "$MAINDB" -c "CREATE DATABASE \"$BENCHDB\"" >/dev/null
sql() { "$PSQL" "${PGARGS[@]}" -At -d "$BENCHDB" -c "$1"; }

CORE_PID=""
KEY="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
# start_core <max idle> <statement log level>
start_core() {
  PORT="$(free_port)"
  local gport
  gport="$(free_port)"
  cat >"$WORK/config.yaml" <<YAML
App:
  ServerName: "core-setup-bench-$PORT"
  RunMode: release
  Log: {Level: $(($2 >= 4 ? 4 : 3)), Format: json, Output: stdout}
  Etcd: {Endpoints: ["${CORE_TEST_ETCD_ENDPOINT:-http://127.0.0.1:52379}"], DialTimeout: 5}
  EtcdConfig: /core-bench/config/
  JWTAuth: {Enable: true, SigningMethod: HS512, SigningKey: "$KEY", Expired: 3600, RedisPrefix: "jwt:"}
  Redis: {Addrs: ["${CORE_TEST_REDIS_ADDR:-127.0.0.1:56379}"]}
  Server:
    HTTP: {Host: 127.0.0.1, Port: $PORT, Timeout: 30}
    GRPC: {Host: 127.0.0.1, Port: $gport, Timeout: 30}
  Root: {UserName: root}
  MQ:
    MQType: MQTT
    MQTT: {Host: "${CORE_TEST_MQTT_HOST:-127.0.0.1}", Port: ${CORE_TEST_MQTT_PORT:-51883}, ClientIdPrefix: coresetupbench$PORT}
  Gorm:
    DBType: postgres
    LogLevel: $2
    MaxOpenConns: 16
    MaxIdleConns: $1
    MaxLifetime: 7200
    Postgres: {Host: "$PGHOST_", Port: $PGPORT_, User: "$PGUSER_", Password: "$PGPASSWORD", DBName: "$BENCHDB", SSLMode: disable}
YAML
  "$BUILD_DIR/core" -c "$WORK/config.yaml" >"$WORK/core.log" 2>&1 &
  CORE_PID=$!
  PIDS+=("$CORE_PID")
  wait_port "$PORT" || { tail -20 "$WORK/core.log" >&2; exit 1; }
}
# Stops the server: its sessions end and report their transactions.
bench_cleanup_core() {
  [ -n "$CORE_PID" ] || return 0
  kill -TERM "$CORE_PID" 2>/dev/null || true
  wait "$CORE_PID" 2>/dev/null || true
  CORE_PID=""
}
commits() {
  sleep 1.2  # sessions that just ended report within a second
  sql "SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()"
}
now() { date +%s.%N; }
register() {  # register <project>: prints the seconds the request took; the reply goes to $WORK/reply.json
  local out
  out="$(curl -s -o "$WORK/reply.json" -w '%{http_code} %{time_total}' -H "x-request-project: $1" \
    -H 'Content-Type: application/json' -d '{"password":"Bench-Secret-1"}' "http://127.0.0.1:$PORT/core/register/admin")"
  [ "${out%% *}" = 200 ] || { echo "bench: registration of $1 answers ${out%% *}: $(head -c 300 "$WORK/reply.json")" >&2; exit 1; }
  echo "${out#* }"
}

# The schema text, from the statement log of one registration.
start_core 4 4
register capture >/dev/null
bench_cleanup_core
[ -z "${BENCH_LOG_COPY:-}" ] || cp "$WORK/core.log" "$BENCH_LOG_COPY"
python3 - "$WORK/core.log" "$WORK/ddl.sql" <<'PY'
import json, re, sys
# The schema statements of the set-up, as the server sent them (one script per round trip, or one statement each),
# from the project's CREATE SCHEMA to the first read of its user table; the catalog reads in between are left out.
texts, started = [], False
for line in open(sys.argv[1], encoding="utf-8"):
    try:
        msg = json.loads(line).get("msg", "")
    except ValueError:
        continue
    m = re.match(r"sql (?:SLOW SQL >= [0-9]+ms )?\[[0-9.]+ms\] \[rows:-?[0-9]+\] (.*)", msg, re.S)
    if not m:
        continue
    text = m.group(1).strip()
    if not started:
        started = 'CREATE SCHEMA IF NOT EXISTS "capture"' in text
        if not started:
            continue
    elif text.startswith('SELECT count(*) FROM "capture"."user"'):
        break
    if re.match(r"(BEGIN|CREATE|COMMENT|ALTER|COMMIT|SELECT pg_advisory)", text):
        texts.append(text)
if not texts or not any("CREATE TABLE" in t for t in texts):
    sys.exit("bench: the set-up's statements are not in the statement log (%d taken)" % len(texts))
body = ";\n".join(texts)
if not body.startswith("BEGIN"):
    body = "BEGIN;\n" + body + ";\nCOMMIT"  # statement by statement: psql still runs them as one transaction
open(sys.argv[2], "w", encoding="utf-8").write(body + ";\n")
PY
tables="$(grep -c 'CREATE TABLE IF NOT EXISTS' "$WORK/ddl.sql" || true)"
comments="$(grep -c '^COMMENT ON' "$WORK/ddl.sql" || true)"
indexes="$(grep -c 'INDEX IF NOT EXISTS' "$WORK/ddl.sql" || true)"
echo "schema text from the statement log: $tables tables, $comments comments, $indexes indexes"

for idle in 4 0; do
  before="$(commits)"
  start_core "$idle" 2
  core_times=()
  psql_times=()
  for i in $(seq 1 "$RUNS"); do
    project="bench_${idle}_$i"
    core_times+=("$(register "$project")")
    # psql: the same text into a fresh schema of its own, in one transaction over one connection.
    sed "s/\"capture\"/\"psql_${idle}_$i\"/g" "$WORK/ddl.sql" >"$WORK/ddl_$i.sql"
    t0="$(now)"
    "$PSQL" "${PGARGS[@]}" -v ON_ERROR_STOP=1 -d "$BENCHDB" -f "$WORK/ddl_$i.sql" >/dev/null
    t1="$(now)"
    psql_times+=("$(python3 -c "import sys; print('%.4f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$t0" "$t1")")
  done
  token="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$WORK/reply.json")"
  bench_cleanup_core
  after="$(commits)"
  # Known commits apart from the registrations: psql's runs (one each) and the session that read "before". The
  # server's own start-up statements stay in: the figure is an upper bound.
  per_registration=$(((after - before - RUNS - 1) / RUNS))

  # The setting table dropped, then the first write into it.
  start_core "$idle" 2
  sql "DROP TABLE \"bench_${idle}_$RUNS\".\"setting\""
  put="$(curl -s -o "$WORK/put.json" -w '%{http_code} %{time_total}' -X PUT -H "x-request-project: bench_${idle}_$RUNS" \
    -H "Authorization: $token" -H 'Content-Type: application/json' -d '{"name":"bench"}' \
    "http://127.0.0.1:$PORT/core/setting")"
  bench_cleanup_core

  python3 - "$idle" "$per_registration" "$put" "${core_times[*]}" "${psql_times[*]}" <<'PY'
import statistics, sys
idle, commits, put = sys.argv[1], sys.argv[2], sys.argv[3]
core = [float(x) for x in sys.argv[4].split()]
psql = [float(x) for x in sys.argv[5].split()]
pool = "shipped pool (16 open, 4 idle)" if idle == "4" else "MaxIdleConns 0"
print(f"{pool}:")
print("  core POST /core/register/admin (s): " + " ".join(f"{x:.3f}" for x in core) +
      f"  median {statistics.median(core):.3f}")
print("  psql, the same schema text (s):     " + " ".join(f"{x:.3f}" for x in psql) +
      f"  median {statistics.median(psql):.3f}")
print(f"  ratio core/psql (medians): {statistics.median(core) / statistics.median(psql):.2f}")
print(f"  transactions committed per registration: {commits}")
code, secs = put.split()
print(f"  PUT /core/setting with the setting table missing: status {code}, {float(secs):.3f} s")
PY
done
