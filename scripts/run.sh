#!/usr/bin/env bash
# Installs, builds (Release), starts the local MariaDB and Redis of the dev profile and runs
# orvex-api on config/dev.yaml. The servers keep running; stop them with
# scripts/services.sh stop dev.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh
ORVEX_BUILD_TARGET=orvex-api scripts/build.sh Release build
scripts/services.sh start dev
exec build/cmd/orvex-api -env dev "$@"
