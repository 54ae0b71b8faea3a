#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   tools/test.sh              normal build (build/) and all tests
#   tools/test.sh --sanitize   also the AddressSanitizer + UBSan build (build-asan/)
# CI=true implies --sanitize. Tests run without CAP_SYS_TIME: none of them may
# set this machine's clock.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0
[ "${CI:-}" = "true" ] && sanitize=1
[ "${1:-}" = "--sanitize" ] && sanitize=1

tools/setup.sh

jobs=$(nproc)
build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DQEL_WERROR=ON "$@" > "$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 1; }
  cmake --build "$dir" -j "$jobs"
}
run_tests() {
  local dir=$1; shift
  setpriv --bounding-set=-sys_time --inh-caps=-sys_time -- \
    ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "$@"
}

mkdir -p build
build build
run_tests build

if [ "$sanitize" = 1 ]; then
  mkdir -p build-asan
  build build-asan -DQEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
  run_tests build-asan -LE nosan
fi
