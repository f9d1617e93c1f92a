#!/usr/bin/env bash
# The main job: packages, an optimised build of core, the local Redis, MQTT broker and etcd that configs/config.yaml
# names, then core itself in the foreground.
#   scripts/run.sh [core arguments...]
# Settings: CORE_JOBS (default: all cores), CORE_SERVICES_DIR (see scripts/services.sh).
set -euo pipefail

cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.."
ROOT=$PWD
# The tree and configuration of scripts/test.sh's plain lane (RelWithDebInfo: -O2, with debug information), so
# that whichever of the two commands runs second compiles only what the first did not (test.sh: the test programs).
BUILD_DIR=build
JOBS=${CORE_JOBS:-$(nproc)}

bash scripts/deps.sh

cmake_args=(-S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  export CCACHE_BASEDIR="$ROOT"
  export CCACHE_NOHASHDIR=true # the build folder path stays out of the hash too
  cmake_args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake "${cmake_args[@]}" >/dev/null
ninja -C "$BUILD_DIR" -j "$JOBS" core

bash scripts/services.sh start redis mosquitto etcd influxdb # influxdb: the default's time-series server

mkdir -p var
# The token signing key is not in configs/config.yaml: a random one is made on the first run, kept readable by this
# user only, and handed over through the environment form of the configuration. A key already set in the
# environment wins.
key_env=()
if [[ -z "$(printenv App.JWTAuth.SigningKey || true)" ]]; then
  KEY_FILE=var/jwt-signing-key
  if [[ ! -s "$KEY_FILE" ]]; then
    (
      umask 077
      head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$KEY_FILE.tmp"
      mv "$KEY_FILE.tmp" "$KEY_FILE"
    )
  fi
  chmod 600 "$KEY_FILE"
  key_env=("App.JWTAuth.SigningKey=$(cat "$KEY_FILE")")
fi
exec env "${key_env[@]}" "$BUILD_DIR/core" -c configs/config.yaml "$@"
