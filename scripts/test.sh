#!/usr/bin/env bash
# Builds everything and runs all the tests: once as built for use, once more
# with AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target
# for 7 s (about a minute in all) from its seeds and kept inputs where clang
# is installed. Run as root
# (the end-to-end tests create network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
run_suite() {
  local title=$1 dir=$2
  shift 2
  echo "==== $title"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  # The program looks up client host names; the tests run where no lookup
  # can leave the machine.
  unshare -n ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

run_suite "Tests" build -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The README's build line, with CMake's default generator: the suites
# above build with Ninja, which hides what other generators need.
echo "==== The README's build line (the default generator)"
cmake -S . -B build-default >/dev/null
cmake --build build-default -j"$jobs" >/dev/null

# Figures only: a benchmark that runs at all passes.
echo "==== Benchmarks, a short smoke run"
build/tov_bench 20000
build/tov_access_table_bench --benchmark_min_time=0.01 2>/dev/null || build/tov_access_table_bench
bash bench/replay_load.sh build/tovreplay 20000
bash bench/live_load.sh build/tovagent 3 2000 200
build/tov_decrypt_bench --benchmark_min_time=0.01
build/tov_kerberos_bench --benchmark_min_time=0.01
TEMPLATE=tests/fixtures/encrypted_sessions.pcap NT_HASHES=tests/fixtures/encrypted_sessions.nthashes \
  bash bench/live_load.sh build/tovagent 3 2000
/usr/bin/python3 bench/store_bench.py --records 20000 --days 2 --dir "/var/tmp/tovstore-smoke.$$"
# Any sanitizer report aborts the process that made it (the test binary or a
# tovagent it started), which fails the test.
run_suite "Tests with AddressSanitizer and UndefinedBehaviorSanitizer" build-asan -DCMAKE_BUILD_TYPE=Debug -DTOV_SANITIZE=ON

# A short fuzz run on every pass; a machine without clang skips it, but CI
# installs clang, so there its absence is a broken install and fails the run.
if command -v clang++ >/dev/null 2>&1; then
  echo "==== Fuzzing each reader of untrusted bytes for 7 s"
  bash scripts/fuzz.sh 7
elif (source tests/e2e/cannot_run.sh && in_ci); then
  echo "==== FAIL: clang++ is not installed, and with CI=true the fuzz run may not be skipped" >&2
  exit 1
else
  echo "==== clang++ is not installed: the fuzz run is skipped"
fi
