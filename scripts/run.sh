#!/usr/bin/env bash
# Installs what running needs, builds (Release), starts the local MariaDB and Redis of the dev
# profile and runs orvex-api on config/dev.yaml. The servers keep running; stop them with
# scripts/services.sh stop dev. ORVEX_LOCAL_DB_PORT, ORVEX_LOCAL_REDIS_PORT and
# ORVEX_LOCAL_DB_PASSWORD, which move the local servers, reach the server too.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh run
ORVEX_BUILD_TARGET=orvex-api scripts/build.sh Release build
scripts/services.sh start dev
# Dotted names can't be exported from a shell; env(1) passes them.
overrides=()
[ -z "${ORVEX_LOCAL_DB_PORT:-}" ] || overrides+=("ORVEX_DATABASE.PORT=$ORVEX_LOCAL_DB_PORT")
[ -z "${ORVEX_LOCAL_REDIS_PORT:-}" ] || overrides+=("ORVEX_REDIS.PORT=$ORVEX_LOCAL_REDIS_PORT")
[ -z "${ORVEX_LOCAL_DB_PASSWORD:-}" ] || overrides+=("ORVEX_DATABASE.PASSWORD=$ORVEX_LOCAL_DB_PASSWORD")
exec env "${overrides[@]}" build/cmd/orvex-api -env dev "$@"
