#!/usr/bin/env bash
# Builds the capture fuzz target with clang and runs it for SECONDS (default
# 600) inside a network namespace with no route out, from the seeds, the
# kept inputs and the corpus of earlier runs. Inputs that fail are left in
# build-fuzz/artifacts/; keep them in tests/fixtures/fuzz-regressions/.
# `scripts/fuzz.sh SECONDS kerberos` runs the Kerberos token target instead,
# from the recorded sign-ins' security buffers.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOV_TESTS=OFF -DTOV_FUZZ=ON >/dev/null
if [ "${2:-}" = kerberos ]; then
  cmake --build build-fuzz --target tov_fuzz_kerberos_token
  mkdir -p build-fuzz/kerberos-corpus build-fuzz/kerberos-seeds build-fuzz/artifacts
  grep -v '^#' tests/fixtures/kerberos_tokens.txt | while read -r frame _ hex; do
    printf '%b' "$(sed 's/../\\x&/g' <<<"$hex")" >"build-fuzz/kerberos-seeds/$frame"
  done
  cd build-fuzz
  exec unshare -n ./tov_fuzz_kerberos_token -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix=artifacts/ kerberos-corpus kerberos-seeds
fi
cmake --build build-fuzz --target tov_fuzz_frame tov_fuzz_seeds
mkdir -p build-fuzz/corpus build-fuzz/seeds build-fuzz/artifacts
build-fuzz/tov_fuzz_seeds build-fuzz/seeds
cd build-fuzz
unshare -n ./tov_fuzz_frame -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix=artifacts/ \
  corpus seeds ../tests/fixtures/fuzz-regressions
