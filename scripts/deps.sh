#!/usr/bin/env bash
# Installs every package that building, testing and running core needs (Debian 12).
# Idempotent and quiet: packages already present are skipped.
set -euo pipefail

PKGS=(
  # toolchain
  build-essential cmake ninja-build ccache lld pkg-config git curl ca-certificates jq tzdata
  clang-format clang-tidy clang-tidy-19  # clang-tidy-19 reads the C++23 library of GCC 12 (scripts/lint.sh)
  # libraries
  libboost-dev libboost-system-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libpq-dev libmariadb-dev libsqlite3-dev sqlite3
  libhiredis-dev libpaho-mqttpp-dev libpaho-mqtt-dev librabbitmq-dev
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libpugixml-dev libcli11-dev
  libspdlog-dev libfmt-dev libssl-dev libjwt-dev libsodium-dev libargon2-dev libre2-dev uuid-dev zlib1g-dev
  libjemalloc-dev libxlsxwriter-dev libzip-dev libhpdf-dev libarchive-dev libgd-dev fonts-dejavu-core fonts-wqy-microhei
  duktape-dev nodejs
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev wrk nginx-light
  python3-openpyxl  # spreadsheets written and read by another tool than ours
  poppler-utils  # pdftotext: the text of the PDF exports as another reader sees it
  # services used by tests and by scripts/run.sh
  postgresql mariadb-server redis-server redis-tools mosquitto mosquitto-clients
  rabbitmq-server etcd-server etcd-client influxdb
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The flow script libraries are npm packages, packed at build time (src/flow/js); npm ci runs only when the lock
# file changed since the last install, so a second run stays offline.
install_script_packages() {
  local dir
  dir="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../src/flow/js"
  if ! command -v npm >/dev/null 2>&1; then
    # Debian packs npm apart from nodejs; a nodejs from elsewhere brings its own.
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends npm >/tmp/core-deps-npm.log 2>&1 || {
      tail -30 /tmp/core-deps-npm.log; echo "deps: npm is missing and could not be installed" >&2; exit 1; }
  fi
  if [ ! -f "$dir/node_modules/.package-lock.json" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "deps: installing the flow script libraries (npm ci in src/flow/js)"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/tmp/core-deps-npm.log 2>&1) || {
      tail -30 /tmp/core-deps-npm.log; exit 1; }
  fi
}

if [ ${#missing[@]} -eq 0 ]; then
  install_script_packages
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Services must not start on install: scripts/services.sh runs its own instances on loopback.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
echo "deps: installing ${#missing[@]} packages: ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/core-deps-install.log 2>&1 || {
  tail -50 /tmp/core-deps-install.log; exit 1; }
install_script_packages
