#!/usr/bin/env bash
# Start-up figures of an idle core on the embedded default configuration: the time from exec until the HTTP port
# answers, and the resident memory a few seconds later. Usage: bench/startup/run.sh [runs]
set -euo pipefail
cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../.."
RUNS=${1:-5}
BUILD=${CORE_BENCH_BUILD:-build-release}

bash scripts/deps.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" core >/dev/null
bash scripts/services.sh start redis mosquitto etcd >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
gport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# configs/config.yaml carries no signing key; a throwaway one for these runs.
key=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
total_ms=0
max_rss=0
for i in $(seq 1 "$RUNS"); do
  start=$(date +%s%N)
  env "App.Server.HTTP.Port=$port" "App.Server.GRPC.Port=$gport" "App.Log.Level=3" "App.JWTAuth.SigningKey=$key" \
    "$BUILD/core" -c configs/config.yaml >"$work/out.log" 2>&1 &
  pid=$!
  until curl -s -o /dev/null "http://127.0.0.1:$port/core/time"; do
    if ! kill -0 "$pid" 2>/dev/null; then echo "core exited:"; tail -20 "$work/out.log"; exit 1; fi
    sleep 0.005
  done
  end=$(date +%s%N)
  ms=$(((end - start) / 1000000))
  sleep 3
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid"
  wait "$pid" || true
  echo "run $i: port answered after ${ms} ms, resident ${rss} KiB"
  total_ms=$((total_ms + ms))
  [ "$rss" -gt "$max_rss" ] && max_rss=$rss
done
echo "startup: mean $((total_ms / RUNS)) ms to the HTTP port; idle resident memory at most $((max_rss / 1024)) MiB"
