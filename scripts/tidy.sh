#!/usr/bin/env bash
# tidy.sh [BUILD_DIR]: runs clang-tidy 14 with .clang-tidy over the server's own sources (tests
# and fuzz targets excluded). clang 14 knows C++23 as c++2b and needs stand-ins for std::expected
# (the fuzz build's) and std::source_location, so it reads a rewritten compilation database.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
# g++'s own warning options (-Wno-restrict) are unknown to clang: dropped.
sed -e "s|-std=c++23|-std=c++2b -isystem $PWD/scripts/tidy-compat -isystem $PWD/fuzz/compat|g" \
    -e "s| -Wno-restrict||g" "$dir/compile_commands.json" >"$db/compile_commands.json"
git ls-files 'cmd/*.cpp' 'internal/*.cpp' 'pkg/*.cpp' | grep -v '_test\.cpp$' | xargs -r -n 4 -P "$(nproc)" clang-tidy -p "$db" --quiet
