#!/usr/bin/env bash
# Builds the fuzz targets with clang (address and undefined-behaviour
# sanitizers) and runs each named one, or all of them, for SECONDS (default
# 600) inside a network namespace with no route out, from its seeds, its
# kept inputs and the corpus of earlier runs; then prints, for each, the
# inputs it ran, its inputs a second and the edges it covered.
#
#   scripts/fuzz.sh SECONDS [TARGET...]
#
# Targets (fuzz/TARGET_fuzz.cpp): frame (whole connections through the
# message handling), stream (the stream follower), frame_decode (frames and
# IP reassembly), smb2_stream (the SMB framer and decoder), ntlmssp,
# kerberos_token, state_file, smbstatus (its JSON report), settings.
# Seeds come from the test captures and fixtures (build-fuzz/seeds/TARGET);
# inputs that fail are left in build-fuzz/artifacts/; keep them in
# tests/fixtures/fuzz-regressions/ (frame and stream; every test run
# replays them) or tests/fixtures/fuzz-regressions-TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
all=(frame stream frame_decode smb2_stream ntlmssp kerberos_token state_file smbstatus settings)
targets=("$@")
[ $# -gt 0 ] || targets=("${all[@]}")

CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOV_TESTS=OFF -DTOV_FUZZ=ON >/dev/null
cmake --build build-fuzz -j2 --target tov_fuzz_seeds "${targets[@]/#/tov_fuzz_}"

seeds=build-fuzz/seeds
rm -rf "$seeds"
build-fuzz/tov_fuzz_seeds "$seeds" tests/fixtures/*.pcap
mkdir -p "$seeds"/{kerberos_token,state_file,smbstatus,settings}
grep -v '^#' tests/fixtures/kerberos_tokens.txt | while read -r frame _ hex; do
  printf '%b' "$(sed 's/../\\x&/g' <<<"$hex")" >"$seeds/kerberos_token/$frame"
done
cp "$seeds"/kerberos_token/* "$seeds/ntlmssp/"  # the same SPNEGO wrapping
cp tests/fixtures/*.json "$seeds/smbstatus/"
cp tests/fixtures/*.json "$seeds/state_file/"
# The fixtures' listings as one state timeline, ten seconds apart.
t=1700000000
for f in tests/fixtures/*.json; do
  printf '{"t0": %d, "t1": %d, "status": %s}\n' "$t" $((t + 1)) "$(tr -d '\n' <"$f")"
  t=$((t + 10))
done >build-fuzz/polls
python3 tests/e2e/state_timeline.py build build-fuzz/polls >"$seeds/state_file/timeline.json"
# The package's settings file, and the one the encrypted and Kerberos tests
# write, behind the two bytes that pick the keys written and watched.
for keys in '\000\001' '\003\012' '\015\026'; do
  { printf "$keys"; cat packaging/TOVagent.ini; } >"$seeds/settings/package-${keys//\\/}"
done
printf '\010\014[Option]\nDBGmode=2\n[Server]\nSmbConfPath=%s\n' /etc/samba/smb.conf >"$seeds/settings/tests"

# The longest input each target takes: a few frames, a few segments, a
# stream's first messages, a security buffer, a small report. Longer ones
# mostly repeat what shorter ones reach, at a fraction of the pace.
declare -A max_len=([stream]=1024 [frame_decode]=8192 [smb2_stream]=2048 [ntlmssp]=4096 [kerberos_token]=4096
  [state_file]=4096 [smbstatus]=4096 [settings]=2048)
declare -A dict=([smb2_stream]=smb2 [ntlmssp]=ntlmssp [state_file]=state [smbstatus]=state [settings]=settings)

summary=()
failed=0
for target in "${targets[@]}"; do
  kept=()
  case $target in
    frame | stream) kept=(tests/fixtures/fuzz-regressions) ;;
    *) [ -d "tests/fixtures/fuzz-regressions-$target" ] && kept=("tests/fixtures/fuzz-regressions-$target") ;;
  esac
  seed_dir=$seeds/$target
  [ "$target" = stream ] && seed_dir=$seeds/frame  # the same input format
  options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-")
  [ -n "${max_len[$target]:-}" ] && options+=(-max_len="${max_len[$target]}")
  [ -n "${dict[$target]:-}" ] && options+=(-dict="fuzz/${dict[$target]}.dict")
  mkdir -p "build-fuzz/corpus/$target" build-fuzz/artifacts
  log=build-fuzz/fuzz-$target.log
  echo "==== fuzz $target for ${seconds} s"
  if ! unshare -n "build-fuzz/tov_fuzz_$target" "${options[@]}" "build-fuzz/corpus/$target" "$seed_dir" \
    "${kept[@]}" >"$log" 2>&1; then
    tail -n 40 "$log"
    failed=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  edges=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  summary+=("$(printf '%-16s %12s inputs %8s inputs/s %6s edges' "$target" "${runs:-?}" "${rate:-?}" "${edges:-?}")")
done
printf '%s\n' "==== fuzz results (${seconds} s each)" "${summary[@]}"
exit "$failed"
