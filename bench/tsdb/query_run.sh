#!/usr/bin/env bash
# History query throughput and memory: a list of 10 plain queries over 10,000 points each, posted to core's
# POST /core/data/query, against the same InfluxQL text posted to influxd's own /query in the same run (the ratio
# is core's requests/s over influxd's); then the resident memory one 100,000-row answer costs core, against the
# size of that answer's JSON. Needs the shared PostgreSQL, Redis, Mosquitto and etcd (scripts/services.sh start);
# starts an influxd of its own. Usage: bench/tsdb/query_run.sh [seconds per side] (TSDB_BENCH_ROUNDS: turns, 3)
set -euo pipefail
ROOT="$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../.." && pwd)"
cd "$ROOT"
SECS=${1:-20}
BUILD=${CORE_BENCH_BUILD:-build}
source bench/lib.sh
command -v wrk >/dev/null || { echo "bench: wrk is missing (scripts/deps.sh)"; exit 1; }
ninja -C "$BUILD" -j"${BENCH_JOBS:-3}" core >/dev/null
source <(bash scripts/services.sh env)

WORK="$(mktemp -d /tmp/tsdb-bench.XXXXXX)"
PIDS=()
trap bench_cleanup EXIT

# influxd of the bench's own.
IPORT=$(free_port)
RPORT=$(free_port)
cat >"$WORK/influxdb.conf" <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:$RPORT"
[meta]
  dir = "$WORK/meta"
[data]
  dir = "$WORK/data"
  wal-dir = "$WORK/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[http]
  bind-address = "127.0.0.1:$IPORT"
  log-enabled = false
CONF
influxd -config "$WORK/influxdb.conf" >"$WORK/influxd.log" 2>&1 &
PIDS+=($!)
wait_port "$IPORT"
until [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$IPORT/ping")" = 204 ]; do sleep 0.1; done
DB=bench_tsdb
PROJECT=bench_tsdb_$$
curl -s -XPOST "http://127.0.0.1:$IPORT/query" --data-urlencode "q=CREATE DATABASE $DB" >/dev/null

# 10 records with 10,000 points each, one a second from 2024-01-01T00:00:00Z.
python3 - "$WORK/points.txt" "$PROJECT" <<'PY'
import sys
out, project = sys.argv[1], sys.argv[2]
with open(out, "w") as f:
    for r in range(10):
        for i in range(10000):
            f.write(f"{project}_t1,id=r{r} temp={20 + (i % 1000) / 7:.6f},speed={i % 97} {1704067200000 + i * 1000}\n")
PY
split -l 20000 "$WORK/points.txt" "$WORK/chunk."
for c in "$WORK"/chunk.*; do
  curl -s -XPOST "http://127.0.0.1:$IPORT/write?db=$DB&precision=ms" --data-binary @"$c" >/dev/null
done

# core on PostgreSQL with the project, its table and the ten records.
HPORT=$(free_port)
GPORT=$(free_port)
cat >"$WORK/config.yaml" <<CONF
App:
  ServerName: "core-tsdb-bench-$HPORT"
  RunMode: release
  LocaleDir: "$ROOT/configs/locales"
  Log: {Level: 2, Format: text, Output: stdout}
  Etcd: {Endpoints: ["$CORE_TEST_ETCD_ENDPOINT"], DialTimeout: 5}
  EtcdConfig: /core-bench/config/
  JWTAuth: {Enable: true, SigningMethod: HS512, SigningKey: tsdb-bench-key, Expired: 3600, RedisPrefix: "jwt:"}
  Redis: {Addrs: ["$CORE_TEST_REDIS_ADDR"]}
  Server:
    HTTP: {Host: 127.0.0.1, Port: $HPORT, Timeout: 60}
    GRPC: {Host: 127.0.0.1, Port: $GPORT, Timeout: 60}
  Root: {UserName: root}
  FileServer: {FileServer: "$WORK/files"}
  MQ:
    MQType: MQTT
    MQTT: {Host: "$CORE_TEST_MQTT_HOST", Port: $CORE_TEST_MQTT_PORT, ClientIdPrefix: coretsdbbench}
  Gorm:
    DBType: postgres
    # The pool of configs/config.yaml: without idle connections every data-point lookup would open one of its own.
    MaxOpenConns: 16
    MaxIdleConns: 4
    Postgres: {Host: "$CORE_TEST_PG_HOST", Port: $CORE_TEST_PG_PORT, User: "$CORE_TEST_PG_USER", Password: "$CORE_TEST_PG_PASSWORD", DBName: "$CORE_TEST_PG_DB", SSLMode: disable}
  TSDB:
    DBName: $DB
    Influx: {Addr: "http://127.0.0.1:$IPORT"}
