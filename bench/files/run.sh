#!/usr/bin/env bash
# Static file throughput: wrk fetching one 100 MiB file over BENCH_CONNECTIONS (16) connections from core's static
# file route (through the whole middleware chain, gzip asked for and skipped for the octet stream) and, in the same
# run, from nginx serving the same file with sendfile. Prints both throughputs (requests and bytes per second), the
# ratio core/nginx (goal: 0.8 or more) and core's resident memory peak.
#
#   bench/files/run.sh
#
# Settings (environment): BENCH_DURATION (20s), BENCH_CONNECTIONS (16), BENCH_THREADS (4), BENCH_FILE_MIB (100),
# BUILD_DIR (default build-bench, a release build), BENCH_JOBS (3), CORE_CONFIG (configs/config.yaml).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$ROOT"
DURATION="${BENCH_DURATION:-20s}"
CONNECTIONS="${BENCH_CONNECTIONS:-16}"
THREADS="${BENCH_THREADS:-4}"
MIB="${BENCH_FILE_MIB:-100}"
BUILD_DIR="${BUILD_DIR:-$ROOT/build-bench}"
CONFIG="${CORE_CONFIG:-$ROOT/configs/config.yaml}"

for tool in wrk nginx cmake ninja curl; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is required" >&2; exit 1; }
done
source "$ROOT/bench/lib.sh"
bench_setup core-bench-files

mkdir -p "$WORK/www"
head -c "$((MIB << 20))" /dev/urandom >"$WORK/www/big.bin"
WANT="$(sha256sum "$WORK/www/big.bin" | cut -d' ' -f1)"

CORE_PORT="$(free_port)"
BENCH_FILES="$WORK/www" "$BUILD_DIR/bench/http/http_bench_server" "$CONFIG" "$CORE_PORT" >"$WORK/core.log" 2>&1 &
CORE_PID=$!
PIDS+=($CORE_PID)
wait_port "$CORE_PORT"

NGINX_PORT="$(free_port)"
mkdir -p "$WORK/nginx"
RUN_USER=""
[ "$(id -u)" -eq 0 ] && RUN_USER="user root;"
cat >"$WORK/nginx/nginx.conf" <<NGINX
$RUN_USER
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
  }
}
NGINX
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" >"$WORK/nginx/stdout.log" 2>&1 &
PIDS+=($!)
wait_port "$NGINX_PORT"

CORE_URL="http://127.0.0.1:$CORE_PORT/core/fileServer/big.bin"
NGINX_URL="http://127.0.0.1:$NGINX_PORT/big.bin"
for url in "$CORE_URL" "$NGINX_URL"; do
  got="$(curl -s "$url" | sha256sum | cut -d' ' -f1)"
  [ "$got" = "$WANT" ] || { echo "bench: $url serves other bytes" >&2; exit 1; }
done

PEAK=0
sample() {
  while kill -0 "$CORE_PID" 2>/dev/null; do
    rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$CORE_PID/status" 2>/dev/null || echo 0)"
    [ "${rss:-0}" -gt "$PEAK" ] && PEAK="$rss" && echo "$PEAK" >"$WORK/peak"
    sleep 0.2
  done
}
sample &
PIDS+=($!)

run_wrk() {  # url name
  echo "bench: wrk -t$THREADS -c$CONNECTIONS -d$DURATION $1" >&2
  wrk -t"$THREADS" -c"$CONNECTIONS" -d3s -H 'Accept-Encoding: gzip' "$1" >/dev/null
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 60s --latency -H 'Accept-Encoding: gzip' "$1" >"$WORK/$2.txt"
  cat "$WORK/$2.txt" >&2
}
run_wrk "$CORE_URL" core
run_wrk "$NGINX_URL" nginx

rps() { awk '/^Requests\/sec:/ {print $2}' "$WORK/$1.txt"; }
bps() { awk '/^Transfer\/sec:/ {print $2}' "$WORK/$1.txt"; }
errors() {
  awk '/Non-2xx or 3xx responses:/ {n += $NF} /Socket errors:/ {for (i = 4; i <= NF; i += 2) n += $i} END {print n + 0}' \
    "$WORK/$1.txt"
}
echo
echo "file ${MIB} MiB, connections $CONNECTIONS, threads $THREADS, duration $DURATION"
printf '%-6s %10s req/s   %10s/s   errors %s\n' core "$(rps core)" "$(bps core)" "$(errors core)"
printf '%-6s %10s req/s   %10s/s   errors %s\n' nginx "$(rps nginx)" "$(bps nginx)" "$(errors nginx)"
echo "ratio core/nginx: $(awk -v a="$(rps core)" -v b="$(rps nginx)" 'BEGIN {printf "%.2f", a / b}')"
echo "core resident peak: $(( $(cat "$WORK/peak" 2>/dev/null || echo 0) / 1024 )) MiB"
