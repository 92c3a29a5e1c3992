#!/usr/bin/env bash
# build.sh [BUILD_TYPE] [BUILD_DIR] [extra cmake args...]: configures and builds with Ninja.
# ORVEX_BUILD_TARGET limits the build to one target (e.g. orvex-api).
set -euo pipefail
cd "$(dirname "$0")/.."
type=${1:-Release}
dir=${2:-build}
shift $(( $# > 2 ? 2 : $# ))
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)" ${ORVEX_BUILD_TARGET:+--target "$ORVEX_BUILD_TARGET"}
