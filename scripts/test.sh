#!/usr/bin/env bash
# Installs, builds, starts a local MariaDB and Redis for the tests, runs every test with CTest
# and stops the servers again. ORVEX_SANITIZE=1 builds with ASan+UBSan (in build-asan).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh
if [ "${ORVEX_SANITIZE:-0}" = 1 ]; then
  dir=build-asan
  scripts/build.sh RelWithDebInfo "$dir" -DORVEX_SANITIZE=ON
else
  dir=build
  scripts/build.sh Release "$dir"
fi
trap 'scripts/services.sh stop test' EXIT
scripts/services.sh start test
eval "$(scripts/services.sh env test)"
export ORVEX_SOURCE_DIR=$PWD ORVEX_BINARY=$PWD/$dir/cmd/orvex-api
(cd "$dir" && ctest --output-on-failure -j "$(nproc)" "$@")