CONF
TZ=Asia/Shanghai "$BUILD/core" -c "$WORK/config.yaml" >"$WORK/core.log" 2>&1 &
CORE_PID=$!
PIDS+=($CORE_PID)
wait_port "$HPORT"
H=(-H "x-request-project: $PROJECT" -H 'Content-Type: application/json')
URL="http://127.0.0.1:$HPORT"
curl -s "${H[@]}" -XPOST "$URL/core/register/admin" -d '{"password":"Bench@Pass123"}' >/dev/null
TOKEN=$(curl -s "${H[@]}" -XPOST "$URL/core/auth/login" -d '{"username":"root","password":"Bench@Pass123"}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
H+=(-H "Authorization: $TOKEN")
curl -s "${H[@]}" -XPOST "$URL/core/t/schema" -d '{"id":"t1","title":"T1","function":["device"],"schema":{"properties":{"name":{"type":"string"}}},
  "device":{"tags":[{"id":"temp","fixed":2},{"id":"speed"}]}}' >/dev/null
for r in $(seq 0 9); do curl -s "${H[@]}" -XPOST "$URL/core/t/t1/d" -d "{\"id\":\"r$r\",\"name\":\"r$r\"}" >/dev/null; done

LIST=$(python3 -c 'import json; print(json.dumps([{"tableId":"t1","id":f"r{r}"} for r in range(10)]))')
TEXT=$(python3 - "$PROJECT" <<'PY'
import sys
p = sys.argv[1]
print("".join(f"select * from \"{p}_t1\" where id = 'r{r}';" for r in range(10)))
PY
)
FORM=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.urlencode({"q": sys.argv[1], "db": sys.argv[2], "epoch": "ms"}))' "$TEXT" "$DB")
cat >"$WORK/core.lua" <<LUA
wrk.method = "POST"
wrk.body = [==[$LIST]==]
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-request-project"] = "$PROJECT"
wrk.headers["Authorization"] = "$TOKEN"
LUA
cat >"$WORK/influx.lua" <<LUA
wrk.method = "POST"
wrk.body = [==[$FORM]==]
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA
check=$(curl -s "${H[@]}" -XPOST "$URL/core/data/query" -d "$LIST" | python3 -c '
import json,sys
d=json.load(sys.stdin); print(sum(len(r["series"][0]["values"]) for r in d["results"]))')
echo "bench: the list answers $check rows"
rate() { awk '/Requests\/sec/ {print $2}'; }
# Core and influxd take turns, ROUNDS times each for an equal share of the seconds, so that a change of the machine's
# load during the run weighs on both sides alike; the rates are the means of their rounds.
ROUNDS=${TSDB_BENCH_ROUNDS:-3}
ROUND_SECS=$(( (SECS + ROUNDS - 1) / ROUNDS ))
core_rates=()
influx_rates=()
for _ in $(seq 1 "$ROUNDS"); do
  core_rates+=("$(wrk -t2 -c8 -d"${ROUND_SECS}s" -s "$WORK/core.lua" "$URL/core/data/query" | rate)")
  influx_rates+=("$(wrk -t2 -c8 -d"${ROUND_SECS}s" -s "$WORK/influx.lua" "http://127.0.0.1:$IPORT/query" | rate)")
done
read -r core_rate influx_rate ratio rounds < <(python3 - "${core_rates[*]}" "${influx_rates[*]}" <<'PY'
import sys
c = [float(x) for x in sys.argv[1].split()]
i = [float(x) for x in sys.argv[2].split()]
per = ",".join(f"{a / b:.2f}" for a, b in zip(c, i))
print(f"{sum(c) / len(c):.2f} {sum(i) / len(i):.2f} {sum(c) / sum(i):.2f} {per}")
PY
)
echo "bench: 10-query list of 10,000 points each: core $core_rate req/s, influxd $influx_rate req/s, ratio $ratio (rounds of ${ROUND_SECS} s: $rounds)"

# One answer of 100,000 rows: the growth of core's peak resident memory against the answer's JSON size. A fresh
# process, so the peak is this answer's alone.
kill -TERM "$CORE_PID"; wait "$CORE_PID" 2>/dev/null || true
TZ=Asia/Shanghai "$BUILD/core" -c "$WORK/config.yaml" >"$WORK/core2.log" 2>&1 &
CORE_PID=$!
PIDS+=($CORE_PID)
wait_port "$HPORT"
sleep 1
before=$(awk '/VmHWM/ {print $2}' "/proc/$CORE_PID/status")
size=$(curl -s "${H[@]}" -XPOST "$URL/core/data/query" -d '[{"tableId":"t1"}]' | wc -c)
after=$(awk '/VmHWM/ {print $2}' "/proc/$CORE_PID/status")
grow=$((after - before))
echo "bench: one 100,000-row answer of $((size / 1024)) KiB: peak resident memory grew $grow KiB, ratio $(python3 -c "print(round($grow*1024/$size, 2))")"
PGPASSWORD="$CORE_TEST_PG_PASSWORD" psql -q -h "$CORE_TEST_PG_HOST" -p "$CORE_TEST_PG_PORT" -U "$CORE_TEST_PG_USER" \
  -d "$CORE_TEST_PG_DB" -c "DROP SCHEMA IF EXISTS \"$PROJECT\" CASCADE" >/dev/null 2>&1 || true
