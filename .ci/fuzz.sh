#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (ASan + UBSan, every report fatal) and runs each one
# for FUZZ_SECONDS (default 120) on a copy of its committed seeds and crash reproducers. Fails on
# any crash, leak, input slower than 1 s, memory over 2 GiB, or a non-zero exit. Then replays the
# grown corpus in a coverage build and prints the line and branch coverage of the receive
# parser, the command handler, the cli decoder and the accounts loader.
#
# A failing input is left in <work>/<target>/artifacts; commit it to fuzz/regressions/<target>/
# with the fix, where the normal build replays it as a test.
#
# Environment: FUZZ_SECONDS (default 120), FUZZ_BUILD_ROOT (default <repo>/build-fuzz),
# FUZZ_TARGETS (default: all three), FUZZ_COVERAGE=0 to skip the coverage replay.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_root="${FUZZ_BUILD_ROOT:-$root/build-fuzz}"
build="$build_root/fuzz"
cov_build="$build_root/coverage"
work="$build_root/work"
seconds="${FUZZ_SECONDS:-120}"
targets=(${FUZZ_TARGETS:-dralo_receive_fuzz dralo_cli_decoder_fuzz dralo_accounts_fuzz})
export DEBIAN_FRONTEND=noninteractive

need=()
for pkg in cmake ninja-build clang-14 llvm-14 libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq "${need[@]}"
fi
cc=clang-14
cxx=clang++-14
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
  # libFuzzer and the sanitizer runtimes live in their own package on Debian.
  apt-get update -qq
  apt-get install -y -qq libclang-rt-14-dev
fi
llvm_cov=llvm-cov-14
llvm_profdata=llvm-profdata-14

echo "=== fuzz build ($(date -u +%H:%M:%S)) ==="
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DDRALO_FUZZ=ON -DDRALO_BUILD_TESTS=OFF -DDRALO_BUILD_BENCH=OFF -DDRALO_BUILD_APPS=ON \
  -DCMAKE_C_FLAGS=-fno-sanitize-recover=all -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all >/dev/null
cmake --build "$build" -j2 --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
failed=0
summary=()
for t in "${targets[@]}"; do
  dir="$work/$t"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  echo "=== fuzz $t for ${seconds}s ($(date -u +%H:%M:%S)) ==="
  status=0
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" \
    "$dir/corpus" "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t" >"$dir/log" 2>&1 || status=$?
  grep -E '^INFO: (Seed|seed corpus)|INITED|DONE|^stat::|ERROR|SUMMARY|Test unit written' "$dir/log" || true
  artifacts=$(find "$dir/artifacts" -type f | wc -l)
  if [ "$status" -ne 0 ] || [ "$artifacts" -ne 0 ]; then
    echo "fuzz $t: FAILED (exit $status, $artifacts artifacts in $dir/artifacts)" >&2
    tail -n 60 "$dir/log" >&2
    failed=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log")
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$dir/log")
  cov=$(grep -o 'DONE *cov: [0-9]* ft: [0-9]* corp: [0-9/a-zA-Z]*' "$dir/log" | tail -n 1 | sed 's/DONE *//')
  summary+=("$t: exit=$status executions=${execs:-?} exec_per_s=${rate:-?} peak_rss_mb=${rss:-?} ${cov:-}")
done

if [ "${FUZZ_COVERAGE:-1}" != 0 ]; then
  echo "=== coverage replay ($(date -u +%H:%M:%S)) ==="
  cmake -S "$root" -B "$cov_build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DDRALO_BUILD_TESTS=ON -DDRALO_BUILD_BENCH=OFF -DDRALO_BUILD_APPS=ON \
    -DCMAKE_C_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" >/dev/null
  replays=()
  for t in "${targets[@]}"; do replays+=("${t}_replay"); done
  cmake --build "$cov_build" -j2 --target "${replays[@]}"
  for t in "${targets[@]}"; do
    dir="$work/$t"
    rm -f "$dir"/*.profraw
    LLVM_PROFILE_FILE="$dir/replay-%p.profraw" "$cov_build/tests/reliability/${t}_replay" \
      "$dir/corpus" "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t" >/dev/null
    "$llvm_profdata" merge -sparse "$dir"/*.profraw -o "$dir/replay.profdata"
    case "$t" in
      dralo_receive_fuzz) files=("$root/src/protocol/receive.cpp" "$root/src/protocol/handler.cpp"
                                 "$root/src/protocol/login.cpp") ;;
      dralo_cli_decoder_fuzz) files=("$root/apps/cli/decoder.cpp") ;;
      dralo_accounts_fuzz) files=("$root/apps/sim/accounts.cpp") ;;
    esac
    echo "--- $t: coverage of the fuzzed code by its corpus"
    "$llvm_cov" report "$cov_build/tests/reliability/${t}_replay" \
      -instr-profile="$dir/replay.profdata" "${files[@]}"
  done
fi

echo "=== fuzz summary ==="
printf '%s\n' "${summary[@]}"
exit "$failed"
