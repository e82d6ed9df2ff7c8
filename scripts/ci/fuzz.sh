#!/bin/sh
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehavior-
# Sanitizer) in build-fuzz and runs each for a short bounded time from its seed
# corpus. A crash, a sanitizer report, a broken invariant or a hang fails the
# step; the log tail and the input that did it are printed.
# FUZZ_SECONDS sets the time per target (default 20).
set -eu
cd "$(dirname "$0")/../.."

BUILD=build-fuzz
SECONDS_PER_TARGET="${FUZZ_SECONDS:-20}"
TARGETS="settings_load list_loaders firewall_line safe_text check_request"

CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELTRAP_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target fuzz_targets >/dev/null

OUT="$(mktemp -d)"
trap 'rm -rf "$OUT"' EXIT
# The targets write their scratch files per input: memory is faster than disk.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

passed=0
failed=0
for target in $TARGETS; do
  mkdir "$OUT/$target"
  set -- -max_total_time="$SECONDS_PER_TARGET" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$OUT/$target-"
  [ -f "fuzz/$target.dict" ] && set -- "$@" -dict="fuzz/$target.dict"
  # New inputs go to the scratch corpus; the seeds in the tree stay as they are.
  if "$BUILD/fuzz/${target}_fuzz" "$@" "$OUT/$target" "fuzz/corpus/$target" >"$OUT/$target.log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$OUT/$target.log")"
    echo "fuzz $target: ok, ${runs:-?} inputs in ${SECONDS_PER_TARGET} s"
    passed=$((passed + 1))
  else
    echo "fuzz $target: FAILED"
    tail -n 80 "$OUT/$target.log"
    for artifact in "$OUT/$target"-*; do
      [ -e "$artifact" ] || continue
      echo "input $(basename "$artifact") (base64):"
      base64 "$artifact"
    done
    failed=$((failed + 1))
  fi
done

echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
