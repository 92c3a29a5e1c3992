#!/usr/bin/env bash
# install.sh [PROFILE...]: installs the Debian packages a profile needs, then the npm assets.
# Quick when everything is already there. Profiles (default: test):
#   build   compiler, libraries and the documentation bundle: what building the server needs
#   run     build, plus the local MariaDB and Redis and their clients (scripts/run.sh)
#   test    run, plus the test tools: clang-format, Chromium, clang-14 for the fuzz targets, Google
#           Benchmark, systemd-analyze, and the npm development packages (scripts/test.sh)
#   deb     run, plus lintian, the packaging tools and strace (scripts/package-deb.sh, check-deb.sh)
#   image   run, plus podman and debootstrap (scripts/check-image.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libyaml-cpp-dev libmariadb-dev libre2-dev libhowardhinnant-date-dev libfmt-dev
  libssl-dev libcrypt-dev libgtest-dev libgmock-dev libgoogle-perftools-dev
  tzdata ca-certificates nodejs npm
)
RUN=(mariadb-server mariadb-client redis-server redis-tools curl)
TEST=(clang-format chromium clang-14 libclang-rt-14-dev libbenchmark-dev systemd prometheus nginx-light)  # prometheus: promtool and a server for the metrics tests
TEST+=(galera-4 rsync python3)  # scripts/galera.sh (galera-4 and rsync also come with mariadb-server)
DEB=(dpkg-dev fakeroot file lintian strace)
IMAGE=(podman debootstrap)

profiles=("$@")
((${#profiles[@]})) || profiles=(test)
packages=("${BUILD[@]}")
npm_dev=0
for profile in "${profiles[@]}"; do
  case "$profile" in
    build) ;;
    run) packages+=("${RUN[@]}") ;;
    test) packages+=("${RUN[@]}" "${TEST[@]}"); npm_dev=1 ;;
    deb) packages+=("${RUN[@]}" "${DEB[@]}") ;;
    image) packages+=("${RUN[@]}" "${IMAGE[@]}") ;;
    *) echo "unknown install profile: $profile (build, run, test, deb, image)" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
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

# ORVEX_NO_NPM=1 stops here (the container build installs the packages before it has the sources).
[ "${ORVEX_NO_NPM:-0}" = 1 ] && exit 0

# The documentation browser's static bundle, pinned by package-lock.json; the development
# packages (document checkers) only for the tests. The stamp records what was installed from
# which lock file, so switching between run and test reinstalls only when it must.
stamp=node_modules/.orvex-npm
want=$( (cat package-lock.json; echo "dev=$npm_dev") | sha256sum | cut -d' ' -f1)
full=$( (cat package-lock.json; echo "dev=1") | sha256sum | cut -d' ' -f1)
have=$(cat "$stamp" 2>/dev/null || true)
if [ ! -f node_modules/swagger-ui-dist/package.json ] || { [ "$have" != "$want" ] && [ "$have" != "$full" ]; }; then
  if ((npm_dev)); then
    npm ci --ignore-scripts --no-audit --no-fund >/dev/null
  else
    npm ci --omit=dev --ignore-scripts --no-audit --no-fund >/dev/null
  fi
  echo "$want" >"$stamp"
fi
