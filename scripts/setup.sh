#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks
# need, when they are missing. Fast when everything is present; safe to run
# again.
set -euo pipefail

packages=(
  cmake g++ make ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev sqlite3
  libcli11-dev nlohmann-json3-dev help2man
  libpq-dev postgresql postgresql-client
  patroni etcd-server      # the automatic failover test
  pgbouncer                # the store through a pooler (tests/store/pooler_test.sh)
  clang libclang-rt-14-dev
  valgrind python3
  dpkg-dev file binutils   # the Debian package (scripts/package.sh)
  lintian devscripts       # its checks: lintian, hardening-check
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
