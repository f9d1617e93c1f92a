#!/usr/bin/env bash
# Websocket fan-out of core against the broker's own: core (SQLite, a Redis and a mosquitto of the bench's own)
# with BENCH_SUBSCRIBERS websocket subscribers of one record, and mosquitto delivering the same messages to as many
# MQTT subscribers, BENCH_RATE messages a second for BENCH_SECONDS. Prints the frames lost on each side (goal 0)
# and both 99th-percentile delays (goal: core's at most 3x mosquitto's). The subscribers of each side are spread
# over BENCH_CLIENTS client processes (default: a quarter of the CPUs, 2 to 8) of BENCH_LOOPS event loops each (2),
# the publisher apart, so that the clients are not what is measured. Core reads from a mosquitto of its own and the
# publisher writes each message to both brokers, so that the reference broker's fan-out (one thread writing to a
# thousand sockets) does not hold up core's input; BENCH_SHARED_BROKER=1 makes core one more subscriber of the
# reference broker instead.
#
#   bench/realtime/ws_fanout_run.sh
#
# Settings (environment): BENCH_SUBSCRIBERS (1000), BENCH_RATE (1000), BENCH_SECONDS (30), BENCH_CLIENTS,
# BENCH_LOOPS, BENCH_SHARED_BROKER, BUILD_DIR (default
# build; BENCH_NO_BUILD=1 uses it as it is), BENCH_JOBS (3); etcd and InfluxDB from CORE_TEST_* (source <(bash
# scripts/services.sh env)).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
SUBSCRIBERS="${BENCH_SUBSCRIBERS:-1000}"
RATE="${BENCH_RATE:-1000}"
SECS="${BENCH_SECONDS:-30}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
CPUS="$(nproc)"
CLIENTS_DEFAULT=$((CPUS / 4))
[ "$CLIENTS_DEFAULT" -lt 2 ] && CLIENTS_DEFAULT=2
[ "$CLIENTS_DEFAULT" -gt 8 ] && CLIENTS_DEFAULT=8
CLIENTS="${BENCH_CLIENTS:-$CLIENTS_DEFAULT}"
LOOPS="${BENCH_LOOPS:-2}"
for tool in mosquitto redis-server curl python3 cmake ninja; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is required" >&2; exit 1; }
done
source "$ROOT/bench/lib.sh"
if [ -z "${BENCH_NO_BUILD:-}" ]; then
  echo "bench: building core and ws_fanout_bench in $BUILD_DIR" >&2
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja >/dev/null
  ninja -C "$BUILD_DIR" -j"${BENCH_JOBS:-3}" core ws_fanout_bench >/dev/null
fi
WORK="$(mktemp -d /tmp/core-bench-ws-fanout.XXXXXX)"
PIDS=()
trap bench_cleanup EXIT
ulimit -n 20000 2>/dev/null || true

BROKER="$(free_port)"
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 100000\n' "$BROKER" \
  >"$WORK/mosquitto.conf"
mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
PIDS+=($!)
REDIS="$(free_port)"
redis-server --port "$REDIS" --save "" --appendonly no --bind 127.0.0.1 >"$WORK/redis.log" 2>&1 &
PIDS+=($!)
CORE_BROKER="$BROKER"
if [ -z "${BENCH_SHARED_BROKER:-}" ]; then
  CORE_BROKER="$(free_port)"
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 100000\n' \
    "$CORE_BROKER" >"$WORK/mosquitto-core.conf"
  mosquitto -c "$WORK/mosquitto-core.conf" >"$WORK/mosquitto-core.log" 2>&1 &
  PIDS+=($!)
fi
wait_port "$BROKER"
wait_port "$CORE_BROKER"
wait_port "$REDIS"

HTTP="$(free_port)"
GRPC="$(free_port)"
mkdir -p "$WORK/data"
env "App.ServerName=core-ws-bench-$HTTP" "App.Server.HTTP.Port=$HTTP" "App.Server.GRPC.Port=$GRPC" \
  "App.Redis.Addrs=127.0.0.1:$REDIS" "App.MQ.MQTT.Host=127.0.0.1" "App.MQ.MQTT.Port=$CORE_BROKER" \
  "App.Etcd.Endpoints=${CORE_TEST_ETCD_ENDPOINT:-http://127.0.0.1:52379}" \
  "App.TSDB.Influx.Addr=${CORE_TEST_INFLUX_ADDR:-http://127.0.0.1:58086}" \
  "App.Gorm.Sqlite3.Path=$WORK/data/core.db" "App.LocaleDir=$ROOT/configs/locales" \
  "App.JWTAuth.SigningKey=ws-fanout-bench-key" "App.Log.Level=3" \
  "$BUILD_DIR/core" -c "$ROOT/configs/config.yaml" >"$WORK/core.log" 2>&1 &
CORE_PID=$!
PIDS+=($CORE_PID)
wait_port "$HTTP" || { cat "$WORK/core.log" >&2; exit 1; }

URL="http://127.0.0.1:$HTTP"
curl -s -X POST "$URL/core/register/admin" -H 'Content-Type: application/json' \
  -d '{"password":"Bench-ws-2026"}' >"$WORK/register.json"
TOKEN="$(curl -s -X POST "$URL/core/auth/login" -H 'Content-Type: application/json' \
  -d '{"username":"root","password":"Bench-ws-2026"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')"
[ -n "$TOKEN" ] || { echo "bench: no token" >&2; exit 1; }

threads() { awk '/^Threads/ {print $2}' "/proc/$CORE_PID/status"; }
rss() { awk '/^VmRSS/ {print $2 " " $3}' "/proc/$CORE_PID/status"; }
echo "core threads before: $(threads), resident: $(rss); $CPUS CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
"$BUILD_DIR/bench/realtime/ws_fanout_bench" "$HTTP" "$TOKEN" default "$BROKER" "$SUBSCRIBERS" "$RATE" "$SECS" \
  "$CLIENTS" "$LOOPS" "$CORE_BROKER"
echo "core threads after: $(threads), resident: $(rss)"
