#!/usr/bin/env bash
# Installs what is missing, builds and runs the test suite.
#   scripts/test.sh                              the normal build (warnings are errors)
#   scripts/test.sh --sanitize address,undefined the same under sanitizers
#   scripts/test.sh --sanitize thread --label messaging
# Network tests create their own network namespaces and need root.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
label=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --label) label="$2"; shift 2 ;;
    *) echo "usage: $0 [--sanitize LIST] [--label LABEL]" >&2; exit 2 ;;
  esac
done

bash scripts/install-deps.sh

# One translation unit per batch of sources: the suite's headers (GoogleTest,
# Boost, cxxopts) are then parsed a few times per target instead of once per
# file, which is most of the build's time on a small machine.
build="build/${sanitize:-default}"
build="${build//,/-}"
# Line tables are all a failure's backtrace and a profile need (-g1); full
# debug info made the build a third slower.
# Warnings are errors in the normal build; in an instrumented one GCC warns
# falsely about code the sanitizers rewrote, so there they stay warnings.
cmake -S . -B "$build" -G Ninja -DQEL_WERROR=$([ -z "$sanitize" ] && echo ON || echo OFF) -DCMAKE_UNITY_BUILD=ON \
  -DQEL_SANITIZE="$sanitize" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DQEL_BUILD_BENCH=$([ -z "$sanitize" ] && echo ON || echo OFF) >/dev/null
# A run limited to labels builds only their test programs, when every label
# named is a plain one with a target of its own.
targets=()
if [ -n "$label" ]; then
  IFS='|' read -r -a names <<< "$label"
  for name in "${names[@]}"; do
    if ninja -C "$build" -t query "qel_tests_$name" >/dev/null 2>&1; then
      targets+=(--target "qel_tests_$name")
    else
      targets=()
      break
    fi
  done
fi
cmake --build "$build" -j "$(nproc)" "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
args=(--test-dir "$build" --output-on-failure -j 2)
[ -n "$label" ] && args+=(-L "$label")
ctest "${args[@]}"
