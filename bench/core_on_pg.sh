# Shared by the benches that drive a whole core process: core built (release, unless BENCH_NO_BUILD is set) and
# started on a PostgreSQL database of the bench's own (dropped at exit) with the services of scripts/services.sh, its
# file server in $WORK/files and backups in $WORK/backup, the project BENCH_PROJECT registered and its
# administrator's token in TOKEN. Source it from a bench after setting ROOT, BENCH_NAME (the bench's name in folders, the database and the server name),
# BENCH_PROJECT, BENCH_HTTP_TIMEOUT (seconds) and optionally BENCH_EXTRA_YAML (top-level configuration lines). It
# sets PSQL, PGARGS, MAINDB, BENCHDB, WORK, PIDS, CORE_PID, PORT, TOKEN and the helpers sql, now, rss_kib and
# rss_watch/rss_peak.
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
WORK="$(mktemp -d /tmp/core-bench-$BENCH_NAME.XXXXXX)"
PIDS=()
BENCHDB="core_${BENCH_NAME}_bench_$$"
CORE_PID=""
cleanup() {
  if [ -n "$CORE_PID" ]; then kill -TERM "$CORE_PID" 2>/dev/null || true; wait "$CORE_PID" 2>/dev/null || true; fi
  if [ -n "${BENCH_KEEP_LOG:-}" ] && [ -f "$WORK/core.log" ]; then cp "$WORK/core.log" "$BENCH_KEEP_LOG"; fi
  "$PSQL" "${PGARGS[@]}" -d "$MAINDB" -c "DROP DATABASE IF EXISTS \"$BENCHDB\"" >/dev/null 2>&1 || true
  bench_cleanup
}
trap cleanup EXIT
"$PSQL" "${PGARGS[@]}" -d "$MAINDB" -c "CREATE DATABASE \"$BENCHDB\"" >/dev/null
sql() { "$PSQL" "${PGARGS[@]}" -At -d "$BENCHDB" -c "$1"; }
now() { date +%s.%N; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$CORE_PID/status"; }
# rss_watch: core's resident memory now (KiB) in RSS_BASE, then sampled every 50 ms until rss_peak prints the
# largest sample (KiB).
rss_watch() {
  RSS_BASE="$(rss_kib)"
  rm -f "$WORK/rss.done" "$WORK/rss.peak"
  (
    peak="$RSS_BASE"
    while [ ! -e "$WORK/rss.done" ]; do
      r="$(rss_kib 2>/dev/null || echo 0)"; [ "$r" -gt "$peak" ] && peak="$r"
      sleep 0.05
    done
    echo "$peak" >"$WORK/rss.peak"
  ) &
  PIDS+=("$!")
}
rss_peak() {
  touch "$WORK/rss.done"
  for _ in $(seq 1 100); do [ -e "$WORK/rss.peak" ] && break; sleep 0.05; done
  cat "$WORK/rss.peak"
}

PORT="$(free_port)"
GPORT="$(free_port)"
KEY="$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
cat >"$WORK/config.yaml" <<YAML
App:
  ServerName: "core-$BENCH_NAME-bench-$PORT"
  RunMode: release
  Log: {Level: ${BENCH_LOG_LEVEL:-3}, Format: json, Output: stdout}
  Etcd: {Endpoints: ["${CORE_TEST_ETCD_ENDPOINT:-http://127.0.0.1:52379}"], DialTimeout: 5}
  EtcdConfig: /core-bench/config/
  JWTAuth: {Enable: true, SigningMethod: HS512, SigningKey: "$KEY", Expired: 3600, RedisPrefix: "jwt:"}
  Redis: {Addrs: ["${CORE_TEST_REDIS_ADDR:-127.0.0.1:56379}"]}
  Server:
    HTTP: {Host: 127.0.0.1, Port: $PORT, Timeout: $BENCH_HTTP_TIMEOUT}
    GRPC: {Host: 127.0.0.1, Port: $GPORT, Timeout: 30}
  Root: {UserName: root}
  MQ:
    MQType: MQTT
    MQTT: {Host: "${CORE_TEST_MQTT_HOST:-127.0.0.1}", Port: ${CORE_TEST_MQTT_PORT:-51883}, ClientIdPrefix: core${BENCH_PROJECT}bench$PORT}
  Gorm:
    DBType: postgres
    LogLevel: ${BENCH_GORM_LOG_LEVEL:-2}
    # The pool of configs/config.yaml: without idle connections every statement would open one of its own.
    MaxOpenConns: 16
    MaxIdleConns: 4
    Postgres: {Host: "$PGHOST_", Port: $PGPORT_, User: "$PGUSER_", Password: "$PGPASSWORD", DBName: "$BENCHDB", SSLMode: disable}
FileServer: "$WORK/files"
Backup: "$WORK/backup"
${BENCH_EXTRA_YAML:-}
YAML
"$BUILD_DIR/core" -c "$WORK/config.yaml" >"$WORK/core.log" 2>&1 &
CORE_PID=$!
PIDS+=("$CORE_PID")
wait_port "$PORT" || { tail -20 "$WORK/core.log" >&2; exit 1; }

curl -s -o "$WORK/reply.json" -H "x-request-project: $BENCH_PROJECT" -H 'Content-Type: application/json' \
  -d '{"password":"Bench-Secret-1"}' "http://127.0.0.1:$PORT/core/register/admin"
TOKEN="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$WORK/reply.json")"
