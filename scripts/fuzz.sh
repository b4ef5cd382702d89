#!/usr/bin/env bash
# Builds the capture fuzz target with clang and runs it for SECONDS (default
# 600) inside a network namespace with no route out, from the seeds, the
# kept inputs and the corpus of earlier runs. Inputs that fail are left in
# build-fuzz/artifacts/; keep them in tests/fixtures/fuzz-regressions/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOV_TESTS=OFF -DTOV_FUZZ=ON >/dev/null
cmake --build build-fuzz --target tov_fuzz_frame tov_fuzz_seeds
mkdir -p build-fuzz/corpus build-fuzz/seeds build-fuzz/artifacts
build-fuzz/tov_fuzz_seeds build-fuzz/seeds
cd build-fuzz
unshare -n ./tov_fuzz_frame -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix=artifacts/ \
  corpus seeds ../tests/fixtures/fuzz-regressions
