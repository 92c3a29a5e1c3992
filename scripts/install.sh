#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local servers need, then the
# npm assets. Quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libyaml-cpp-dev libmariadb-dev libre2-dev libhowardhinnant-date-dev libfmt-dev
  libssl-dev libcrypt-dev libgtest-dev libgmock-dev libbenchmark-dev libgoogle-perftools-dev
  mariadb-server mariadb-client redis-server redis-tools tzdata curl ca-certificates
  nodejs npm chromium clang-14 libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# nodejs from another source may provide npm itself.
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The documentation browser's static bundle, pinned by package-lock.json.
if [ ! -f node_modules/swagger-ui-dist/package.json ] ||
   ! cmp -s package-lock.json node_modules/.package-lock.json 2>/dev/null; then
  npm ci --ignore-scripts --no-audit --no-fund >/dev/null
fi
