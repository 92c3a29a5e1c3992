#!/usr/bin/env bash
# tidy.sh [BUILD_DIR]: runs clang-tidy 14 with .clang-tidy over the server's own sources (tests
# and fuzz targets excluded) and fails on any finding in the project's own files. clang 14 knows
# C++23 as c++2b and needs stand-ins for std::expected (the fuzz build's) and
# std::source_location, so it reads a rewritten compilation database.
# The analyzer's false positives inside Asio's coroutine machinery are reported at the system
# header's line (/usr/include/boost/asio/...): those are not the project's and do not count.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
db=$(mktemp -d)
trap 'rm -rf "$db"' EXIT
# g++'s own warning options (-Wno-restrict, -Wno-subobject-linkage) are unknown to clang: dropped.
sed -e "s|-std=c++23|-std=c++2b -isystem $PWD/scripts/tidy-compat -isystem $PWD/fuzz/compat|g" \
    -e "s| -Wno-restrict||g" -e "s| -Wno-subobject-linkage||g" "$dir/compile_commands.json" >"$db/compile_commands.json"
git ls-files 'cmd/*.cpp' 'internal/*.cpp' 'pkg/*.cpp' | grep -v '_test\.cpp$' |
  xargs -r -n 4 -P "$(nproc)" clang-tidy -p "$db" --quiet >"$db/out" 2>&1 || true
if grep -E "^($PWD/)?(cmd|internal|pkg)/[^:]+:[0-9]+:[0-9]+: (warning|error):" "$db/out" >"$db/ours"; then
  echo "clang-tidy: findings in the project's own files:" >&2
  sort -u "$db/ours" >&2
  exit 1
fi
if grep -q "error: unable to\|Error while processing\|error: no input files" "$db/out"; then
  grep "error: unable to\|Error while processing\|error: no input files" "$db/out" | sort -u >&2
  exit 1
fi
echo "clang-tidy: no findings in $(git ls-files 'cmd/*.cpp' 'internal/*.cpp' 'pkg/*.cpp' | grep -vc '_test\.cpp$') files"
