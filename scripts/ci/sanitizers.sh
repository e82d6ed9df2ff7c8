#!/bin/sh
# Builds the tree with AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan) and with ThreadSanitizer (build-tsan), runs the tests in each,
# and fails on a failed test or on any sanitizer report.
#
# The end-to-end tests run the service as a child and often end it with a
# signal, so its exit status can't be relied on to carry a report: every
# process writes its reports to files under <build dir>/sanitizer-reports,
# and any file found there after the run is a failure (the reports are shown).
#
# Usage: scripts/ci/sanitizers.sh [address] [thread]    (both by default)
set -eu
cd "$(dirname "$0")/../.."
root=$(pwd)
jobs=$(nproc)
failed=""

run_one() {
  kind=$1
  case "$kind" in
    address) dir=build-asan ;;
    thread) dir=build-tsan ;;
    *) echo "unknown sanitizer '$kind' (address or thread)" >&2; exit 2 ;;
  esac
  reports="$root/$dir/sanitizer-reports"
  start=$(date +%s)

  echo "== $kind: building $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DVELTRAP_SANITIZE="$kind" >/dev/null
  if ! cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"
    echo "== $kind: build failed" >&2
    failed="$failed $kind"
    return 0
  fi
  built=$(date +%s)

  rm -rf "$reports"
  mkdir -p "$reports"
  # halt_on_error: the first report also ends the process with a non-zero
  # status. UBSan comes as a separate runtime next to ASan's and ignores its
  # log_path, writing to standard error instead; the build makes every UBSan
  # error fatal (-fno-sanitize-recover), so the process exits with status 1.
  case "$kind" in
    address)
      export ASAN_OPTIONS="log_path=$reports/asan:halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
      export UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:print_stacktrace=1:report_error_type=1"
      ;;
    thread)
      export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp"
      ;;
  esac

  echo "== $kind: running the tests"
  tests_ok=1
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 || tests_ok=0
  unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS

  count=$(find "$reports" -type f | wc -l)
  if [ "$count" -gt 0 ]; then
    echo "== $kind: $count sanitizer report file(s):" >&2
    find "$reports" -type f | sort | head -n 8 | while read -r file; do
      echo "--- $file" >&2
      head -n 150 "$file" >&2
    done
  fi
  end=$(date +%s)
  echo "== $kind: build $((built - start)) s, tests $((end - built)) s"
  if [ "$tests_ok" -eq 0 ] || [ "$count" -gt 0 ]; then
    failed="$failed $kind"
  fi
}

for kind in ${*:-address thread}; do
  run_one "$kind"
done

if [ -n "$failed" ]; then
  echo "== sanitizers failed:$failed" >&2
  exit 1
fi
echo "== sanitizers: no report"
