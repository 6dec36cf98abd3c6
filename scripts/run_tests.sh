#!/usr/bin/env bash
# The whole test suite: the host target (C++ and Python tests), the host target
# under AddressSanitizer and UBSan and under ThreadSanitizer (the same suites
# again each time), and the CUDA target (build with the ptxas register and
# spill report, then the Python tests that need no GPU). Stops at the first
# failing step.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
cd "$TAV_ROOT"

configure() {  # configure <build dir> <cmake args...>
  local dir="$1"
  shift
  cmake -S "$TAV_ROOT" -B "$dir" -G Ninja -DPython_EXECUTABLE="$TAV_PY" "$@"
}

build() {
  cmake --build "$1" -j "$TAV_JOBS"
}

ctest_in() {  # ctest_in <build dir>; a build with no C++ tests is an error
  # One test at a time: the whole suite takes seconds, and some tests start
  # child processes of their own.
  ctest --test-dir "$1" --output-on-failure --no-tests=error
}

pytest_on() {  # pytest_on <target> <build dir> [pytest args...]
  local target="$1" dir="$2"
  shift 2
  TAV_TARGET="$target" PYTHONPATH="$TAV_ROOT/$dir" "$TAV_PY" -m pytest tests/python "$@"
}

# Every UBSan report stops the process, except Thrust's own (scripts/ubsan.supp).
UBSAN_RUN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$TAV_ROOT/scripts/ubsan.supp"

# The sanitizer runtime goes first into the interpreter, which is not built with
# it. The interpreter's own allocations that live to its exit are not leaks of
# ours, and its symbols defined twice (ODR) are not our concern either.
asan_env() {
  local asan ubsan
  asan="$(g++ -print-file-name=libasan.so)"
  ubsan="$(g++ -print-file-name=libubsan.so)"
  env LD_PRELOAD="$asan $ubsan" \
      ASAN_OPTIONS="detect_leaks=0:detect_odr_violation=0:abort_on_error=0:halt_on_error=1" \
      UBSAN_OPTIONS="$UBSAN_RUN_OPTIONS" \
      PYTHONMALLOC=malloc \
      "$@"
}

asan_ctest() {
  # The test executables are linked with the sanitizers; they embed the
  # interpreter, so leak detection is off as for the Python tests.
  ASAN_OPTIONS="detect_leaks=0:detect_odr_violation=0:halt_on_error=1" \
  UBSAN_OPTIONS="$UBSAN_RUN_OPTIONS" ctest_in build/host-asan
}

# ThreadSanitizer: no pause at the exit of each process (ctest starts one per
# test). Every report makes the process exit with 66, which fails its test.
TSAN_RUN_OPTIONS="atexit_sleep_ms=0"

tsan_ctest() {
  TSAN_OPTIONS="$TSAN_RUN_OPTIONS" ctest_in build/host-tsan
}

# The interpreter gets the sanitizer runtime first. pytest keeps the stderr of
# a passing test to itself, and a test's child process may end without the
# sanitizer's exit status, so the reports go to files, which fail the step.
tsan_pytest() {
  local reports="$TAV_ROOT/build/host-tsan/reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  env LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" \
      TSAN_OPTIONS="$TSAN_RUN_OPTIONS:log_path=$reports/report" \
      TAV_TARGET=host PYTHONPATH="$TAV_ROOT/build/host-tsan" \
      "$TAV_PY" -m pytest tests/python || status=$?
  if compgen -G "$reports/report.*" >/dev/null; then
    cat "$reports"/report.* >&2
    echo "ThreadSanitizer reports in the Python tests (above)" >&2
    return 1
  fi
  return "$status"
}

tav_step "setup" bash "$TAV_ROOT/scripts/setup.sh"

# (a) host target
tav_step "host: configure" configure build/host -DTAV_DEVICE=host
tav_step "host: build" build build/host
tav_step "host: C++ tests" ctest_in build/host
tav_step "host: Python tests" pytest_on host build/host

# (b) host target under AddressSanitizer and UBSan
tav_step "host-asan: configure" configure build/host-asan -DTAV_DEVICE=host -DTAV_SANITIZE=address
tav_step "host-asan: build" build build/host-asan
tav_step "host-asan: C++ tests" asan_ctest
tav_step "host-asan: Python tests" asan_env env TAV_TARGET=host PYTHONPATH="$TAV_ROOT/build/host-asan" \
  "$TAV_PY" -m pytest tests/python

# (c) host target under ThreadSanitizer
tav_step "host-tsan: configure" configure build/host-tsan -DTAV_DEVICE=host -DTAV_SANITIZE=thread
tav_step "host-tsan: build" build build/host-tsan
tav_step "host-tsan: C++ tests" tsan_ctest
tav_step "host-tsan: Python tests" tsan_pytest

# (d) CUDA target: nvcc's -Xptxas -v lines stay in the build log
tav_step "cuda: configure" configure build/cuda -DTAV_DEVICE=cuda
tav_step "cuda: build" build build/cuda
tav_step "cuda: Python tests" pytest_on cuda build/cuda

tav_summary
