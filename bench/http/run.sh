#!/usr/bin/env bash
# HTTP throughput: wrk against GET /core/time through core's whole middleware chain, and, in the same run and with the
# same connections and threads, against nginx serving a small static file on this machine. Prints both throughputs,
# their ratio and the p99 latencies.
#
#   bench/http/run.sh [--ratelimit]
#
# Settings (environment): BENCH_DURATION (default 30s), BENCH_CONNECTIONS (64), BENCH_THREADS (4),
# BUILD_DIR (default build-bench, a release build), CORE_CONFIG (default configs/config.yaml);
# BENCH_IO_THREADS and BENCH_WORKERS set the server's event loops and spare threads (default: the server's own).
# --ratelimit turns the per-project rate limit on (one Redis script per request; Redis from the configuration,
# e.g. `scripts/services.sh start redis`).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
DURATION="${BENCH_DURATION:-30s}"
CONNECTIONS="${BENCH_CONNECTIONS:-64}"
THREADS="${BENCH_THREADS:-4}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
CONFIG="${CORE_CONFIG:-$ROOT/configs/config.yaml}"
MODE=""
[ "${1:-}" = "--ratelimit" ] && MODE=ratelimit

for tool in wrk nginx cmake ninja; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is required" >&2; exit 1; }
done

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}

echo "bench: building http_bench_server (release) in $BUILD_DIR" >&2
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD_DIR" http_bench_server >/dev/null

WORK="$(mktemp -d /tmp/core-bench-http.XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

CORE_PORT="$(free_port)"
"$BUILD_DIR/bench/http/http_bench_server" "$CONFIG" "$CORE_PORT" $MODE >"$WORK/core.log" 2>&1 &
PIDS+=($!)
wait_port "$CORE_PORT"

# nginx: its own configuration, files and logs in the temp folder, on a loopback port.
NGINX_PORT="$(free_port)"
mkdir -p "$WORK/www" "$WORK/nginx"
printf '%s' "$(date +%s%3N)" >"$WORK/www/time"
RUN_USER=""
[ "$(id -u)" -eq 0 ] && RUN_USER="user root;"
cat >"$WORK/nginx/nginx.conf" <<EOF
$RUN_USER
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 10000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
  }
}
EOF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" >"$WORK/nginx/stdout.log" 2>&1 &
PIDS+=($!)
wait_port "$NGINX_PORT"

for url in "http://127.0.0.1:$CORE_PORT/core/time" "http://127.0.0.1:$NGINX_PORT/time"; do
  code="$(curl -s -o /dev/null -w '%{http_code}' "$url")"
  [ "$code" = 200 ] || { echo "bench: $url answers $code" >&2; exit 1; }
done

run_wrk() {  # url name
  echo "bench: wrk -t$THREADS -c$CONNECTIONS -d$DURATION $1" >&2
  wrk -t"$THREADS" -c"$CONNECTIONS" -d5s "$1" >/dev/null  # warm-up
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$1" >"$WORK/$2.txt"
  cat "$WORK/$2.txt" >&2
}
run_wrk "http://127.0.0.1:$CORE_PORT/core/time" core
run_wrk "http://127.0.0.1:$NGINX_PORT/time" nginx

rps() { awk '/^Requests\/sec:/ {print $2}' "$WORK/$1.txt"; }
p99() { awk '$1 == "99%" {print $2}' "$WORK/$1.txt"; }
errors() {
  awk '/Non-2xx or 3xx responses:/ {n += $NF} /Socket errors:/ {for (i = 4; i <= NF; i += 2) n += $i} END {print n + 0}' \
    "$WORK/$1.txt"
}
CORE_RPS="$(rps core)"
NGINX_RPS="$(rps nginx)"
RATIO="$(awk -v a="$CORE_RPS" -v b="$NGINX_RPS" 'BEGIN {printf "%.2f", a / b}')"
echo
echo "connections $CONNECTIONS, threads $THREADS, duration $DURATION${MODE:+, rate limit on}"
printf '%-7s %12s req/s   p99 %8s   errors %s\n' core "$CORE_RPS" "$(p99 core)" "$(errors core)"
printf '%-7s %12s req/s   p99 %8s   errors %s\n' nginx "$NGINX_RPS" "$(p99 nginx)" "$(errors nginx)"
echo "ratio core/nginx: $RATIO"
