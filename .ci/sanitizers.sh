#!/usr/bin/env bash
# Builds the whole test suite (library and apps) twice, with AddressSanitizer + UndefinedBehavior-
# Sanitizer and with ThreadSanitizer, and runs it with CTest in each build. Fails on any test
# failure and on any sanitizer report, including reports of child processes (the apps' end-to-end
# tests): every report is written to a file of its own, and one file is a failure.
#
# The soak test (label "soak") is left out here; it runs in the plain build of the test suite.
# No suppressions. Warnings do not fail these builds: the plain build is the one that treats them
# as errors, and g++ 12 with sanitizer instrumentation warns falsely inside <regex>.
#
# Environment: SANITIZER_BUILD_ROOT (default <repo>/build-sanitize), SANITIZER_JOBS (ctest -j,
# default 2), SANITIZERS (default "address thread").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_root="${SANITIZER_BUILD_ROOT:-$root/build-sanitize}"
jobs="${SANITIZER_JOBS:-2}"
export DEBIAN_FRONTEND=noninteractive

need=()
for pkg in cmake ninja-build g++ libgtest-dev python3; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq "${need[@]}"
fi

failed=0
for mode in ${SANITIZERS:-address thread}; do
  build="$build_root/$mode"
  reports="$build/sanitizer-reports"
  echo "=== sanitizer build: $mode ($(date -u +%H:%M:%S)) ==="
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc \
    -DDRALO_SANITIZE="$mode" -DDRALO_BUILD_BENCH=OFF -DDRALO_BUILD_TESTS=ON \
    -DDRALO_BUILD_APPS=ON -DDRALO_WERROR=OFF >/dev/null
  cmake --build "$build" -j2
  rm -rf "$reports"
  mkdir -p "$reports"

  runner=()
  case "$mode" in
    address)
      export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1:log_path=$reports/asan"
      export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
      export LSAN_OPTIONS="log_path=$reports/lsan"
      unset TSAN_OPTIONS
      ;;
    thread)
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
      unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
      # ThreadSanitizer needs the classic address-space layout; kernels with high mmap
      # randomisation break it. Turn randomisation off for the run where the system allows.
      if setarch "$(uname -m)" -R true 2>/dev/null; then
        runner=(setarch "$(uname -m)" -R)
      fi
      ;;
    *)
      echo "unknown sanitizer: $mode" >&2
      exit 2
      ;;
  esac

  echo "=== sanitizer tests: $mode ($(date -u +%H:%M:%S)) ==="
  status=0
  "${runner[@]}" ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE soak \
    --timeout 900 || status=$?
  # The figures of the reliability tests, for the record.
  if [ -f "$build/Testing/Temporary/LastTest.log" ]; then
    grep -h '^\[reliability\]' "$build/Testing/Temporary/LastTest.log" || true
  fi
  if [ "$status" -ne 0 ]; then
    echo "sanitizer $mode: ctest failed ($status)" >&2
    failed=1
  fi
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer $mode: reports found:" >&2
    for f in "$reports"/*; do
      echo "----- $f" >&2
      cat "$f" >&2
    done
    failed=1
  else
    echo "sanitizer $mode: no reports"
  fi
done
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS
exit "$failed"
