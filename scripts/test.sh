#!/usr/bin/env bash
# Installs, builds, starts a local MariaDB and Redis for the tests, runs every test with CTest
# and stops the servers again.
# ORVEX_TEST_PASSES chooses the builds the suite runs in, in order (comma-separated):
#   release   optimised build (build/), then clang-tidy over the server's sources (scripts/tidy.sh)
#   sanitize  AddressSanitizer + UndefinedBehaviorSanitizer at -O1 (build-asan/)
#   thread    ThreadSanitizer at -O1 (build-tsan/)
#   fuzz      the fuzz targets (clang-14, libFuzzer) replaying their seed corpora and the
#             reproducers of faults found by fuzzing (build-fuzz/)
# The default, also in CI, is "release,sanitize,fuzz". Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install.sh test
passes=${ORVEX_TEST_PASSES:-release,sanitize,fuzz}

echo "== format"
git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run -Werror

trap 'scripts/services.sh stop test' EXIT
scripts/services.sh start test
eval "$(scripts/services.sh env test)"
export ORVEX_SOURCE_DIR=$PWD

sanitized=(-DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1")
for pass in ${passes//,/ }; do
  case "$pass" in
    release) dir=build; scripts/build.sh Release "$dir"; echo "== tidy"; scripts/tidy.sh "$dir" ;;
    sanitize) dir=build-asan; scripts/build.sh Debug "$dir" "${sanitized[@]}" -DORVEX_SANITIZE=address ;;
    thread) dir=build-tsan; scripts/build.sh Debug "$dir" "${sanitized[@]}" -DORVEX_SANITIZE=thread ;;
    fuzz) echo "== fuzz corpora"; fuzz/run 0; continue ;;
    *) echo "unknown test pass: $pass" >&2; exit 2 ;;
  esac
  echo "== tests: $pass ($dir)"
  export ORVEX_BINARY=$PWD/$dir/cmd/orvex-api
  (cd "$dir" && ctest --output-on-failure -j "$(nproc)" "$@")
done
