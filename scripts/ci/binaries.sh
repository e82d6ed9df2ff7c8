#!/bin/sh
# Runs every test executable of a built tree once more, directly: all of its
# tests in one process, in a random order (--gtest_shuffle), several
# executables at once. CTest runs each test in a process of its own, so a test
# that passes only alone, or only after another one, shows up here. A failure
# prints the end of the executable's output and how to run the same order.
#
# Usage: scripts/ci/binaries.sh [build dir]    (build by default)
# BINARY_TIMEOUT sets the limit per executable in seconds (default 900),
# BINARY_JOBS the executables run at once (default: the number of cores).
set -eu
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "$0")/../.."

if [ "${1:-}" = "--one" ]; then
  # One executable: its output and "<exit status> <seconds>" go to $OUT.
  name=$(basename "$2")
  start=$(date +%s)
  status=0
  timeout -k 10 "$TIMEOUT" "$2" --gtest_shuffle >"$OUT/$name.log" 2>&1 || status=$?
  echo "$status $(($(date +%s) - start))" >"$OUT/$name.status"
  exit 0
fi

BUILD="${1:-build}"
TIMEOUT="${BINARY_TIMEOUT:-900}"
JOBS="${BINARY_JOBS:-$(nproc)}"
OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT
export OUT TIMEOUT

binaries=$(find "$BUILD/tests" -maxdepth 1 -type f -name '*_test' -perm -u+x | sort)
if [ -z "$binaries" ]; then
  echo "binaries: no test executable in $BUILD/tests" >&2
  exit 1
fi
start=$(date +%s)
# The long load tests start first, so that they don't finish last.
{
  echo "$binaries" | grep '/load_' || true
  echo "$binaries" | grep -v '/load_' || true
} | xargs -n 1 -P "$JOBS" sh "$self" --one

passed=0
failed=0
for binary in $binaries; do
  name=$(basename "$binary")
  read -r status seconds <"$OUT/$name.status"
  if [ "$status" -eq 0 ]; then
    echo "binary $name: ok, $seconds s"
    passed=$((passed + 1))
    continue
  fi
  case "$status" in
    124 | 137) why="no end within $TIMEOUT s" ;;
    *) why="exit status $status" ;;
  esac
  echo "binary $name: FAILED ($why, $seconds s)"
  tail -n 60 "$OUT/$name.log"
  seed=$(sed -n "s/.*orders with a seed of \([0-9]*\).*/\1/p" "$OUT/$name.log" | head -n 1)
  echo "binary $name: the same order again: $binary --gtest_shuffle --gtest_random_seed=${seed:-?}"
  failed=$((failed + 1))
done

echo "binaries: $passed passed, $failed failed, $(($(date +%s) - start)) s"
[ "$failed" -eq 0 ]
